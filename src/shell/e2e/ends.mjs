// The real window ended every way a desktop ends it, each time with an index rebuild still in
// hand (held at the test's gate): as a window manager ends it (its close button's request, and the
// window destroyed from outside), as a logout ends it (SIGTERM, SIGHUP, SIGINT), and by a kill.
// Every end but the kill lets the rebuild finish, ends the run in the library's run record and
// exits with its status; the next start then walks nothing. After the kill, and after an end whose
// rebuild outlasts the end's bound (dropped), the run stays in the record and the next start walks
// the library: what the ended run left, proven its by its token, goes.
// First, a running window keeps a second one out even once its lock file's entry is replaced by
// rename (as a sync tool or a restore does) or removed.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { alive, windowsOf, writeSession } from "./fixtures.mjs";
import { LAST_GUARD_MS, checks, driverAt, exitStatus, gateWriter, openWindow, sleep, waitFor, watchedLaunch } from "./driver.mjs";

const wd = driverAt(process.env.E2E_DRIVER);
const tally = checks();
const lib = path.join(process.env.HOME, "Marrowby");
const recordFile = path.join(lib, ".marrowby-runs.json");
const manifest = path.join(lib, ".index", "manifest.json");
const gatePath = process.env.E2E_REBUILD_GATE;
const closeWindow = process.env.E2E_CLOSE_WINDOW;
const COURSE = "Ends";
const SESSION = "Ends_2025-01-01_090000";
const sessionDir = path.join(lib, COURSE, SESSION);
writeSession(lib, COURSE, SESSION, { name: "Ends", createdAt: "2025-01-01T09:00:00+00:00" });

const runs = () => {
  try {
    return JSON.parse(fs.readFileSync(recordFile, "utf8")).runs;
  } catch {
    return [];
  }
};
const inode = (file) => {
  try {
    return fs.statSync(file).ino;
  } catch {
    return null;
  }
};
// Has the page make a call that ends it. The driver's answer to the script may be lost with the
// page that goes (its reply races the end), so it is not awaited: what the call did is checked by
// the program's end, which the caller waits for.
const askAndGo = (w, call) => {
  w.run(`setTimeout(() => ${call}.catch(() => {}), 0); return true`).catch(() => {});
};
const setBound = (ms) => fs.writeFileSync(process.env.E2E_LAUNCH_ENV, `export MARROWBY_TEST_END_BOUND_MS=${ms}\n`);

// Each end: how it is asked for, the status the program ends with, and whether the run ends in the
// record (false: it stays for the next start to walk the library).
const ENDS = [
  { how: "the close button's request (WM_DELETE_WINDOW)", end: (pid) => execFileSync(closeWindow, [windowsOf(pid)[0]]), status: "0", ends: true },
  // Another client destroying the window (XDestroyWindow) is no request: GDK may end the program on
  // the X error its next drawing meets, before the shell hears of it (status 1, as a crash), or
  // take the window's destruction as a close. Either way the record must say which it was.
  {
    how: "the window destroyed by another client (xdotool windowclose)",
    end: (pid) => execFileSync("xdotool", ["windowclose", windowsOf(pid)[0]]),
    outcomes: { 0: true, 1: false },
  },
  {
    how: "the page's exit (plugin:process|exit, code 7)",
    end: (pid, w) => askAndGo(w, "window.__MARROWBY_INTERNALS__.invoke('plugin:process|exit', { code: 7 })"),
    status: "7",
    ends: true,
  },
  { how: "SIGTERM (a logout)", end: (pid) => process.kill(pid, "SIGTERM"), status: "143", ends: true },
  { how: "SIGHUP", end: (pid) => process.kill(pid, "SIGHUP"), status: "129", ends: true },
  { how: "SIGINT", end: (pid) => process.kill(pid, "SIGINT"), status: "130", ends: true },
  { how: "SIGTERM, the rebuild outlasting the end's bound", end: (pid) => process.kill(pid, "SIGTERM"), status: "143", ends: false, bound: 1000 },
  { how: "kill -9", end: (pid) => process.kill(pid, "SIGKILL"), status: "137", ends: false, killed: true },
];

