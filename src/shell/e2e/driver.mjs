// The window tests' side of WebKitWebDriver (W3C WebDriver over HTTP), with waits for states and a
// tally of named checks.
import { spawn } from "node:child_process";
import fs from "node:fs";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// How long any one step may take at the most: a last guard far above the normal duration, so that a
// slow or busy machine never fails the run, only a real hang does.
export const LAST_GUARD_MS = 180000;

// A request to the driver; its answer's value, or an error that names the request.
export function driverAt(driver) {
  return async function wd(method, url, body) {
    const res = await fetch(driver + url, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(LAST_GUARD_MS),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
    if (process.env.E2E_TRACE) console.log(`${method} ${url} -> ${JSON.stringify(json.value).slice(0, 100)}`);
    return json.value;
  };
}

// Polls `fn` until it gives a true value, which is returned.
export async function waitFor(what, fn, timeoutMs = LAST_GUARD_MS, everyMs = 200) {
  const end = performance.now() + timeoutMs;
  let last;
  while (performance.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(everyMs);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

// Named checks, each printed as "ok - …" or "not ok - …", and their tally. `failed(n)`, when
// given, keeps what the window showed as the nth check failed.
export function checks(failed = null) {
  const tally = { passed: 0, failed: 0 };
  tally.check = async (name, fn) => {
    try {
      await fn();
      tally.passed++;
      console.log(`ok - ${name}`);
    } catch (e) {
      tally.failed++;
      try {
        await failed?.(tally.failed);
      } catch {
        // the window may be gone; the failure below is what counts
      }
      console.log(`not ok - ${name}\n  ${String(e && e.stack ? e.stack : e).split("\n").join("\n  ")}`);
    }
  };
  tally.summary = () => console.log(`${tally.passed} passed, ${tally.failed} failed`);
  return tally;
}

// A driver session on the program (launched with --automation), and the page's script interface
// through it: `invoke` answers {ok, value} or {ok: false, error} as the page's call settles.
export async function openWindow(wd, binary) {
  const caps = {
    capabilities: {
      alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation"] } },
    },
  };
  const session = await waitFor("the driver", () => wd("POST", "/session", caps), 30000);
  const s = (p) => `/session/${session.sessionId}${p}`;
  const run = (script, args = []) => wd("POST", s("/execute/sync"), { script, args });
  const runAsync = (script, args = []) => wd("POST", s("/execute/async"), { script, args });
  const invoke = (cmd, args = {}) =>
    runAsync(
      `const done = arguments[arguments.length - 1];
       window.__MARROWBY_INTERNALS__.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
      [cmd, args],
    );
  return { session, s, run, runAsync, invoke };
}

// The exit status the window's wrapper recorded, once the program has ended.
export const exitStatus = (file) =>
  waitFor("the program to end", () => {
    try {
      return fs.readFileSync(file, "utf8").trim();
    } catch {
      return null;
    }
  });

// The writing end of a rebuild's gate (the FIFO at `fifo`), which opens only once the rebuild, at
// its gate, holds the reading end: null before that. Closing it lets the rebuild go on.
export const gateWriter = (fifo) => {
  try {
    return fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
  } catch (e) {
    if (e.code === "ENXIO") return null;
    throw e;
  }
};

// The program `binary` started as the desktop starts it (no driver), with `env`: whether
// `hasWindow(pid)` (true, or a promise of it) found a window of it before it ended (it is killed
// once one shows, or at the last guard), and how it ended ({ code, signal, window, stderr }).
export const watchedLaunch = (binary, hasWindow, env = process.env) =>
  new Promise((resolve) => {
    const child = spawn(binary, [], { env, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    let window = false;
    child.stderr.on("data", (d) => (stderr += d));
    const started = performance.now();
    const look = setInterval(async () => {
      if (await hasWindow(child.pid)) window = true;
      if (window || performance.now() - started > LAST_GUARD_MS) child.kill("SIGKILL");
    }, 100);
    // Once its words are read to their end too ("exit" may come before the last of them); a
    // process it left behind holding the pipe is not waited for past the last guard.
    let ended = null;
    let said = false;
    const done = () => {
      if (!ended || !said) return;
      clearInterval(look);
      resolve({ ...ended, window, stderr });
    };
    child.stderr.on("close", () => {
      said = true;
      done();
    });
    child.on("exit", (code, signal) => {
      ended = { code, signal };
      setTimeout(() => {
        said = true;
        done();
      }, LAST_GUARD_MS).unref();
      done();
    });
  });
