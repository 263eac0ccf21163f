// The window under long commands: replies that come long after their call (an office conversion
// held at the test's gate, an index rebuild held at the program's test gate), many calls pending at
// once, replies out of order, the page reloaded while replies are on their way, and thousands of
// progress events, round after round. The window must answer every call of the page that is there
// to hear it and never die; at the end it closes with status 0.
//
// WebKit lets go of the script context it reads messages in ten seconds after its last use and
// makes a new one for the next message: each round leaves the bridge idle for longer than that
// while its long calls wait, so that their replies come after that change.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { chooseFile } from "./chooser.mjs";
import { pptxDeck } from "./decks.mjs";
import { checks, driverAt, exitStatus, gateWriter, openWindow, sleep, waitFor } from "./driver.mjs";
import { writeArchive, writeSession } from "./fixtures.mjs";

const ROUNDS = Number(process.env.E2E_ROUNDS || 3);
const ARCHIVE_SESSIONS = Number(process.env.E2E_ARCHIVE_SESSIONS || 1000);
const IDLE_MS = 12000;
const home = process.env.HOME;
const lib = path.join(home, "Marrowby");
const work = fs.mkdtempSync(path.join(path.dirname(home), "replies-"));
const converterGate = process.env.E2E_CONVERTER_GATE;
const rebuildGate = process.env.E2E_REBUILD_GATE;
const wd = driverAt(process.env.E2E_DRIVER);
const tally = checks();
const { check } = tally;

const COURSE = "Anatomy";
const lecture = (id, name) => ({ id, name });
const current = lecture("Anatomy_2025-03-03_090000", "Bones");
const other = lecture("Anatomy_2025-03-10_090000", "Muscles");
const writeLecture = (l) => writeSession(lib, COURSE, l.id, { name: l.name, createdAt: `${l.id.slice(8, 18)}T09:00:00+00:00` });
writeLecture(current);
writeLecture(other);
writeArchive(lib, "Archive", 0, ARCHIVE_SESSIONS, 1);
const decks = [1, 2].map((n) => pptxDeck(work, path.join(work, `Deck ${n}.pptx`), [`Skeleton part ${n}`, `Joints part ${n}`]));

const { s, run, runAsync, invoke } = await openWindow(wd, process.env.E2E_BINARY);
const pageReady = () => run("return document.body.dataset.shell === 'ready' && !!window.__MARROWBY_INTERNALS__");

// Calls started in the page and left running there: their outcomes are read back later.
const start = (key, cmd, args = {}) =>
  run(
    `const [key, cmd, args] = arguments;
     window.__calls = window.__calls || {};
     window.__calls[key] = { state: "pending" };
     window.__MARROWBY_INTERNALS__.invoke(cmd, args).then(
       (value) => { window.__calls[key] = { state: "ok", value }; },
       (error) => { window.__calls[key] = { state: "error", error }; });
     return true;`,
    [key, cmd, args],
  );
const outcome = (key) => run("return (window.__calls || {})[arguments[0]] || null", [key]);
const settled = (key) => waitFor(`the answer to ${key}`, async () => {
  const o = await outcome(key);
  return o && o.state !== "pending" ? o : null;
});
// Progress events of rebuilds, counted in the page.
const countProgress = () =>
  runAsync(`const done = arguments[0];
    const i = window.__MARROWBY_INTERNALS__;
    window.__progress = window.__progress || { events: 0, last: null };
    const cb = i.transformCallback((e) => { window.__progress.events++; window.__progress.last = e.payload; });
    i.invoke("plugin:event|listen", { event: "index-build-progress", handler: cb }).then(() => done(true), (e) => done(String(e)));`);
const progress = () => run("return window.__progress || null");
const screenshot = async (name) =>
  fs.writeFileSync(path.join(process.env.E2E_OUT, name), Buffer.from(await wd("GET", s("/screenshot")), "base64"));
const alive = async () => {
  assert.equal(fs.existsSync(process.env.E2E_EXIT_STATUS), false, "the program has ended");
  assert.deepEqual(await invoke("plugin:app|version"), { ok: true, value: "0.8.4" });
};
const gateOpenForWriting = () => gateWriter(rebuildGate);

await check("the page is up", async () => {
  await waitFor("the page", pageReady);
  assert.equal(await countProgress(), true);
  // The start brings the index up to date (here, with none yet, by a whole rebuild): the rounds'
  // own rebuilds come after it, each alone. Asked while that work runs, an update says so.
  await waitFor("the start's work on the index", async () => {
    const r = await invoke("update_search_index");
    if (!r.ok && !/already in progress/.test(String(r.error))) throw new Error(String(r.error));
    return r.ok;
  });
});

