// Drives the real Marrowby window through WebKitWebDriver (W3C WebDriver over HTTP).
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { speechRaw, startFeeder, transcriptLine, writeArchive, writeAsoundrc, writeSession } from "./fixtures.mjs";
import { connectAssistant } from "./assistant.mjs";
import { road } from "./road.mjs";
import { term } from "./term.mjs";
import { LAST_GUARD_MS, checks, driverAt, exitStatus, openWindow, waitFor, watchedLaunch } from "./driver.mjs";

const out = process.env.E2E_OUT;
const home = process.env.HOME;
const wd = driverAt(process.env.E2E_DRIVER);
// A check that fails leaves what the window showed then.
const tally = checks((n) => screenshot(`failed-${n}.png`));
const { check } = tally;

// Files for the asset protocol: one inside the library, one beside it.
fs.mkdirSync(path.join(home, "Marrowby"), { recursive: true });
// A library the road finds on disk: a course of twelve sessions (one with a long name), a course
// named in Chinese, and an archive of lectures big enough for its rebuild to take a while, with a
// few lines that the search-as-typed step looks for.
const lib = path.join(home, "Marrowby");
const LONG_NAME = "Quantum chemistry of transition metal complexes and their spectroscopy, with a long detour through group theory";
const chemistry = [];
for (let i = 0; i < 12; i++) {
  const id = `Chemistry_2025-01-${String(10 + i).padStart(2, "0")}_090000`;
  const name = i === 3 ? LONG_NAME : i % 2 ? `Chemistry week ${i + 1}` : "";
  writeSession(lib, "Chemistry", id, { name, createdAt: `2025-01-${String(10 + i).padStart(2, "0")}T09:00:00+00:00` });
  chemistry.push({ id, name });
}
writeSession(lib, "物理学", "---_2026-01-05_090500", {
  createdAt: "2026-01-05T09:05:00+00:00",
  lines: [transcriptLine(1000, "熱力学の第二法則 and entropy")],
});
const ARCHIVE = "Zoology Archive";
const archive = { sessions: writeArchive(lib, ARCHIVE, 0, 300, 400), lines: 400 };
writeSession(lib, ARCHIVE, "Archive_special", {
  name: "Typed searches",
  createdAt: "2025-03-01T09:00:00+00:00",
  lines: [
    transcriptLine(1000, "sorting takes n log n steps"),
    transcriptLine(4000, "entropy what is it asked the student"),
    transcriptLine(7000, "we meet again at 10 30 on friday"),
    transcriptLine(9000, "a heat engine needs two reservoirs"),
  ],
});

// The update feed's host, reached through the harness's proxy on this computer, which refuses
// every tunnel: the update check asks for it and is told it cannot be reached (nothing leaves the
// machine). What it was asked, one request a line.
const tunnels = () => fs.readFileSync(process.env.E2E_TUNNELS, "utf8").split("\n").filter(Boolean);
fs.writeFileSync(path.join(home, "Marrowby", "inside.txt"), "inside the library");
fs.writeFileSync(path.join(home, "outside.txt"), "outside the library");

// The capture device: speech from a pipe, fed at the pace of real time for as long as the test runs.
const work = fs.mkdtempSync(path.join(path.dirname(home), "road-"));
const fifo = path.join(work, "capture.fifo");
writeAsoundrc(home, fifo);
const stopFeeder = startFeeder(
  fifo,
  speechRaw(work, "Good morning. Today we look at how proteins fold, and why chaperones help them reach their shape."),
);

const launchedAt = performance.now();
const { s, run, runAsync, invoke } = await openWindow(wd, process.env.E2E_BINARY);
const byCss = async (css) => Object.values(await wd("POST", s("/element"), { using: "css selector", value: css }))[0];
const screenshot = async (name) =>
  fs.writeFileSync(path.join(out, name), Buffer.from(await wd("GET", s("/screenshot")), "base64"));

await check("the library shows after start-up (time printed)", async () => {
  const state = await waitFor(
    "the library",
    () => run("const e = document.getElementById('courses'); return e && e.dataset.state !== 'loading' ? e.dataset.state : null"),
    LAST_GUARD_MS,
    10,
  );
  const shownAt = performance.now();
  const inPage = await run("return Math.round(performance.now())");
  assert.equal(state, "loaded");
  console.log(`# start-up until the library shows: ${Math.round(shownAt - launchedAt)} ms from launch, ${inPage} ms after the page began loading`);
});