// A second program started as the desktop starts it (no driver): whether it showed a window before
// it ended (it is killed once it does), and how it ended.
const secondLaunch = () => watchedLaunch(process.env.E2E_REAL_BINARY, (pid) => windowsOf(pid).length > 0);

const table = [];
// What the previous end left for this start to find: its token, its planted leftover, and whether
// the record kept it.
let previous = null;

const launch = async () => {
  fs.rmSync(process.env.E2E_EXIT_STATUS, { force: true });
  const window = await openWindow(wd, process.env.E2E_BINARY);
  await waitFor("the page", () => window.run("return document.body.dataset.shell === 'ready' && !!window.__MARROWBY_INTERNALS__"));
  window.pid = Number(fs.readFileSync(process.env.E2E_PID_FILE, "utf8").trim());
  return window;
};

// The start after an end: it walks the library exactly when the end left its run in the record.
const checkTheNextStart = async () => {
  if (!previous) return;
  const row = previous.row;
  if (previous.kept) {
    await waitFor("the sweep over the library", () => {
      const run = runs().find((r) => r.run === previous.token);
      return run && run.swept && !fs.existsSync(previous.leftover);
    });
    row.walked = "walked: the leftover went";
  } else {
    // Nothing in the record proves the leftover the program's: it stays, and no walk was due.
    assert.ok(fs.existsSync(previous.leftover), "a leftover no run proves was removed");
    row.walked = "nothing to walk: the leftover stays";
  }
  previous = null;
};

await tally.check("with its lock file replaced by rename, the running window keeps a second one out", async () => {
  setBound(LAST_GUARD_MS);
  const w = await launch();
  try {
    const lock = path.join(lib, ".marrowby.lock");
    for (const change of ["replaced by a new file", "removed"]) {
      if (change === "removed") fs.rmSync(lock, { force: true });
      else {
        fs.writeFileSync(`${lock}.sync`, "");
        fs.renameSync(`${lock}.sync`, lock);
      }
      const r = await secondLaunch();
      assert.deepEqual([r.window, r.signal, r.code], [false, null, 0], `${change}: ${r.stderr}`);
    }
    execFileSync(closeWindow, [windowsOf(w.pid)[0]]);
    assert.equal(await exitStatus(process.env.E2E_EXIT_STATUS), "0");
  } finally {
    await wd("DELETE", w.s("")).catch(() => {});
  }
});

