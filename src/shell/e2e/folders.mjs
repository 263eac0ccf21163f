// The library's folders changed by another hand in the real window: a course folder renamed in the
// file manager while the window is closed and while it runs (its lectures open, rename and delete
// by their folders), another writer's marker shown in the open lecture, and a session and courses
// removed by another writer leaving the Library column; a course folder renamed during a take,
// while a marker is typed. By clicks and keys, as a student meets it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { checks, driverAt, openWindow, waitFor } from "./driver.mjs";
import { startFeeder, writeAsoundrc, writeSession } from "./fixtures.mjs";
import { KEY, hands } from "./hands.mjs";

const out = process.env.E2E_OUT;
const home = process.env.HOME;
const lib = path.join(home, "Marrowby");
const wd = driverAt(process.env.E2E_DRIVER);
const tally = checks((n) => screenshot(`folders-failed-${n}.png`));
const { check } = tally;

const GROUPS = "Algebra_2026-01-05_090000";
const RINGS = "Algebra_2026-01-12_090000";
writeSession(lib, "Algebra", GROUPS, { name: "Groups", createdAt: "2026-01-05T09:00:00+00:00" });
writeSession(lib, "Algebra", RINGS, { name: "Rings", createdAt: "2026-01-12T09:00:00+00:00" });
writeSession(lib, "Botany", "Botany_2026-01-06_090000", { name: "Ferns", createdAt: "2026-01-06T09:00:00+00:00" });
writeSession(lib, "Botany", "Botany_2026-01-13_090000", { name: "Mosses", createdAt: "2026-01-13T09:00:00+00:00" });
writeSession(lib, "Chemistry", "Chemistry_2026-01-07_090000", { name: "Salts", createdAt: "2026-01-07T09:00:00+00:00" });
writeSession(lib, "Drawing", "Drawing_2026-01-08_090000", { name: "Lines", createdAt: "2026-01-08T09:00:00+00:00" });
// Renamed in the file manager while no window runs: every record still says "Algebra".
fs.renameSync(path.join(lib, "Algebra"), path.join(lib, "Abstract algebra"));
const WAVES = "Physics_2026-01-09_090000";
writeSession(lib, "Physics", WAVES, { name: "Waves", createdAt: "2026-01-09T09:00:00+00:00" });
const trash = path.join(home, ".local", "share", "Trash", "files");
fs.mkdirSync(trash, { recursive: true });

// The microphone: a pipe fed a quiet tone in real time.
const work = fs.mkdtempSync(path.join(path.dirname(home), "folders-"));
const fifo = path.join(work, "capture.fifo");
writeAsoundrc(home, fifo);
const tone = Buffer.alloc(32000);
for (let i = 0; i < tone.length / 2; i++) tone.writeInt16LE(Math.round(2000 * Math.sin(i / 8)), 2 * i);
const stopFeeder = startFeeder(fifo, tone);

const { s, run, invoke } = await openWindow(wd, process.env.E2E_BINARY);
const screenshot = async (name) => fs.writeFileSync(path.join(out, name), Buffer.from(await wd("GET", s("/screenshot")), "base64"));
const h = hands({ wd, s, script: run, waitFor });
const { button, click, css, press, status, statusMatching, text } = h;