await check("the page loads from the embedded table", async () => {
  await waitFor("the shell interface", () => run("return document.body.dataset.shell === 'ready'"));
  assert.equal(await wd("GET", s("/title")), "Marrowby");
  assert.match(await wd("GET", s("/url")), /^mbapp:\/\/localhost\//);
  const scripts = await run("return [...document.scripts].map((e) => e.src)");
  assert.ok(scripts.some((src) => /\/assets\/index-[\w-]{8}\.js$/.test(src)), String(scripts));
});

await check("a route without a file gets the page", async () => {
  const r = await runAsync(
    `const done = arguments[0];
     fetch("/sessions/Physics/unknown").then((r) => r.text()).then(done, (e) => done(String(e)));`,
  );
  assert.match(r, /<div id="root"><\/div>/);
});

await check("commands go through IPC and answer", async () => {
  const unknown = await invoke("no_such_command");
  assert.deepEqual(unknown, { ok: false, error: "unknown command `no_such_command`" });
  const version = await invoke("plugin:app|version");
  assert.deepEqual(version, { ok: true, value: "0.8.4" });
  const title = await invoke("plugin:window|title");
  assert.deepEqual(title, { ok: true, value: "Marrowby" });
  const refused = await invoke("plugin:window|set_title", { title: "x" });
  assert.deepEqual(refused, { ok: false, error: "Command plugin:window|set_title not allowed by ACL" });
  const store = await invoke("plugin:store|get", { key: "x" });
  assert.deepEqual(store, { ok: false, error: "Command plugin:store|get not allowed by ACL" });
});

await check("plugin commands keep to their scopes", async () => {
  const inside = path.join(home, "Marrowby", "inside.txt");
  const outside = path.join(home, "outside.txt");
  assert.deepEqual(await invoke("plugin:fs|read_text_file", { path: inside }), { ok: true, value: "inside the library" });
  assert.deepEqual(await invoke("plugin:fs|read_text_file", { path: outside }), {
    ok: false,
    error: `forbidden path: ${outside}`,
  });
  assert.deepEqual(await invoke("plugin:fs|remove", { path: inside }), {
    ok: false,
    error: "Command plugin:fs|remove not allowed by ACL",
  });
  assert.ok(fs.existsSync(inside));
  const plain = await invoke("plugin:http|fetch", { clientConfig: { method: "GET", url: "http://127.0.0.1:9/" } });
  assert.deepEqual(plain, { ok: false, error: "url not allowed on the configured scope: http://127.0.0.1:9/" });
  assert.deepEqual(await invoke("plugin:opener|open_url", { url: "file:///etc/passwd" }), {
    ok: false,
    error: "Not allowed to open url file:///etc/passwd",
  });
  assert.deepEqual(await invoke("plugin:opener|open_path", { path: inside }), {
    ok: false,
    error: "Command plugin:opener|open_path not allowed by ACL",
  });
  assert.deepEqual(await invoke("plugin:deep-link|get_current"), { ok: true, value: null });
});

await check("sign-in state is kept outside the library", async () => {
  assert.deepEqual(await invoke("plugin:clerk|set_client_authorization_header", { header: "Bearer e2e-token" }), {
    ok: true,
    value: null,
  });
  assert.deepEqual(await invoke("plugin:clerk|get_client_authorization_header"), { ok: true, value: "Bearer e2e-token" });
  const inLibrary = (dir) =>
    fs.readdirSync(dir, { withFileTypes: true }).some((e) =>
      e.isDirectory() ? inLibrary(path.join(dir, e.name)) : fs.readFileSync(path.join(dir, e.name), "utf8").includes("e2e-token"),
    );
  assert.equal(inLibrary(path.join(home, "Marrowby")), false);
  const log = fs.readFileSync(path.join(out, "program.log"), "utf8");
  assert.equal(log.includes("e2e-token"), false);
});

await check("global shortcuts register once and unregister", async () => {
  const cb = await run("return window.__MARROWBY_INTERNALS__.transformCallback(() => {})");
  const args = { shortcuts: ["CommandOrControl+Shift+F9"], handler: cb };
  assert.deepEqual(await invoke("plugin:global-shortcut|register", args), { ok: true, value: null });
  const again = await invoke("plugin:global-shortcut|register", args);
  assert.equal(again.ok, false);
  assert.deepEqual(await invoke("plugin:global-shortcut|unregister", { shortcuts: args.shortcuts }), {
    ok: true,
    value: null,
  });
  assert.deepEqual(await invoke("plugin:global-shortcut|register", args), { ok: true, value: null });
  assert.deepEqual(await invoke("plugin:global-shortcut|unregister_all"), { ok: true, value: null });
});

await check("plugin calls with bad arguments are answered in words", async () => {
  const cb = await run("return window.__MARROWBY_INTERNALS__.transformCallback(() => {})");
  const cases = [
    ["plugin:event|listen", {}, "missing field `event`"],
    ["plugin:event|listen", { event: "e2e-bad" }, "missing field `handler`"],
    ["plugin:event|unlisten", { event: "e2e-bad", eventId: "1" }, "missing field `eventId`"],
    ["plugin:event|emit", { event: 5 }, "missing field `event`"],
    ["plugin:global-shortcut|register", { handler: cb }, "missing field `shortcuts`"],
    ["plugin:global-shortcut|register", { shortcuts: ["Shift+F8"] }, "missing field `handler`"],
    ["plugin:global-shortcut|register", { handler: cb, shortcuts: ["Hyper+F8"] }, "unknown modifier Hyper"],
    ["plugin:global-shortcut|register", { handler: cb, shortcuts: ["Shift+"] }, "shortcut without a key: Shift+"],
    ["plugin:global-shortcut|unregister", { shortcuts: "Shift+F8" }, "missing field `shortcuts`"],
    ["plugin:global-shortcut|register", { handler: cb, shortcuts: ["Shift+F8", 8] }, "missing field `shortcuts`"],
    // Refused before any dialog is shown.
    ["plugin:dialog|open", { options: { directory: "yes" } }, "missing field `directory`"],
    ["plugin:dialog|open", { options: { filters: [{ name: 3, extensions: ["wav"] }] } }, "missing field `name`"],
  ];
  for (const [key, args, text] of cases)
    assert.deepEqual(await invoke(key, args), { ok: false, error: `invalid args for command ${key}: ${text}` }, key);
});

await check("the page lists courses as list_courses answers", async () => {
  const state = await waitFor("the course list", () => run("return document.getElementById('courses').dataset.state"));
  const reply = await invoke("list_courses");
  assert.ok(reply.ok, JSON.stringify(reply));
  assert.equal(state, "loaded");
  const shown = await run("return [...document.querySelectorAll('#courses button')].map((b) => b.textContent)");
  assert.deepEqual(shown, reply.value);
});

await check("creating a session from the form", async () => {
  const input = await byCss("#course-input");
  await wd("POST", s(`/element/${input}/value`), { text: "Physics" });
  const name = await byCss("#name-input");
  await wd("POST", s(`/element/${name}/value`), { text: "Lecture one" });
  const before = await run("return document.getElementById('status').textContent");
  await wd("POST", s(`/element/${await byCss("#create-button")}/click`), {});
  const status = await waitFor("the create reply", async () => {
    const t = await run("return document.getElementById('status').textContent");
    const disabled = await run("return document.getElementById('create-button').disabled");
    return !disabled && t !== before ? t : null;
  });
  assert.match(status, /^Created /);
  const sessions = await waitFor("the session list", () =>
    run("return [...document.querySelectorAll('#sessions li')].map((li) => li.textContent)"),
  );
  assert.ok(sessions.some((t) => t.includes("Lecture one")), JSON.stringify(sessions));
  const courses = await run("return [...document.querySelectorAll('#courses button')].map((b) => b.textContent)");
  assert.ok(courses.includes("Physics"));
  assert.ok(fs.existsSync(path.join(home, "Marrowby", "Physics")));
  await screenshot("after-create.png");
});

// The key order of a reply's records, read in the page: [keys of the value] for a record, or the
// keys of each element for a list of records.
const replyKeys = (cmd, args = {}) =>
  runAsync(
    `const done = arguments[2];
     window.__MARROWBY_INTERNALS__.invoke(arguments[0], arguments[1]).then(
       (v) => done({ ok: true, keys: Array.isArray(v) ? v.map((x) => Object.keys(x)) : Object.keys(v) }),
       (e) => done({ ok: false, error: e }));`,
    [cmd, args],
  );

await check("records reach the page with their keys in declared order", async () => {
  const meta = ["session_id", "course", "date", "created_at", "audio_file", "documents", "uuid", "name"];
  const listed = await replyKeys("list_sessions", { course: "Physics" });
  assert.ok(listed.ok, JSON.stringify(listed));
  assert.ok(listed.keys.length >= 1);
  for (const keys of listed.keys) assert.deepEqual(keys, meta);
  const sessions = await invoke("list_sessions", { course: "Physics" });
  const opened = await replyKeys("open_session", { course: "Physics", sessionId: sessions.value[0].session_id });
  assert.deepEqual(opened, { ok: true, keys: meta });
  // The same record many times over: an order that depends on chance would show.
  for (let i = 0; i < 8; i++) {
    assert.deepEqual(await replyKeys("recording_state"), {
      ok: true,
      keys: ["is_recording", "is_paused", "elapsed_ms", "sample_rate", "channels"],
    });
  }
  assert.deepEqual(await replyKeys("audio_info"), { ok: true, keys: ["exists", "duration_ms", "sample_rate", "channels"] });
});

// 16-bit mono PCM of a 440 Hz tone.
function toneWav(seconds, rate) {
  const n = seconds * rate;
  const b = Buffer.alloc(44 + 2 * n);
  b.write("RIFF", 0);
  b.writeUInt32LE(36 + 2 * n, 4);
  b.write("WAVEfmt ", 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(2 * rate, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write("data", 36);
  b.writeUInt32LE(2 * n, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + 2 * i);
  return b;
}

await check("the asset protocol answers byte ranges exactly", async () => {
  const file = path.join(home, "Marrowby", "ranges.bin");
  const bytes = Buffer.from(Array.from({ length: 1000 }, (_, i) => (i * 7) % 256));
  fs.writeFileSync(file, bytes);
  const get = (range) =>
    runAsync(
      `const done = arguments[2];
       const init = arguments[1] ? { headers: { Range: arguments[1] } } : {};
       fetch(window.__MARROWBY_INTERNALS__.convertFileSrc(arguments[0]), init)
         .then(async (r) => done({ status: r.status, range: r.headers.get("content-range"),
                                   body: [...new Uint8Array(await r.arrayBuffer())] }))
         .catch((e) => done({ failed: String(e) }));`,
      [file, range],
    );
  const cases = [
    [null, 200, null, 0, 1000],
    ["bytes=100-199", 206, "bytes 100-199/1000", 100, 200],
    ["bytes=0-43", 206, "bytes 0-43/1000", 0, 44],
    ["bytes=900-", 206, "bytes 900-999/1000", 900, 1000],
    ["bytes=-10", 206, "bytes 990-999/1000", 990, 1000],
    ["bytes=1000-", 416, "bytes */1000", 0, 0],
  ];
  for (const [range, status, contentRange, from, to] of cases) {
    const r = await get(range);
    assert.deepEqual(r, { status, range: contentRange, body: [...bytes.subarray(from, to)] }, `range ${range}`);
  }
});

await check("the page plays a session's audio, read from its file as it plays", async () => {
  const sessions = await invoke("list_sessions", { course: "Physics" });
  const id = sessions.value[0].session_id;
  // Long enough that it is still playing when paused, however slow the machine.
  fs.writeFileSync(path.join(home, "Marrowby", "Physics", id, "audio.wav"), toneWav(60, 8000));
  await wd("POST", s(`/element/${await byCss(`.session-open[data-session-id="${id}"]`)}/click`), {});
  // No button to press first: the player reads the file's header by itself and then lets it play
  // (the length shown before that is the one the session's record gives).
  await waitFor("the player", () =>
    run(`const t = document.querySelector(".player time"), b = document.querySelector(".player button.play");
         return !!t && t.textContent === "0:00 / 1:00" && !!b && !b.disabled`),
  );
  // What the player shows: its position and button, whether Play can be pressed, its error, how
  // many clicks the button itself received, and the status line.
  await run(`window.__playClicks = 0;
    document.addEventListener("click", (e) => { if (e.target.closest?.(".player button.play")) window.__playClicks++; }, true);
    return true`);
  const shown = () =>
    run(`const b = document.querySelector(".player button.play"), t = document.querySelector(".player time");
         return { ms: t ? Number(t.dataset.ms) : null, button: b ? b.textContent : null, disabled: b ? b.disabled : null,
                  error: document.querySelector(".player .error")?.textContent ?? null, clicks: window.__playClicks,
                  status: document.getElementById("status")?.textContent ?? null };`);
  // Waits for `fn` to accept what the player shows; a player that says it cannot play fails at once.
  let seen = null;
  const look = async (what, fn) => {
    const got = await waitFor(what, async () => {
      seen = await shown();
      return seen.error ? { refused: seen.error } : fn(seen);
    }).catch((e) => {
      throw new Error(`${e.message}; the player showed ${JSON.stringify(seen)}`);
    });
    if (got?.refused) throw new Error(`${what}: the player says "${got.refused}"; it showed ${JSON.stringify(seen)}`);
    return got;
  };
  // The button pressed until it has had the `n`th click itself: one the page never got (the button
  // moved under the pointer while the page was still laying the session out) is given again.
  const press = (n) =>
    look(`click ${n} on the player's button to reach it`, async (now) => {
      if (now.clicks >= n) return true;
      await wd("POST", s(`/element/${await byCss(".player button.play")}/click`), {});
      return (await shown()).clicks >= n;
    });
  await press(1);
  // The play taken, then the position moving on the audio clock.
  await look("the player to take the play", (now) => now.button === "❚❚ Pause");
  const first = await look("the position to leave the start", (now) => (now.ms > 0 ? now.ms : null));
  await look("the position to move on", (now) => now.ms > first);
  await press(2);
  await look("the paused player", (now) => now.button === "▶ Play");
  await screenshot("playing.png");
});

await road({
  wd,
  s,
  script: run,
  scriptAsync: runAsync,
  invoke,
  waitFor,
  check,
  screenshot,
  home,
  work,
  out,
  tinyModelTool: process.env.E2E_TINY_MODEL,
  chemistry,
  longName: LONG_NAME,
  archive: { ...archive, course: ARCHIVE },
  rebuildGate: process.env.E2E_REBUILD_GATE,
  get tunnels() {
    return tunnels();
  },
});
await term({ wd, s, script: run, waitFor, check, screenshot, home });
await connectAssistant({
  wd,
  s,
  script: run,
  waitFor,
  check,
  screenshot,
  home,
  binary: process.env.E2E_REAL_BINARY,
  guardMs: LAST_GUARD_MS,
});

// The program's own process (not its wrapper, not its web processes): the real binary with this HOME.
function programPid() {
  const exe = fs.realpathSync(process.env.E2E_REAL_BINARY);
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readlinkSync(`/proc/${name}/exe`) !== exe) continue;
      if (fs.readFileSync(`/proc/${name}/environ`, "utf8").split("\0").includes(`HOME=${home}`)) return Number(name);
    } catch {
      // A process that ended or is not ours to read.
    }
  }
  return null;
}

