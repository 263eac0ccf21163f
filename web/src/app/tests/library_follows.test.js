// The Library column and the open lecture after another writer changed the library folder (a file
// manager, a second computer syncing, a script): a course is its folder, what was removed leaves,
// and the open lecture follows its log, its moved folder, or closes with a word.
import { afterEach, describe, expect, it, vi } from "vitest";
import { ROOT, fakeProgram, meta } from "./fake_program.js";
import { movedFolder } from "../library.js";

let open = [];
const make = (o) => {
  const p = fakeProgram(o);
  open.push(p);
  return p;
};
afterEach(async () => {
  for (const p of open) if (p.app.store.get().recording) await p.app.actions.stopRecording();
  open = [];
});
const news = (part) => ({ listing: false, behind: 0, updating: false, error: null, ...part });
const lib = (p) => p.app.store.get().library;

describe("a course is its folder", () => {
  it("a row whose record names an old course opens, renames and deletes by the folder it was listed from", async () => {
    // The program as an older one answers: the record's own course, not the folder's.
    const record = meta("Algebra", "Algebra_1", { name: "Week 1" });
    const p = make({
      list_courses: () => ["Linear algebra"],
      list_sessions: ({ course }) => (course === "Linear algebra" ? [record] : []),
      open_session: ({ course, sessionId }) => meta(course, sessionId, { name: "Week 1" }),
      delete_session: () => null,
    });
    const file = `${ROOT}/Linear algebra/Algebra_1/session.json`;
    p.files.set(file, JSON.stringify(record));
    await p.app.start();
    expect(lib(p).sessions.map((m) => m.course)).toEqual(["Linear algebra"]);

    const row = lib(p).sessions[0];
    await p.app.actions.openSession(row.course, row.session_id);
    expect(p.argsOf("open_session")).toEqual([{ course: "Linear algebra", sessionId: "Algebra_1" }]);
    expect(p.app.store.get().session.dir).toBe(`${ROOT}/Linear algebra/Algebra_1`);

    expect(await p.app.actions.renameSession(row, "Vectors")).toBe(true);
    expect(p.written.map(([path]) => path)).toEqual([file]);
    // Only the name changes in the file: its course stays as it was written.
    expect(JSON.parse(p.files.get(file))).toMatchObject({ course: "Algebra", name: "Vectors" });

    expect(await p.app.actions.deleteSession(row)).toBe(true);
    expect(p.argsOf("delete_session")).toEqual([{ course: "Linear algebra", sessionId: "Algebra_1" }]);
  });
});

describe("a lecture deleted here", () => {
  it("leaves the column with the word that it is deleted, while the listing is read anew", async () => {
    let listed = [meta("Physics", "P1"), meta("Physics", "P2")];
    let hold = null;
    const p = make({
      list_sessions: ({ course }) => (course !== "Physics" ? [] : hold ? hold.then(() => listed) : listed),
      delete_session: () => null,
    });
    p.files.set(`${ROOT}/Physics/P2/audio.wav`, { durationMs: 3000 });
    await p.app.start();
    await vi.waitFor(() => expect(lib(p).details.P2).toMatchObject({ durationMs: 3000 }));
    let answer;
    hold = new Promise((r) => (answer = r));
    listed = [meta("Physics", "P1")];
    const deleted = p.app.actions.deleteSession(lib(p).sessions[1]);
    await vi.waitFor(() => expect(p.app.store.get().status.text).toMatch(/^Deleted “/));
    expect(lib(p).sessions.map((m) => m.session_id)).toEqual(["P1"]);
    expect(Object.keys(lib(p).details)).not.toContain("P2");
    answer();
    expect(await deleted).toBe(true);
    expect(lib(p).sessions.map((m) => m.session_id)).toEqual(["P1"]);
  });
});

describe("what another writer removed leaves the Library column", () => {
  it("a session removed goes with its details and a question about deleting it", async () => {
    let listed = [meta("Physics", "P1"), meta("Physics", "P2")];
    const p = make({ list_sessions: ({ course }) => (course === "Physics" ? listed : []) });
    p.files.set(`${ROOT}/Physics/P2/audio.wav`, { durationMs: 3000 });
    await p.app.start();
    await vi.waitFor(() => expect(lib(p).details.P2).toMatchObject({ durationMs: 3000 }));
    p.app.actions.askDelete(lib(p).sessions[1]);
    listed = [meta("Physics", "P1")];
    p.emit("library-changed", news({ listing: true }));
    await vi.waitFor(() => expect(lib(p).sessions.map((m) => m.session_id)).toEqual(["P1"]));
    expect(Object.keys(lib(p).details)).toEqual(["P1"]);
    expect(lib(p).deleting).toBeNull();
  });

  it("a removal the index saw is listed again though the news named no listing change", async () => {
    let listed = [meta("Physics", "P1"), meta("Physics", "P2")];
    const p = make({ list_sessions: ({ course }) => (course === "Physics" ? listed : []) });
    await p.app.start();
    listed = [meta("Physics", "P1")];
    p.emit("library-changed", news({ behind: 1 }));
    await vi.waitFor(() => expect(lib(p).sessions.map((m) => m.session_id)).toEqual(["P1"]));
    // The lag going down, or staying, lists nothing more.
    const lists = p.names().filter((n) => n === "list_courses").length;
    p.emit("library-changed", news({ behind: 1, updating: true }));
    p.emit("library-changed", news({ behind: 0 }));
    await p.passTime(0);
    expect(p.names().filter((n) => n === "list_courses").length).toBe(lists);
  });

  it("a course removed or renamed takes its rows with it; the first course left is shown", async () => {
    let courses = ["Algebra", "Physics"];
    const sessions = { Algebra: [meta("Algebra", "A1")], Maths: [meta("Maths", "A1")], Physics: [meta("Physics", "P1")] };
    const p = make({ list_courses: () => courses, list_sessions: ({ course }) => sessions[course] ?? [] });
    await p.app.start();
    expect(lib(p)).toMatchObject({ course: "Algebra", sessions: [{ session_id: "A1" }] });

    courses = ["Maths", "Physics"];
    p.emit("library-changed", news({ listing: true }));
    await vi.waitFor(() => expect(lib(p).course).toBe("Maths"));
    expect(lib(p).sessions).toEqual([meta("Maths", "A1")]);

    courses = [];
    p.emit("library-changed", news({ listing: true }));
    await vi.waitFor(() => expect(lib(p).course).toBeNull());
    expect(lib(p).sessions).toEqual([]);
  });
});