for (const e of ENDS) {
  const expected = e.outcomes ? "status 0 and the run ended, or 1 and it kept" : `status ${e.status}, the run ${e.ends ? "ended" : "kept"}`;
  await tally.check(`ended by ${e.how}: ${expected} in the record`, async () => {
    setBound(e.bound ?? LAST_GUARD_MS);
    const before = new Set(runs().map((r) => r.run));
    const w = await launch();
    await checkTheNextStart();
    const token = await waitFor("this run in the record", () => runs().find((r) => !before.has(r.run) && !r.swept)?.run);
    // What an interruption of this run could leave, marked with its token.
    const leftover = path.join(sessionDir, `.session.json.tmp-${token}-1`);
    fs.writeFileSync(leftover, "{");

    // The start's own work on the index ends; then a rebuild is held at the gate.
    await waitFor("the index up to date", async () => {
      const r = await w.invoke("update_search_index");
      if (!r.ok && !/already in progress/.test(String(r.error))) throw new Error(String(r.error));
      return r.ok;
    });
    const built = inode(manifest);
    execFileSync("mkfifo", [gatePath]);
    let gate = null;
    try {
      // Asked again while the program's own update of the library holds the index.
      const rebuild = () =>
        w.run(`window.__rebuild = "pending";
          window.__MARROWBY_INTERNALS__.invoke('build_search_index', {}).then(() => (window.__rebuild = "ok"), (e) => (window.__rebuild = String(e)));
          return true`);
      await rebuild();
      gate = await waitFor("the rebuild at its gate", async () => {
        const held = gateWriter(gatePath);
        if (held != null) return held;
        const answer = await w.run("return window.__rebuild");
        if (/already in progress/.test(answer)) await rebuild();
        else if (answer !== "pending") throw new Error(`the rebuild answered ${answer} before its gate`);
        return null;
      });

      await e.end(w.pid, w);
      if (!e.killed) {
        // The window goes at once; the program waits for the rebuild in hand.
        await waitFor("the window gone", () => windowsOf(w.pid).length === 0);
        if (e.bound === undefined) {
          if (!e.outcomes) assert.ok(alive(w.pid) && !fs.existsSync(process.env.E2E_EXIT_STATUS), "the program ended before its rebuild");
          fs.closeSync(gate);
          gate = null;
        }
      }
      const status = await exitStatus(process.env.E2E_EXIT_STATUS);
      const row = { end: e.how, status, record: "", walked: "" };
      table.push(row);
      const ends = e.outcomes ? e.outcomes[status] : e.ends;
      if (e.outcomes) assert.ok(status in e.outcomes, `status ${status}`);
      else assert.equal(status, e.status);
      const kept = runs().find((r) => r.run === token);
      row.record = kept ? `kept (swept: ${kept.swept})` : "ended";
      if (ends) {
        assert.equal(kept, undefined, "the run stayed in the record");
        assert.ok(runs().every((r) => r.swept), JSON.stringify(runs()));
        assert.notEqual(inode(manifest), built, "the rebuild in hand did not finish");
      } else {
        assert.deepEqual(kept, { run: token, swept: false });
      }
      previous = { token, leftover, kept: !!kept, row };
    } finally {
      if (gate != null) fs.closeSync(gate);
      fs.rmSync(gatePath, { force: true });
      await wd("DELETE", w.s("")).catch(() => {});
    }
  });
}

await tally.check("the start after the last end walks the library as that end asks", async () => {
  setBound(LAST_GUARD_MS);
  const w = await launch();
  await checkTheNextStart();
  execFileSync(closeWindow, [windowsOf(w.pid)[0]]);
  assert.equal(await exitStatus(process.env.E2E_EXIT_STATUS), "0");
  await wd("DELETE", w.s("")).catch(() => {});
});

// The page's restart ends the run as a close does, and the same process starts the program again:
// a run of its own in the record, and a window.
await tally.check("the page's restart ends the run, then starts the program again", async () => {
  setBound(LAST_GUARD_MS);
  const before = new Set(runs().map((r) => r.run));
  const w = await launch();
  const token = await waitFor("this run in the record", () => runs().find((r) => !before.has(r.run) && !r.swept)?.run);
  try {
    askAndGo(w, "window.__MARROWBY_INTERNALS__.invoke('plugin:process|restart', {})");
    const again = await waitFor("the run of the restarted program", () =>
      runs().find((r) => !before.has(r.run) && r.run !== token && !r.swept)?.run,
    );
    assert.equal(runs().find((r) => r.run === token), undefined, "the run before the restart stayed in the record");
    await waitFor("the restarted program's window", () => windowsOf(w.pid).length > 0);
    assert.ok(!fs.existsSync(process.env.E2E_EXIT_STATUS), "the program ended instead of starting again");
    process.kill(w.pid, "SIGTERM");
    assert.equal(await exitStatus(process.env.E2E_EXIT_STATUS), "143");
    assert.equal(runs().find((r) => r.run === again), undefined, "the restarted run stayed in the record");
  } finally {
    await wd("DELETE", w.s("")).catch(() => {});
  }
});

console.log("# end | status | this run in the record | the next start");
for (const r of table) console.log(`# ${r.end} | ${r.status} | ${r.record} | ${r.walked}`);
await sleep(0);
tally.summary();
process.exit(tally.failed === 0 ? 0 : 1);