// The road by clicks: slides added to a lecture while the converter takes its time, the course's
// other lecture deleted meanwhile, a second deck asked for, the lecture itself refused deletion
// in words, and the page used on while the conversion ends.
await check("a deck added while the other lecture is deleted and this one is refused deletion", async () => {
  const el = async (using, value) => Object.values(await wd("POST", s("/element"), { using, value }))[0];
  const click = async (id) => wd("POST", s(`/element/${id}/click`), {});
  const button = (label, within = "") => el("xpath", `${within}//button[normalize-space(.)='${label}']`);
  const text = (css) => run(`const e = document.querySelector(arguments[0]); return e ? e.textContent : null`, [css]);
  const status = () => text("#status");
  const documents = () => JSON.parse(fs.readFileSync(path.join(lib, COURSE, current.id, "session.json"), "utf8")).documents;
  await click(await waitFor("the course", () => el("css selector", `#courses button[data-course="${COURSE}"]`)));
  await click(await waitFor("the lecture", () => el("css selector", `.session-open[data-session-id="${current.id}"]`)));
  await waitFor("the lecture's screen", async () => (await text(".session-head h2")) === current.name);
  fs.writeFileSync(converterGate, "");
  try {
    await click(await button("Add slides…", "//div[@class='session-actions']"));
    await chooseFile(waitFor, "Add slides and documents", decks[0]);
    await waitFor("the converter at its gate", () => fs.existsSync(`${converterGate}.waiting`));
    await waitFor("the import shown", async () => (await text(".importing")) !== null);
    await sleep(IDLE_MS);

    await click(await el("css selector", `li[data-session-id="${other.id}"] .row-actions button.danger`));
    await click(await waitFor("the question", () => button("Delete session", "//div[@role='dialog']")));
    await waitFor("the other lecture deleted", async () => (await status()) === `Deleted “${other.name}”`);
    assert.equal(fs.existsSync(path.join(lib, COURSE, other.id)), false);

    await start("road-second", "add_documents", { documentPaths: [decks[1]] });
    await click(await el("css selector", `li[data-session-id="${current.id}"] .row-actions button.danger`));
    await click(await waitFor("the question", () => button("Delete session", "//div[@role='dialog']")));
    const refused = await waitFor("the refusal", async () => {
      const now = await status();
      return now && now.startsWith(`Couldn't delete “${current.name}”`) ? now : null;
    });
    assert.match(refused, /Documents are being added to this session — wait for them to be added before deleting it/);
    assert.ok(fs.existsSync(path.join(lib, COURSE, current.id, "session.json")));

    // Used on while the deck waits: the search screen and back, and a few calls.
    await wd("POST", s("/actions"), { actions: [{ type: "key", id: "keyboard", actions: [
      { type: "keyDown", value: "\uE00A" }, { type: "keyDown", value: "2" }, { type: "keyUp", value: "2" }, { type: "keyUp", value: "\uE00A" }] }] });
    await click(await waitFor("the lecture's tab", () => el("css selector", "nav.tabs button.session-tab")));
    await waitFor("the lecture's screen", async () => (await text(".session-head h2")) === current.name);
    for (const cmd of ["list_courses", "current_session", "search_index_status"]) assert.ok((await invoke(cmd)).ok, cmd);
    assert.equal(documents().length, 0, "nothing added before the converter ends");
  } finally {
    fs.rmSync(converterGate, { force: true });
  }
  await waitFor("the deck added", async () => /^Added 1 document/.test((await status()) ?? ""));
  await waitFor("its first slide", async () => (await text(".slide-tools"))?.includes("Slide 1 of 2"));
  const second = await settled("road-second");
  assert.equal(second.state, "ok", JSON.stringify(second));
  assert.deepEqual(documents().map((d) => [d.original_filename, d.viewable]), [["Deck 1.pptx", true], ["Deck 2.pptx", true]]);
  await screenshot("road-added.png");
  await alive();
});