await check("a search of 1 MB is refused in words within 1 GiB more address space", async () => {
  const pid = programPid();
  assert.ok(pid, "the program's process");
  const prlimit = (as) =>
    new Promise((resolve) =>
      execFile("prlimit", [`--pid=${pid}`, `--as=${as}:`], { timeout: 30000 }, (err, o, e) =>
        resolve({ code: err ? (err.code ?? "killed") : 0, output: o + e }),
      ),
    );
  // The soft limit only: what the process holds already (its reservations run to many GiB), plus 1 GiB.
  const held = Number(/VmSize:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]) * 1024;
  const before = /Max address space\s+(\S+)/.exec(fs.readFileSync(`/proc/${pid}/limits`, "utf8"))[1];
  let r = await prlimit(held + 2 ** 30);
  assert.equal(r.code, 0, r.output);
  try {
    const query = "entropy rises and falls again ".repeat(40000).slice(0, 2 ** 20 - 1) + "x";
    assert.deepEqual(await invoke("search_hybrid", { query }), {
      ok: false,
      error: "query too long (1,048,576 bytes): a search takes at most 1,024 words and 64 KiB of text",
    });
    const after = await invoke("search_hybrid", { query: "proteins" });
    assert.ok(after.ok && after.value.length > 0, JSON.stringify(after));
  } finally {
    r = await prlimit(before);
    assert.equal(r.code, 0, r.output);
  }
});

