// The library's folder moved under a running window, as a student, a file manager or a backup tool
// moves it: renamed away (to keep a term), replaced by a copy (a restore from a backup), swapped
// with another folder. Each time the window takes the folder now at the path, a second launch
// opens no second window (it is handed to the running one), and nothing the running window has
// under way is taken away. When another program holds the folder now there, the window says so
// and writes nothing there until it is free, its index included. A program on a copy of the library whose record
// names the running window's run as interrupted sweeps what ended runs left, never the running
// one's. And a window started with SIGHUP and SIGINT ignored (nohup, a shell without job control)
// keeps them ignored.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { alive, windowsOf, writeSession } from "./fixtures.mjs";
import { checks, driverAt, exitStatus, openWindow, waitFor, watchedLaunch } from "./driver.mjs";

const wd = driverAt(process.env.E2E_DRIVER);
const tally = checks();
const home = process.env.HOME;
const lib = path.join(home, "Marrowby");
const COURSE = "Physics";
const SESSION = "Physics_2025-01-01_090000";

const runsOf = (dir) => {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, ".marrowby-runs.json"), "utf8")).runs;
  } catch {
    return [];
  }
};
// Whether a program holds the lock of the folder `dir` (flock answers 75 when it cannot have it).
const held = (dir) => {
  try {
    execFileSync("flock", ["-n", "-E", "75", dir, "true"]);
    return false;
  } catch (e) {
    if (e.status === 75) return true;
    throw e;
  }
};
const ok = (reply) => {
  assert.ok(reply.ok, JSON.stringify(reply));
  return reply.value;
};
// Every text the status line showed since the window opened (a later message may replace one at
// once).
const watchStatus = (w) =>
  w.run(`window.__statusSeen = [];
    const line = document.querySelector("#status");
    new MutationObserver(() => window.__statusSeen.push(line.textContent)).observe(line, { subtree: true, childList: true, characterData: true });
    return true`);
const statusSeen = async (w, pattern) => {
  const seen = await w.run("return window.__statusSeen");
  const found = seen.find((t) => pattern.test(t));
  if (found) return found;
  throw new Error(`not among ${JSON.stringify(seen.slice(-6))}`);
};
// A second program started as the desktop starts it: whether it showed a window of its own.
const secondLaunch = () => watchedLaunch(process.env.E2E_REAL_BINARY, (pid) => windowsOf(pid).length > 0);

// A fresh library with one lecture, and the window on it.
const launch = async () => {
  for (const name of fs.readdirSync(home)) if (name.startsWith("Marrowby")) fs.rmSync(path.join(home, name), { recursive: true, force: true });
  writeSession(lib, COURSE, SESSION, { name: "Waves", createdAt: "2025-01-01T09:00:00+00:00" });
  fs.rmSync(process.env.E2E_EXIT_STATUS, { force: true });
  const w = await openWindow(wd, process.env.E2E_BINARY);
  await waitFor("the page", () => w.run("return document.body.dataset.shell === 'ready' && !!window.__MARROWBY_INTERNALS__"));
  w.pid = Number(fs.readFileSync(process.env.E2E_PID_FILE, "utf8").trim());
  w.token = await waitFor("this run in the record", () => runsOf(lib).find((r) => !r.swept)?.run);
  // The page has started (it listens for news of the library before it lists it).
  await waitFor("the course listed", () => w.run(`return !!document.querySelector('#courses [data-course="${COURSE}"]') || null`));
  await watchStatus(w);
  return w;
};
// The follower's news of the library, as the page hears them, from here on.
const hearNews = (w) =>
  w.runAsync(`const done = arguments[0];
    const i = window.__MARROWBY_INTERNALS__;
    window.__news = [];
    const cb = i.transformCallback((e) => window.__news.push(e.payload));
    i.invoke("plugin:event|listen", { event: "library-changed", handler: cb }).then(() => done(true), (e) => done(String(e)));`);
const newsHeard = (w) => w.run("return window.__news");
// Every file of the index in the library folder `dir`, by its path, with its size and time.
const indexFiles = (dir) => {
  const files = {};
  const walk = (at) => {
    for (const entry of fs.readdirSync(at, { withFileTypes: true })) {
      const p = path.join(at, entry.name);
      if (entry.isDirectory()) walk(p);
      else if (entry.isFile()) {
        const st = fs.statSync(p);
        files[path.relative(dir, p)] = `${st.size} ${st.mtimeMs}`;
      }
    }
  };
  walk(path.join(dir, ".index"));
  return files;
};
const close = async (w) => {
  await wd("DELETE", w.s("/window")).catch(() => {});
  assert.equal(await exitStatus(process.env.E2E_EXIT_STATUS), "0");
  await wd("DELETE", w.s("")).catch(() => {});
};