const courses = () => run(`return [...document.querySelectorAll("#courses button.course")].map((b) => b.dataset.course)`);
const rows = () => run(`return [...document.querySelectorAll("#sessions li")].map((li) => li.dataset.sessionId)`);
const heading = () => run(`return document.getElementById("sessions-title")?.textContent ?? null`);
const openLecture = () => run(`return document.querySelector("#sessions li.open")?.dataset.sessionId ?? null`);
const pickCourse = async (course) => {
  await click(await waitFor(`the course ${course}`, () => css(`#courses button.course[data-course="${course}"]`)));
  await waitFor(`the sessions of ${course}`, async () => (await heading()) === `Sessions of ${course}`);
};
const openRow = async (id) => {
  await click(await waitFor(`the row ${id}`, () => css(`.session-open[data-session-id="${id}"]`)));
  await waitFor(`${id} open`, async () => {
    const now = await status();
    if (/^Couldn't/.test(now ?? "")) throw new Error(`the status says: ${now}`);
    return (await openLecture()) === id;
  });
};
const record = (course, id) => JSON.parse(fs.readFileSync(path.join(lib, course, id, "session.json"), "utf8"));

await waitFor("the page", () => run("return document.body.dataset.shell === 'ready' && document.getElementById('courses')?.dataset.state === 'loaded'"));

await check("a course renamed while the window was closed: its lectures open, rename and delete by its folder", async () => {
  assert.deepEqual(await courses(), ["Abstract algebra", "Botany", "Chemistry", "Drawing", "Physics"]);
  await pickCourse("Abstract algebra");
  assert.deepEqual(await rows(), [RINGS, GROUPS]);
  await openRow(GROUPS);

  await click(await css(`#sessions li[data-session-id="${GROUPS}"] .row-actions button.link`));
  const input = await waitFor("the name field", () => css("#sessions form.rename input"));
  await h.fill(input, "Group theory");
  await click(await button("Save", "//form[@class='rename']"));
  await statusMatching("the rename", /^Renamed to Group theory$/);
  // The record keeps what it said of its course; only the name is new.
  assert.deepEqual([record("Abstract algebra", GROUPS).course, record("Abstract algebra", GROUPS).name], ["Algebra", "Group theory"]);

  await click(await css(`#sessions li[data-session-id="${RINGS}"] .row-actions button.danger`));
  await click(await waitFor("the question", () => button("Delete session")));
  await statusMatching("the delete", /^Deleted “Rings”$/);
  assert.equal(fs.existsSync(path.join(lib, "Abstract algebra", RINGS)), false);
  assert.deepEqual(await rows(), [GROUPS]);
});

await check("another writer's marker shows in the open lecture's events", async () => {
  await click(await button("Events", "//div[@class='side-tabs']"));
  // The library's news the page hears from here on, said if the marker never shows.
  await run(`window.__heard = [];
    const i = window.__MARROWBY_INTERNALS__;
    const handler = i.transformCallback((e) => window.__heard.push(JSON.stringify(e.payload)));
    i.invoke("plugin:event|listen", { event: "library-changed", target: { kind: "Any" }, handler });
    return true`);
  const line = { t: "marker", timestamp_ms: 65000, marker: "📍", note: "written on the other computer" };
  fs.appendFileSync(path.join(lib, "Abstract algebra", GROUPS, "events.jsonl"), `${JSON.stringify(line)}\n`);
  try {
    await waitFor("the marker in the events", () =>
      run(`return [...document.querySelectorAll(".events li")].some((li) => li.dataset.kind === "marker" && li.textContent.includes("written on the other computer")) || null`),
    );
  } catch (e) {
    const heard = await run("return window.__heard");
    const events = await run(`return [...document.querySelectorAll(".events li")].map((li) => li.dataset.kind)`);
    const read = await invoke("read_events");
    throw new Error(`${e.message}; news heard since the write: ${JSON.stringify(heard)}; events listed: ${JSON.stringify(events)}; read_events: ${JSON.stringify(read).slice(0, 400)}`);
  }
});

await check("a course renamed while the window runs: the column follows, the open lecture closes with a word", async () => {
  fs.renameSync(path.join(lib, "Abstract algebra"), path.join(lib, "Algebra I"));
  await waitFor("the renamed course listed", async () => JSON.stringify(await courses()) === JSON.stringify(["Algebra I", "Botany", "Chemistry", "Drawing", "Physics"]));
  await statusMatching("the lecture closed", /^“Group theory” is no longer in the library folder \(its folder was moved or deleted\), so it was closed\.$/);
  await waitFor("the rows of the renamed course", async () => (await heading()) === "Sessions of Algebra I" && JSON.stringify(await rows()) === JSON.stringify([GROUPS]));
  await openRow(GROUPS);
  await screenshot("folders-renamed-open.png");
});

await check("a session and courses removed by another writer leave the Library column", async () => {
  await pickCourse("Botany");
  assert.deepEqual(await rows(), ["Botany_2026-01-13_090000", "Botany_2026-01-06_090000"]);
  fs.rmSync(path.join(lib, "Botany", "Botany_2026-01-13_090000"), { recursive: true });
  await waitFor("the removed session gone", async () => JSON.stringify(await rows()) === JSON.stringify(["Botany_2026-01-06_090000"]));
  // A course moved to the trash, one removed with rm -r, the one shown among them.
  fs.renameSync(path.join(lib, "Chemistry"), path.join(trash, "Chemistry"));
  fs.rmSync(path.join(lib, "Botany"), { recursive: true });
  await waitFor("the removed courses gone", async () => JSON.stringify(await courses()) === JSON.stringify(["Algebra I", "Drawing", "Physics"]));
  await waitFor("the shown course's rows gone", async () => !(await rows()).some((id) => id.startsWith("Botany")));
  await screenshot("folders-removed.png");
});

await check("a course folder renamed during a take, while a marker is typed: the take, the marker and the stop go to the renamed folder", async () => {
  await pickCourse("Physics");
  await openRow(WAVES);
  await press("r");
  await waitFor("the running take", async () => (await text(".rec-badge"))?.includes("Recording"));
  await press("m");
  await waitFor("the marker dialog", async () => (await text("#confirm-title"))?.startsWith("Marker at"));
  await press(..."Typed while ");
  fs.renameSync(path.join(lib, "Physics"), path.join(lib, "Physics I"));
  await statusMatching("the lecture followed", /^“Waves” is now in Physics I: its course folder was renamed\.$/);
  await press(..."the folder moved", KEY.Enter);
  await statusMatching("the marker", /^Marker at /);
  await waitFor("the lecture shown in its new course", async () => (await heading()) === "Sessions of Physics I" && (await openLecture()) === WAVES);
  await press("s");
  await statusMatching("the stopped take", /^Recording stopped at /);
  const folder = path.join(lib, "Physics I", WAVES);
  const log = fs.readFileSync(path.join(folder, "events.jsonl"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
  assert.deepEqual(log.map((e) => e.t), ["recording_start", "marker", "recording_stop"], JSON.stringify(log));
  assert.equal(log[1].note, "Typed while the folder moved");
  assert.ok(fs.statSync(path.join(folder, "audio.wav")).size > 44);
  assert.equal(fs.existsSync(path.join(lib, "Physics")), false);
  await screenshot("folders-take-followed.png");
});

tally.summary();
stopFeeder();
await wd("DELETE", s("/window")).catch(() => {});
await wd("DELETE", s("")).catch(() => {});
process.exit(tally.failed === 0 ? 0 : 1);