await check("the asset protocol serves the library and nothing else", async () => {
  const read = (p) =>
    runAsync(
      `const done = arguments[1];
       fetch(window.__MARROWBY_INTERNALS__.convertFileSrc(arguments[0]))
         .then((r) => (r.ok ? r.text() : "status " + r.status)).then(done, (e) => done("failed: " + e));`,
      [p],
    );
  assert.equal(await read(path.join(home, "Marrowby", "inside.txt")), "inside the library");
  assert.match(await read(path.join(home, "outside.txt")), /^failed|^status/);
  assert.match(await read(path.join(home, "Marrowby", "..", "outside.txt")), /^failed|^status/);
});

await check("the content security policy blocks inline scripts", async () => {
  // An inline script that may run runs as it is added; a blocked one is reported as a violation.
  const seen = await runAsync(`const done = arguments[0];
    document.addEventListener("securitypolicyviolation",
      (e) => done({ ran: window.__inlineRan === true, directive: e.effectiveDirective }), { once: true });
    const el = document.createElement("script");
    el.textContent = "window.__inlineRan = true";
    document.body.append(el);
    if (window.__inlineRan === true) done({ ran: true });`);
  assert.equal(seen.ran, false);
  assert.match(seen.directive, /^script-src/);
});

await check("a frame cannot call the program's commands", async () => {
  const r = await runAsync(`const done = arguments[0];
    const f = document.createElement("iframe");
    f.srcdoc = "<p>frame</p>";
    f.onload = () => {
      const h = f.contentWindow.webkit && f.contentWindow.webkit.messageHandlers &&
                f.contentWindow.webkit.messageHandlers.marrowby;
      const finish = (v) => { f.remove(); done(v); };
      if (!h) return finish({ noHandler: true, internals: !!f.contentWindow.__MARROWBY_INTERNALS__ });
      // The answer comes as the message of the call's rejection (see the injected script).
      h.postMessage({ cmd: "list_courses", args: {} }).then((v) => finish({ resolved: String(v) }), (e) => finish(JSON.parse(e.message)));
    };
    document.body.append(f);`);
  if (r.noHandler) {
    assert.equal(r.internals, false);
  } else {
    assert.deepEqual(r, { ok: false, error: "Command list_courses not allowed by ACL" });
  }
});