let eventsSeen = 0;
for (let round = 1; round <= ROUNDS; round++) {
  const reload = round === 2;
  await check(`round ${round}: late replies, calls meanwhile${reload ? ", the page reloaded" : ""}, and a rebuild's progress`, async () => {
    if (!fs.existsSync(path.join(lib, COURSE, other.id))) writeLecture(other);
    const opened = await invoke("open_session", { course: COURSE, sessionId: current.id });
    assert.ok(opened.ok, JSON.stringify(opened));
    const before = (await invoke("current_session")).value;
    assert.ok(before && before.endsWith(current.id), JSON.stringify(before));
    const documentsBefore = JSON.parse(fs.readFileSync(path.join(lib, COURSE, current.id, "session.json"), "utf8")).documents.length;

    // Two long calls: a deck the converter holds, and a rebuild held at its first progress report.
    fs.writeFileSync(converterGate, "");
    execFileSync("mkfifo", [rebuildGate]);
    let gate = null;
    try {
      await start(`add-${round}`, "add_documents", { documentPaths: [decks[0]] });
      await waitFor("the converter at its gate", () => fs.existsSync(`${converterGate}.waiting`));
      // The program's own update of the library's changes (this round's lecture written again)
      // may hold the index when the rebuild is asked for: it is asked again once that is over.
      await start(`rebuild-${round}`, "build_search_index");
      gate = await waitFor("the rebuild at its gate", async () => {
        const held = gateOpenForWriting();
        if (held != null) return held;
        const o = await outcome(`rebuild-${round}`);
        if (o?.state === "error" && /already in progress/.test(String(o.error))) await start(`rebuild-${round}`, "build_search_index");
        else if (o && o.state !== "pending") throw new Error(`the rebuild answered ${JSON.stringify(o)} before its gate`);
        return null;
      });

      // Nothing crosses the bridge for longer than WebKit keeps its script context unused.
      await sleep(IDLE_MS);

      // The page keeps calling while the two wait: many calls at once, answered out of order.
      const burst = await runAsync(`const done = arguments[0];
        const i = window.__MARROWBY_INTERNALS__;
        const cmds = ["plugin:app|version", "list_courses", "search_index_status", "current_session", "recording_state", "no_such_command"];
        const calls = [];
        for (let n = 0; n < 300; n++) calls.push(i.invoke(cmds[n % cmds.length], {}).then((v) => ["ok", cmds[n % cmds.length], v], (e) => ["error", cmds[n % cmds.length], e]));
        Promise.all(calls).then(done, (e) => done(String(e)));`);
      assert.equal(burst.length, 300);
      for (const [state, cmd, v] of burst) {
        if (cmd === "no_such_command") assert.deepEqual([state, v], ["error", "unknown command `no_such_command`"]);
        else assert.equal(state, "ok", `${cmd}: ${JSON.stringify(v)}`);
      }

      // Meanwhile: the other lecture is deleted; a second deck is asked for (it waits behind the
      // first); the current lecture cannot be deleted while its documents are being added.
      assert.deepEqual(await invoke("delete_session", { course: COURSE, sessionId: other.id }), { ok: true, value: null });
      await start(`second-${round}`, "add_documents", { documentPaths: [decks[1]] });
      assert.deepEqual(await invoke("delete_session", { course: COURSE, sessionId: current.id }), {
        ok: false,
        error: "Documents are being added to this session — wait for them to be added before deleting it.",
      });
      assert.equal((await outcome(`add-${round}`)).state, "pending");

      if (reload) {
        // A new document while three replies are on their way to the old one.
        await run("location.reload(); return true");
        await waitFor("the reloaded page", async () => (await pageReady()) && !(await run("return !!window.__calls")));
        assert.equal(await countProgress(), true);
      }
      await sleep(IDLE_MS);
    } finally {
      fs.rmSync(converterGate, { force: true });
      if (gate == null) gate = gateOpenForWriting();
      fs.rmSync(rebuildGate, { force: true });
      if (gate != null) fs.closeSync(gate);
    }

    // The page goes on being used while the conversions and the rebuild end.
    const keys = reload ? [] : [`add-${round}`, `second-${round}`, `rebuild-${round}`];
    for (let n = 0; n < 20; n++) await alive();
    for (const key of keys) {
      const o = await settled(key);
      assert.equal(o.state, "ok", `${key}: ${JSON.stringify(o)}`);
    }
    if (!reload) {
      assert.equal((await outcome(`add-${round}`)).value.documents.length, documentsBefore + 1);
      assert.equal((await outcome(`second-${round}`)).value.documents.length, documentsBefore + 2);
      assert.ok((await outcome(`rebuild-${round}`)).value.sessions_indexed >= ARCHIVE_SESSIONS);
    }
    const record = JSON.parse(
      await waitFor("both decks in the record", () => {
        const text = fs.readFileSync(path.join(lib, COURSE, current.id, "session.json"), "utf8");
        return JSON.parse(text).documents.length === documentsBefore + 2 ? text : null;
      }),
    );
    // Each deck is added once more each round (the copy named apart from the earlier ones).
    const [first, second] = record.documents.slice(-2);
    assert.match(first.original_filename, /^Deck 1( \(\d+\))?\.pptx$/);
    assert.match(second.original_filename, /^Deck 2( \(\d+\))?\.pptx$/);
    assert.deepEqual([first.viewable, second.viewable], [true, true], JSON.stringify(record.documents));
    await waitFor("the rebuild's end", async () => (await invoke("search_index_status")).value?.built);
    const p = await waitFor("the rebuild's last progress", async () => {
      const now = await progress();
      return now && now.last?.label === "done" && now.events >= ARCHIVE_SESSIONS ? now : null;
    });
    eventsSeen += p.events;
    await run("window.__progress.events = 0; return true");
    await alive();
  });
}

await check(`thousands of progress events reached the page (${ARCHIVE_SESSIONS} sessions, ${ROUNDS} rebuilds)`, async () => {
  assert.ok(eventsSeen >= ROUNDS * ARCHIVE_SESSIONS, String(eventsSeen));
  console.log(`# ${eventsSeen} progress events seen by the page`);
});

await check("closing the window ends the program with status 0", async () => {
  await wd("DELETE", s("/window")).catch(() => {});
  assert.equal(await exitStatus(process.env.E2E_EXIT_STATUS), "0");
});
await wd("DELETE", s("")).catch(() => {});
tally.summary();
process.exit(tally.failed === 0 ? 0 : 1);