const CHANGES = [
  {
    what: "renamed away, a new library made at its path",
    change: () => {
      fs.renameSync(lib, `${lib}-Autumn`);
      fs.mkdirSync(lib);
      writeSession(lib, COURSE, SESSION, { name: "Spring", createdAt: "2025-01-01T09:00:00+00:00" });
    },
  },
  {
    what: "replaced by a copy (a restore from a backup, the run record in it)",
    change: () => {
      execFileSync("cp", ["-a", lib, `${lib}.restore`]);
      fs.renameSync(lib, `${lib}.old`);
      fs.renameSync(`${lib}.restore`, lib);
    },
  },
  {
    what: "swapped with another folder",
    change: () => {
      // As a file manager swaps two names: one rename after the other.
      writeSession(`${lib}-other`, COURSE, SESSION, { name: "Other", createdAt: "2025-01-01T09:00:00+00:00" });
      fs.renameSync(lib, `${lib}-swap`);
      fs.renameSync(`${lib}-other`, lib);
      fs.renameSync(`${lib}-swap`, `${lib}-other`);
    },
  },
];

for (const c of CHANGES) {
  await tally.check(`${c.what}: the window takes the folder there, a second launch opens no window, nothing under way goes`, async () => {
    const w = await launch();
    try {
      c.change();
      // What the window has under way in the folder now at the path: a file marked with its run.
      const underWay = path.join(lib, COURSE, SESSION, `.session.json.tmp-${w.token}-77`);
      fs.writeFileSync(underWay, "{");
      await waitFor("the window holding the folder now at the path", () => held(lib));
      await waitFor("the status line saying so", () => statusSeen(w, /was moved or replaced while Marrowby ran/));
      for (let later = 0; later < 2; later++) {
        const r = await secondLaunch();
        assert.deepEqual([r.window, r.signal, r.code], [false, null, 0], `launch ${later}: ${r.stderr}`);
      }
      assert.ok(alive(w.pid) && windowsOf(w.pid).length === 1, "the running window went");
      assert.ok(fs.existsSync(underWay), "a file of the running window's run was taken away");
      // The window works on the folder now at the path.
      const meta = ok(await w.invoke("create_session", { course: "After", documentPaths: [], name: null }));
      assert.ok(fs.existsSync(path.join(lib, "After", meta.session_id, "session.json")));
      for (const name of fs.readdirSync(home).filter((n) => n.startsWith("Marrowby") && n !== "Marrowby"))
        assert.ok(!fs.existsSync(path.join(home, name, "After")), `the lecture went into ${name}`);
      await close(w);
      // Once it has ended, a launch runs on the folder at the path.
      assert.ok(!held(lib));
    } finally {
      await wd("DELETE", w.s("")).catch(() => {});
    }
  });
}

await tally.check("another program holds the folder now at the path: the window says so, writes nothing there, and takes it once it is free", async () => {
  const w = await launch();
  const holder = { child: null };
  try {
    assert.equal(await hearNews(w), true);
    // The index the start built (its record of sources is written last).
    await waitFor("the index built at the start", () => fs.existsSync(path.join(lib, ".index", "sources.json")) || null);
    execFileSync("cp", ["-a", lib, `${lib}.restore`]);
    // The other program: flock and what it runs, in a process group of their own.
    holder.child = spawn("flock", [`${lib}.restore`, "sleep", "600"], { stdio: "ignore", detached: true });
    holder.ended = new Promise((resolve) => holder.child.on("exit", resolve));
    await waitFor("the other program holding the copy", () => held(`${lib}.restore`));
    assert.equal(holder.child.exitCode, null, "the other program ended");
    fs.renameSync(lib, `${lib}.old`);
    fs.renameSync(`${lib}.restore`, lib);
    const said = await waitFor("the status line saying the library is another's", () => statusSeen(w, /Another Marrowby window works on the library/));
    const refused = await w.invoke("create_session", { course: "Refused", documentPaths: [], name: null });
    assert.equal(refused.ok, false);
    const words = String(refused.error);
    assert.equal(words, `Another Marrowby window works on the library ${lib} now: the folder there was moved or replaced while this window ran. This window no longer reads or writes the library; close it and use the other one.`);
    assert.ok(said.includes(words), said);
    assert.ok(!fs.existsSync(path.join(lib, "Refused")) && !fs.existsSync(path.join(`${lib}.old`, "Refused")));
    // The other program's lecture comes: the window's follower leaves the other program's index
    // as it is, and says the update held back.
    const indexBefore = indexFiles(lib);
    const heard = (await newsHeard(w)).length;
    writeSession(lib, "Held", "Held_2025-01-02_090000", { name: "Held", createdAt: "2025-01-02T09:00:00+00:00" });
    const heldBack = async () => (await newsHeard(w)).slice(heard).some((n) => n.held_back);
    // Until the update is said held back, or (written all the same) the index there changed.
    await waitFor("the update said held back", async () => (await heldBack()) || JSON.stringify(indexFiles(lib)) !== JSON.stringify(indexBefore) || null);
    assert.deepEqual(indexFiles(lib), indexBefore, "the window wrote into the index of the folder another program holds");
    assert.ok(await heldBack());
    // The status line still says why.
    assert.ok((await w.run(`return document.querySelector("#status").textContent`)).includes(words));
    // Its own folder, moved away, stays its meanwhile.
    assert.ok(held(`${lib}.old`));
    assert.equal(holder.child.exitCode, null, "the other program ended");
    process.kill(-holder.child.pid, "SIGKILL");
    await holder.ended;
    holder.child = null;
    await waitFor("the status line saying the window took the folder once it was free", () => statusSeen(w, /was moved or replaced while Marrowby ran/));
    assert.ok(held(lib));
    // Its own now: the follower takes the other program's lecture into the index there.
    await waitFor("the index brought up to date", () => JSON.stringify(indexFiles(lib)) !== JSON.stringify(indexBefore) || null);
    ok(await w.invoke("create_session", { course: "Taken", documentPaths: [], name: null }));
    assert.ok(fs.existsSync(path.join(lib, "Taken")));
    await close(w);
  } finally {
    try {
      if (holder.child) process.kill(-holder.child.pid, "SIGKILL");
    } catch {
      // it has ended already
    }
    await wd("DELETE", w.s("")).catch(() => {});
  }
});