await check("events reach the page", async () => {
  const r = await runAsync(`const done = arguments[0];
    const i = window.__MARROWBY_INTERNALS__;
    const cb = i.transformCallback((e) => done(e));
    i.invoke("plugin:event|listen", { event: "e2e-ping", handler: cb })
      .then(() => i.invoke("plugin:event|emit", { event: "e2e-ping", payload: { n: 1 } }))
      .catch((e) => done({ error: e }));`);
  assert.equal(r.event, "e2e-ping");
  assert.deepEqual(r.payload, { n: 1 });
});

await check("a second launch only presents the running window, whatever its HOME's spelling", async () => {
  // The same library reached through HOME as given, with a trailing "/" or "/./", and through a
  // link to it: every later launch hands over to the running window and ends.
  const link = home.replace(/\/+$/, "") + "-link";
  fs.symlinkSync(home, link);
  try {
    for (const spelled of [home, home + "/", home + "/./", link]) {
      const started = performance.now();
      const code = await new Promise((resolve) => {
        execFile(process.env.E2E_REAL_BINARY, ["--second"],
          { timeout: LAST_GUARD_MS, env: { ...process.env, HOME: spelled } },
          (err) => resolve(err ? (err.code ?? "killed") : 0));
      });
      assert.equal(code, 0, `HOME=${spelled}`);
      assert.ok(performance.now() - started < LAST_GUARD_MS);
    }
  } finally {
    fs.unlinkSync(link);
  }
  assert.equal(await wd("GET", s("/title")), "Marrowby");
  const handles = await wd("GET", s("/window/handles"));
  assert.equal(handles.length, 1);
});