describe("the open lecture follows the library", () => {
  it("another writer's marker shows in its events at the next news", async () => {
    const p = make();
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    expect(p.app.store.get().session.events).toEqual([]);
    p.events.push({ t: "marker", timestamp_ms: 1200, label: "📍", note: "from the other computer" });
    p.emit("library-changed", news({ behind: 1 }));
    await vi.waitFor(() => expect(p.app.store.get().session.events).toHaveLength(1));
    expect(p.app.store.get().session.events[0].note).toBe("from the other computer");
    expect(p.app.store.get().status.kind).not.toBe("error");
  });

  it("a log read again keeps each transcript line in the take it names", async () => {
    const p = make();
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    // An earlier take transcribed after a second take began: its line stands after that start.
    p.events.push(
      { t: "recording_start", timestamp_ms: 0 },
      { t: "recording_start", timestamp_ms: 0 },
      { t: "transcript", text: "first take's words", timestamp_ms: 500, take: 1, run: 1 },
    );
    p.emit("library-changed", news({ behind: 1 }));
    await vi.waitFor(() => expect(p.app.store.get().session.events).toHaveLength(3));
    expect(p.app.store.get().session.events.map((e) => e.t)).toEqual(["recording_start", "transcript", "recording_start"]);
  });

  it("a lecture deleted outside is closed with a word; one still listed stays open", async () => {
    let listed = [meta("Physics", "Physics_1", { name: "Waves" })];
    let gone = false;
    const p = make({
      list_sessions: ({ course }) => (course === "Physics" ? listed : []),
      open_session: () => meta("Physics", "Physics_1", { name: "Waves" }),
      read_events: () => {
        if (gone) throw "opening /home/u/Marrowby/Physics/Physics_1/events.jsonl: No such file or directory (os error 2)";
        return [];
      },
    });
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    // A log that cannot be read while the session is still listed closes nothing.
    gone = true;
    p.emit("library-changed", news({ behind: 1 }));
    await p.passTime(0);
    await new Promise((r) => setTimeout(r, 0));
    expect(p.app.store.get().session).not.toBeNull();

    // Gone: the program reads a missing log as empty.
    gone = false;
    listed = [];
    p.emit("library-changed", news({ listing: true, behind: 1 }));
    await vi.waitFor(() => expect(p.app.store.get().session).toBeNull());
    expect(p.app.store.get().screen).toBe("library");
    expect(p.app.store.get().status).toMatchObject({
      kind: "error",
      text: "“Waves” is no longer in the library folder (its folder was moved or deleted), so it was closed.",
    });
  });

  it("a take whose course folder was renamed keeps its lecture open, in the course it moved to", async () => {
    let current = `${ROOT}/Physics/Physics_1`;
    const p = make({
      list_courses: () => ["Physics"],
      current_session: () => current,
      list_sessions: ({ course }) => [meta(course, "Physics_1")],
    });
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    await p.app.actions.startRecording(true);
    expect(p.app.store.get().recording).toMatchObject({ dir: `${ROOT}/Physics/Physics_1` });

    current = `${ROOT}/Mechanics/Physics_1`;
    p.emit("library-changed", news({ listing: true }));
    await vi.waitFor(() => expect(p.app.store.get().session?.course).toBe("Mechanics"));
    expect(p.app.store.get().session).toMatchObject({ dir: `${ROOT}/Mechanics/Physics_1`, meta: { course: "Mechanics" } });
    expect(p.app.store.get().recording).toMatchObject({ dir: `${ROOT}/Mechanics/Physics_1`, course: "Mechanics" });
    expect(p.app.store.get().screen).toBe("session");
    expect(lib(p).course).toBe("Mechanics");
  });

  it("knows a moved folder only as the same session folder in another course of the same library", () => {
    const dir = `${ROOT}/Physics/P1`;
    const cases = [
      [`${ROOT}/Mechanics/P1`, { dir: `${ROOT}/Mechanics/P1`, course: "Mechanics" }],
      [dir, null],
      [null, null],
      [`${ROOT}/Physics/P2`, null],
      [`/elsewhere/Marrowby/Mechanics/P1`, null],
      [`${ROOT}/Mechanics/deeper/P1`, null],
    ];
    for (const [current, expected] of cases) expect(movedFolder(dir, current, "P1")).toEqual(expected);
  });
});