await tally.check("a program on a copy whose record names the running window's run sweeps only what ended runs left", async () => {
  const w = await launch();
  const other = path.join(home, "other-home");
  try {
    // A copy of the library taken while the window runs (its run in the record, unswept), and in it
    // a file of that run under way and one of a run that ended long ago.
    const ended = "00000000e4ded000";
    const copy = path.join(other, "Marrowby");
    fs.rmSync(other, { recursive: true, force: true });
    fs.mkdirSync(other);
    execFileSync("cp", ["-a", lib, copy]);
    const record = JSON.parse(fs.readFileSync(path.join(copy, ".marrowby-runs.json"), "utf8"));
    record.runs.push({ run: ended, swept: false });
    fs.writeFileSync(path.join(copy, ".marrowby-runs.json"), JSON.stringify(record));
    const underWay = path.join(copy, COURSE, SESSION, `.session.json.tmp-${w.token}-5`);
    const left = path.join(copy, COURSE, SESSION, `.session.json.tmp-${ended}-5`);
    fs.writeFileSync(underWay, "{");
    fs.writeFileSync(left, "{");
    assert.deepEqual(runsOf(copy).map((r) => [r.run, r.swept]), [[w.token, false], [ended, false]]);

    const second = spawn(process.env.E2E_REAL_BINARY, [], { env: { ...process.env, HOME: other }, stdio: "ignore" });
    const ends = new Promise((resolve) => second.on("exit", (code, signal) => resolve({ code, signal })));
    try {
      await waitFor("the sweep of the ended run", () => runsOf(copy).find((r) => r.run === ended)?.swept && !fs.existsSync(left));
      assert.ok(fs.existsSync(underWay), "the running window's file was swept");
      assert.deepEqual(runsOf(copy).find((r) => r.run === w.token), { run: w.token, swept: false });
    } finally {
      second.kill("SIGTERM");
      // Asked to end by a signal, it ends by that signal once its run has ended.
      assert.deepEqual(await ends, { code: null, signal: "SIGTERM" });
    }
    await close(w);
  } finally {
    fs.rmSync(other, { recursive: true, force: true });
    await wd("DELETE", w.s("")).catch(() => {});
  }
});

await tally.check("started with SIGHUP and SIGINT ignored, the window keeps them ignored and still ends by SIGTERM", async () => {
  fs.writeFileSync(process.env.E2E_LAUNCH_ENV, "trap '' HUP INT\n");
  let w;
  try {
    w = await launch();
    for (const signal of ["SIGHUP", "SIGINT"]) {
      process.kill(w.pid, signal);
      // A command's round trip through the window's loop, where the signal would have ended it.
      ok(await w.invoke("root_dir"));
      ok(await w.invoke("list_courses"));
      assert.ok(alive(w.pid) && !fs.existsSync(process.env.E2E_EXIT_STATUS), `${signal} ended the program`);
      assert.equal(windowsOf(w.pid).length, 1);
    }
    process.kill(w.pid, "SIGTERM");
    assert.equal(await exitStatus(process.env.E2E_EXIT_STATUS), "143");
  } finally {
    fs.rmSync(process.env.E2E_LAUNCH_ENV, { force: true });
    if (w) await wd("DELETE", w.s("")).catch(() => {});
  }
});

tally.summary();
process.exit(tally.failed === 0 ? 0 : 1);