await check("a marrowby: link opened on the desktop reaches the running window", async () => {
  // The launcher as a user installs it, for this program and in this HOME; xdg-open then starts the
  // program from the entry's Exec line with the link, and that later launch hands it over.
  const scripts = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../scripts");
  // The link names the Physics session made above; the page opens it.
  const physics = await invoke("list_sessions", { course: "Physics" });
  assert.ok(physics.ok && physics.value.length === 1, JSON.stringify(physics));
  const link = `marrowby://session/Physics/${encodeURIComponent(physics.value[0].session_id)}?at=90s`;
  const heading = () => run(`const h = document.querySelector(".session-head h2"); return h ? h.textContent : null`);
  assert.notEqual(await heading(), "Lecture one");
  const runTool = (file, args, env = process.env) =>
    new Promise((resolve) => {
      execFile(file, args, { env, timeout: 30000 }, (err, stdout, stderr) =>
        resolve({ code: err ? (err.code ?? "killed") : 0, output: stdout + stderr }),
      );
    });
  const listening = await runAsync(`const done = arguments[0];
    const i = window.__MARROWBY_INTERNALS__;
    window.__e2eLinks = [];
    i.invoke("plugin:event|listen", {
      event: "deep-link://new-url",
      handler: i.transformCallback((e) => window.__e2eLinks.push(e.payload)),
    }).then(() => done(true), (e) => done(String(e)));`);
  assert.equal(listening, true);
  let r = await runTool(path.join(scripts, "install-desktop"), [process.env.E2E_REAL_BINARY]);
  assert.equal(r.code, 0, r.output);
  try {
    r = await runTool("xdg-open", [link], { ...process.env, BROWSER: "false" });
    assert.equal(r.code, 0, r.output);
    const links = await waitFor("the link event", () => run("return window.__e2eLinks.length ? window.__e2eLinks : null"));
    assert.deepEqual(links, [[link]]);
    assert.deepEqual(await invoke("plugin:deep-link|get_current"), { ok: true, value: [link] });
    assert.equal((await wd("GET", s("/window/handles"))).length, 1);
    await waitFor("the linked session", async () => (await heading()) === "Lecture one");
    await screenshot("linked-session.png");
    // A link that names no session is said to be one.
    const other = "marrowby://open/Physics";
    r = await runTool("xdg-open", [other], { ...process.env, BROWSER: "false" });
    assert.equal(r.code, 0, r.output);
    await waitFor("the word on the other link", async () =>
      (await run("return document.getElementById('status').textContent")) === `This link does not name a session: ${other}`,
    );
    assert.equal(await heading(), "Lecture one");
  } finally {
    r = await runTool(path.join(scripts, "uninstall-desktop"), []);
    assert.equal(r.code, 0, r.output);
  }
});

await check("the window has its size and a screenshot is taken", async () => {
  const size = await invoke("plugin:window|inner_size");
  assert.ok(size.ok, JSON.stringify(size));
  assert.ok(size.value.width >= 900 && size.value.height >= 600, JSON.stringify(size.value));
  await screenshot("marrowby.png");
  assert.ok(fs.statSync(path.join(out, "marrowby.png")).size > 1000);
});

await check("a page of another origin in the window is refused every command", async () => {
  await wd("POST", s("/url"), { url: "data:text/html,<title>elsewhere</title><p>elsewhere</p>" });
  await waitFor("the other page", async () => (await wd("GET", s("/title"))) === "elsewhere");
  const r = await runAsync(`const done = arguments[0];
    if (window.__MARROWBY_INTERNALS__) return done({ internals: true });
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.marrowby;
    if (!h) return done({ noHandler: true });
    Promise.all(["list_courses", "plugin:window|title", "plugin:fs|read_file"].map((cmd) =>
      h.postMessage({ cmd, args: { path: "/etc/hostname" } }).then((v) => ({ resolved: String(v) }), (e) => JSON.parse(e.message))))
      .then(done, (e) => done({ failed: String(e) }));`);
  if (!r.noHandler) {
    assert.deepEqual(r, [
      { ok: false, error: "Command list_courses not allowed by ACL" },
      { ok: false, error: "Command plugin:window|title not allowed by ACL" },
      { ok: false, error: "Command plugin:fs|read_file not allowed by ACL" },
    ]);
  }
});

await check("closing the window ends the program with status 0", async () => {
  try {
    await wd("DELETE", s("/window"));
  } catch {
    // The driver may lose the window before it answers.
  }
  const status = await exitStatus(process.env.E2E_EXIT_STATUS);
  assert.equal(status, "0");
});

await check("a file in place of the library root stops start-up with 101", async () => {
  const other = fs.mkdtempSync(path.join(path.dirname(home), "blocked-"));
  fs.writeFileSync(path.join(other, "Marrowby"), "not a folder");
  const r = await new Promise((resolve) => {
    execFile(process.env.E2E_REAL_BINARY, [], { env: { ...process.env, HOME: other }, timeout: LAST_GUARD_MS }, (err, _o, e) =>
      resolve({ code: err ? err.code : 0, stderr: e }),
    );
  });
  assert.equal(r.code, 101);
  assert.match(r.stderr, /failed to create Marrowby root/);
});

await check("a lock that is not a file keeps every launch from running on the library, in words", async () => {
  // The program as a user starts it, twice at once on one library whose lock file is a folder, a
  // link or a FIFO: neither may open a window, both say why, and what stands there stays.
  const anyWindow = (pid) =>
    new Promise((resolve) => execFile("xdotool", ["search", "--pid", String(pid)], (err, stdout) => resolve(!err && !!stdout.trim())));
  const launch = (other) => watchedLaunch(process.env.E2E_REAL_BINARY, anyWindow, { ...process.env, HOME: other });
  const kinds = {
    folder: {
      make: (lock) => {
        fs.mkdirSync(lock);
        fs.writeFileSync(path.join(lock, "kept.txt"), "kept");
      },
      words: "is a folder, not a file",
      is: (st) => st.isDirectory(),
    },
    link: {
      make: (lock) => fs.symlinkSync(path.join(path.dirname(lock), "..", "mine.txt"), lock),
      words: "is a symbolic link",
      is: (st) => st.isSymbolicLink(),
    },
    fifo: { make: (lock) => execFileSync("mkfifo", [lock]), words: "is a named pipe (FIFO), not a file", is: (st) => st.isFIFO() },
  };
  for (const [kind, k] of Object.entries(kinds)) {
    const other = fs.mkdtempSync(path.join(path.dirname(home), `lock-${kind}-`));
    fs.mkdirSync(path.join(other, "Marrowby"));
    fs.writeFileSync(path.join(other, "mine.txt"), "mine");
    const lock = path.join(other, "Marrowby", ".marrowby.lock");
    k.make(lock);
    const runs = await Promise.all([launch(other), launch(other)]);
    for (const r of runs) {
      assert.equal(r.window, false, `${kind}: a window opened`);
      assert.equal(r.signal, null, `${kind}: ended by ${r.signal}`);
      assert.equal(r.code, 101, `${kind}: a refused start ends as a failed one`);
      assert.ok(
        r.stderr.includes(`Marrowby cannot start on the library ${fs.realpathSync(path.join(other, "Marrowby"))}: its lock file `) &&
          r.stderr.includes(`.marrowby.lock ${k.words}. Move it away, then start Marrowby again.`),
        `${kind}: ${r.stderr}`,
      );
    }
    assert.ok(k.is(fs.lstatSync(lock)), `${kind} stays`);
    assert.equal(fs.readFileSync(path.join(other, "mine.txt"), "utf8"), "mine");
    if (kind === "folder") assert.equal(fs.readFileSync(path.join(lock, "kept.txt"), "utf8"), "kept");
  }
});

try {
  await wd("DELETE", s(""));
} catch {
  // The browser is gone already.
}
stopFeeder();
tally.summary();
process.exit(tally.failed === 0 ? 0 : 1);
