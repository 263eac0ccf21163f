// @vitest-environment happy-dom
// What a student meets in the course of a term, against the stand-in program: a click on an event
// plays from it, a second lecture made within the second of the one before, the library following a
// session opened from elsewhere, notes written after a take, the jobs of a deleted lecture, counts
// written in the right number and the status line letting old news go.
import { afterEach, describe, expect, it, vi } from "vitest";
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { ROOT, fakeProgram, meta } from "./fake_program.js";
import { AppContext } from "../ui/hooks.js";
import { EventList, Transcript } from "../ui/Timeline.jsx";
import { Settings } from "../ui/Settings.jsx";
import { App } from "../ui/App.jsx";
import { Search } from "../ui/Search.jsx";
import { Transcription } from "../ui/Transcription.jsx";
import { Slides } from "../ui/Slides.jsx";
import { createStore } from "../store.js";
import { NEWS_MS, NEWS_WITH_ACTION_MS } from "../app.js";
import { INDEX, TRANSCRIPTION, jobLine } from "../jobs.js";
import { indexSummary } from "../search.js";
import { timeline } from "../events.js";

// The PDF viewer: a deck of three pages.
vi.mock("../pdfviewer.js", () => ({
  openPdf: async () => ({ numPages: 3, loadingTask: { destroy() {} } }),
  renderPage: async () => ({ items: [{ text: "Entropy", x: 0.1, y: 0.1, w: 0.3, h: 0.05 }], aspect: 0.75 }),
  stopDrawing: () => {},
}));

let root = null;
const make = fakeProgram;
afterEach(async () => {
  if (root) await act(async () => render(null, root));
  root?.remove();
  root = null;
});
async function draw(p, node) {
  root = document.createElement("div");
  document.body.append(root);
  await act(async () => render(h(AppContext.Provider, { value: { ...p.app, shell: { version: async () => "0.8.4", checkUpdate: async () => null } } }, node), root));
  return root;
}
const ticks = async (n = 5) => {
  for (let i = 0; i < n; i++) await Promise.resolve();
};

// A stand-in for the player the session screen makes: it plays once asked to, from where it stands.
function standInPlayer(readyState) {
  return {
    currentTime: 0,
    readyState,
    paused: true,
    played: [],
    async play() {
      this.paused = false;
      this.played.push(this.currentTime);
    },
    pause() {
      this.paused = true;
    },
  };
}

const withAudio = { audio_info: () => ({ exists: true, duration_ms: 60000, sample_rate: 48000, channels: 1 }) };
const deck = { id: "doc_0", title: "Week 1: thermodynamics of open systems", original_filename: "w1.pdf", pdf_filename: "w1.pdf", kind: "pdf", viewable: true, error: null };

describe("a click on an event or a transcript line", () => {
  it("turns to its slide and plays the recording from its time", async () => {
    const p = make({ ...withAudio, open_session: () => meta("Physics", "Physics_1", { documents: [deck] }) });
    p.events.push(
      { t: "recording_start", timestamp_ms: 0 },
      { t: "marker", timestamp_ms: 42000, marker: "❓ Question", note: "why open?", slide_page: 3 },
      { t: "transcript", timestamp_ms: 9000, end_ms: 12000, text: "an open system exchanges matter" },
    );
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    const player = standInPlayer(1);
    p.app.actions.setPlayer(player);
    const el = await draw(p, h(EventList, {}));
    const marker = [...el.querySelectorAll(".events li button")].find((b) => b.textContent.includes("Question"));
    await act(async () => marker.click());
    expect(p.app.store.get().session).toMatchObject({ documentId: "doc_0", page: 3 });
    expect(player).toMatchObject({ currentTime: 42, paused: false, played: [42] });

    // Playing already: a click moves the playing on, it does not pause it.
    await act(async () => render(h(AppContext.Provider, { value: { ...p.app, shell: {} } }, h(Transcript, { positions: createStore({ ms: 0 }) })), root));
    const line = [...el.querySelectorAll(".transcript li button")].find((b) => b.textContent.includes("open system"));
    await act(async () => line.click());
    expect(player).toMatchObject({ currentTime: 9, paused: false, played: [42] });
  });

  it("before the player has read the file's header, plays once it has; without audio or during a take only the time is kept", async () => {
    const p = make(withAudio);
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    const player = standInPlayer(0);
    p.app.actions.setPlayer(player);
    await p.app.actions.playFrom(30000);
    expect(p.app.store.get().session).toMatchObject({ pendingSeekMs: 30000, pendingPlay: true });
    expect(player.paused).toBe(true);
    // What the session screen's player does when the header is in.
    player.readyState = 1;
    await p.app.actions.playerReady(player, p.app.actions.playerKey());
    expect(player).toMatchObject({ paused: false, played: [30] });
    expect(p.app.store.get().session.pendingPlay).toBe(false);

    for (const [overrides, recording] of [
      [{}, false],
      [withAudio, true],
    ]) {
      const q = make(overrides);
      await q.app.start();
      await q.app.actions.openSession("Physics", "Physics_1");
      const idle = standInPlayer(1);
      q.app.actions.setPlayer(idle);
      if (recording) await q.app.actions.startRecording(true);
      await q.app.actions.playFrom(7000);
      expect(q.app.store.get().session).toMatchObject({ pendingSeekMs: 7000, pendingPlay: false });
      expect(idle.played).toEqual([]);
      await q.app.actions.stopRecording();
    }
  });
});

describe("switching a drawing tool on and off", () => {
  it("leaves the slide where it is: the tool's bar keeps its place above it while hidden", async () => {
    const p = make({ open_session: () => meta("Physics", "Physics_1", { documents: [deck] }) });
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    const el = await draw(p, h(Slides, {}));
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    const above = () => [...el.querySelector(".slides").children].map((c) => `${c.className}${c.hidden ? " (hidden)" : ""}`);
    const resting = above();
    expect(resting).toEqual(["doc-tabs", "slide-tools", "mode-bar (hidden)", "slide-frame"]);
    // Both tools' hints are laid out in the bar whatever is on, one of them unseen: the bar is as
    // large for either tool, so no choice of tool changes its height.
    const hints = () => [...el.querySelectorAll(".mode-bar .hint")].map((e) => `${e.textContent}${e.classList.contains("unseen") ? " (unseen)" : ""}`);
    expect(hints()).toEqual(["Drag over the slide to highlight (unseen)", "Click where the note goes"]);
    for (const [mode, words] of [
      ["highlight", "Drag over the slide to highlight"],
      ["note", "Click where the note goes"],
    ]) {
      await act(async () => p.app.actions.setMode(mode));
      expect(above()).toEqual(["doc-tabs", "slide-tools", "mode-bar", "slide-frame"]);
      expect(el.querySelector(".mode-bar .hint:not(.unseen)").textContent).toBe(words);
      expect(hints().map((t) => t.replace(" (unseen)", ""))).toEqual(["Drag over the slide to highlight", "Click where the note goes"]);
      await act(async () => p.app.actions.setMode(null));
      expect(above()).toEqual(resting);
    }
  });
});

describe("a second lecture of a course within the same second", () => {
  // The program's rule: the folder is named by the course and the second of the page's clock, and
  // a folder that is there already is refused with the file system's words.
  function secondsProgram(extra = {}) {
    const made = new Set();
    let p = null;
    p = make({
      create_session: ({ course }) => {
        const id = `${course}_${Math.floor(p.clock.t / 1000)}`;
        if (made.has(id)) throw "File exists (os error 17)";
        made.add(id);
        return meta(course, id);
      },
      list_courses: () => ["Physics"],
      ...extra,
    });
    return p;
  }

  it("is made in the next second, and opened", async () => {
    const p = secondsProgram();
    await p.app.start();
    p.clock.t = 1_000_400;
    const first = await p.app.actions.createSession("Physics", "", []);
    expect(first.session_id).toBe("Physics_1000");
    const second = p.app.actions.createSession("Physics", "", []);
    await ticks();
    expect(p.argsOf("create_session")).toHaveLength(2);
    // Nothing is sent again within the same second.
    await p.passTime(500);
    expect(p.argsOf("create_session")).toHaveLength(2);
    await p.passTime(200);
    const made = await second;
    expect(p.argsOf("create_session")).toHaveLength(3);
    expect(made.session_id).toBe("Physics_1001");
    expect(p.app.store.get()).toMatchObject({ screen: "session", session: { sessionId: "Physics_1001" } });
    expect(p.app.store.get().status).toMatchObject({ text: "Created “Lecture of 2025-03-04 09:05” in Physics", kind: "ok" });
  });

  it("a name that is taken in the next second as well is said in words after one more try", async () => {
    const p = make({
      create_session: () => {
        throw "File exists (os error 17)";
      },
    });
    await p.app.start();
    const made = p.app.actions.createSession("Physics", "", []);
    await ticks();
    await p.passTime(1100);
    expect(await made).toBeNull();
    expect(p.argsOf("create_session")).toHaveLength(2);
    expect(p.app.store.get().status).toMatchObject({ text: "Couldn't create the session: something of that name is there already", kind: "error" });
    expect(p.app.store.get().screen).toBe("library");
  });
});

describe("a session opened from a link or a search hit of another course", () => {
  const sessionsOf = ({ course }) => (course === "Chemistry" ? [meta("Chemistry", "Chemistry_1")] : course === "Biology" ? [meta("Biology", "Biology_1")] : [meta("Physics", "Physics_1")]);

  it("brings the library to its course, even one created since the list was read", async () => {
    let courses = ["Chemistry", "Physics"];
    const p = make({ list_courses: () => courses, list_sessions: sessionsOf });
    await p.app.start();
    await p.app.actions.pickCourse("Physics");
    const library = () => p.app.store.get().library;
    expect(library().course).toBe("Physics");

    p.emit("deep-link://new-url", ["marrowby://session/Chemistry/Chemistry_1"]);
    await new Promise((r) => setTimeout(r, 0));
    expect(p.app.store.get().session.sessionId).toBe("Chemistry_1");
    expect(library()).toMatchObject({ course: "Chemistry", sessionsState: "loaded" });
    expect(library().sessions.map((m) => m.session_id)).toEqual(["Chemistry_1"]);

    await p.app.actions.openHit({ source: "transcript", course: "Physics", session_id: "Physics_1", doc_id: null, page: null, timestamp_ms: 5000, text: "", score: 1 });
    expect(library()).toMatchObject({ course: "Physics" });
    expect(library().sessions.map((m) => m.session_id)).toEqual(["Physics_1"]);

    courses = ["Biology", "Chemistry", "Physics"];
    await p.app.actions.openLinks(["marrowby://session/Biology/Biology_1"]);
    expect(library()).toMatchObject({ course: "Biology", courses: ["Biology", "Chemistry", "Physics"] });
    expect(library().sessions.map((m) => m.session_id)).toEqual(["Biology_1"]);
  });
});

describe("notes written after a take", () => {
  it("go on the time line where the take ended, after its stop; a time asked for during the take is kept", async () => {
    // The recorder answers a stop with the take's length; its log line is written at that time.
    const p = make({ ...withAudio, stop_recording: () => ({ is_recording: false, is_paused: false, elapsed_ms: 13000, sample_rate: 48000, channels: 1 }) });
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    p.app.store.set((s) => ({ session: { ...s.session, documentId: "doc_0", page: 1 } }));
    await p.app.actions.startRecording(true);
    p.events.push({ t: "recording_start", timestamp_ms: 0 }, { t: "recording_stop", timestamp_ms: 13000 });
    await p.app.actions.stopRecording();
    expect(p.app.store.get().status.text).toBe("Recording stopped at 0:13");
    // The player made for the new audio has not read its header yet.
    p.app.actions.setPlayer(standInPlayer(0));
    expect(p.app.store.get().session.pendingSeekMs).toBe(13000);

    await p.app.actions.addAnnotation("text", { x: 0.2, y: 0.2, content: "ask about the second law" }, "#ffd84d");
    expect(p.events.find((e) => e.t === "slide_annotation").timestamp_ms).toBe(13000);
    expect(timeline(p.events).map((i) => `${i.time} ${i.label}`)).toEqual(["0 Recording started", "13000 Recording stopped", "13000 Note"]);

    // A click on an event during the next take is where the player goes afterwards.
    await p.app.actions.startRecording(false);
    await p.app.actions.seek(4000);
    await p.app.actions.stopRecording();
    expect(p.app.store.get().session.pendingSeekMs).toBe(4000);
  });
});

describe("deleting a lecture", () => {
  it("takes its finished transcription off the Transcription screen; other work stays", async () => {
    const p = make({ delete_session: () => null, start_transcription: () => null });
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    await p.app.actions.startTranscription();
    p.emit("whisper-transcribe-progress", { current_ms: 5000, done: true, total_ms: 5000 });
    p.app.ctx.setJobs((jobs) => ({ ...jobs, [INDEX]: { id: INDEX, kind: INDEX, state: "done", title: "Building the search index" } }));
    expect(p.app.store.get().jobs[TRANSCRIPTION].state).toBe("done");

    await p.app.actions.deleteSession(meta("Physics", "Physics_2"));
    expect(Object.keys(p.app.store.get().jobs).sort()).toEqual([INDEX, TRANSCRIPTION].sort());
    await p.app.actions.deleteSession(meta("Physics", "Physics_1"));
    expect(Object.keys(p.app.store.get().jobs)).toEqual([INDEX]);
  });
});

describe("counts", () => {
  it.each([
    ["Building the search index — finished (1 of 1 session)", () => jobLine({ title: "Building the search index", state: "done", unit: "sessions", done: 1, total: 1 })],
    ["Building the search index — 1 of 2 sessions — 50 %", () => jobLine({ title: "Building the search index", state: "running", unit: "sessions", done: 1, total: 2 })],
    ["Reading slides — finished (1 of 1 page)", () => jobLine({ title: "Reading slides", state: "done", unit: "pages", done: 1, total: 1 })],
    [
      "1 passage from 1 session · 1 transcript, 0 slide, 0 highlight and note",
      () => indexSummary({ built: true, total_chunks: 1, sessions_indexed: 1, transcript_chunks: 1, slide_chunks: 0, annotation_chunks: 0, last_built_at: "" }),
    ],
    [
      "2 passages from 0 sessions · 2 transcript, 0 slide, 0 highlight and note",
      () => indexSummary({ built: true, total_chunks: 2, sessions_indexed: 0, transcript_chunks: 2, slide_chunks: 0, annotation_chunks: 0, last_built_at: "" }),
    ],
  ])("%s", (expected, shown) => expect(shown()).toBe(expected));

  it("the slide-text backfill's report says one session and one deck", async () => {
    const p = make({ backfill_slide_text: () => ({ sessions_scanned: 1, docs_scanned: 1, sidecars_created: 1, sidecars_existing: 0, failures: [] }) });
    await p.app.start();
    const el = await draw(p, h(Settings, {}));
    await act(async () => p.app.actions.backfillSlideText());
    expect(el.textContent).toContain("1 session looked at: 0 of 0 decks have the text of every page (1 read from their text layer).");
  });
});

describe("the status line", () => {
  it("lets news go after a while, keeps an offer to undo longer, and errors and work in progress until replaced", async () => {
    const p = make();
    await p.app.start();
    const line = () => p.app.store.get().status;
    for (const [kind, action, lasts] of [
      ["ok", null, NEWS_MS],
      ["info", null, NEWS_MS],
      ["ok", { label: "Undo", run: () => {} }, NEWS_WITH_ACTION_MS],
      ["warn", null, NEWS_WITH_ACTION_MS],
      ["error", null, Infinity],
      ["busy", null, Infinity],
    ]) {
      p.app.actions.report(`Recording stopped at 0:13 (${kind})`, kind, action);
      await p.passTime(NEWS_MS - 1);
      expect(line().text).toBe(`Recording stopped at 0:13 (${kind})`);
      await p.passTime(NEWS_WITH_ACTION_MS - NEWS_MS);
      expect(line().text).toBe(lasts <= NEWS_MS ? "" : `Recording stopped at 0:13 (${kind})`);
      await p.passTime(1);
      expect(line().text).toBe(lasts === Infinity ? `Recording stopped at 0:13 (${kind})` : "");
    }
    // A word said meanwhile has its own time: the earlier one's end takes nothing away.
    p.app.actions.report("Marker at 0:04", "ok");
    await p.passTime(NEWS_MS - 1000);
    p.app.actions.report("Marker at 0:09", "ok");
    await p.passTime(1000);
    expect(line().text).toBe("Marker at 0:09");
    p.app.ctx.fail("save to the session's log", "No space left on device (os error 28)");
    await p.passTime(NEWS_WITH_ACTION_MS);
    expect(line().text).toBe("Couldn't save to the session's log: the disk is full");
  });
});

describe("the library column", () => {
  const course = Array.from({ length: 30 }, (_, i) => meta("Physics", `Physics_${String(i + 1).padStart(2, "0")}`));
  it("brings the lecture opened from a link or a search hit into sight, each time, and leaves it be otherwise", async () => {
    const p = make({ list_courses: () => ["Chemistry", "Physics"], list_sessions: ({ course: c }) => (c === "Physics" ? [...course] : [meta("Chemistry", "Chemistry_1")]), delete_session: () => null });
    const seen = [];
    const scroll = vi.spyOn(Element.prototype, "scrollIntoView").mockImplementation(function () {
      seen.push(this.dataset.sessionId ?? this.dataset.course);
    });
    try {
      await p.app.start();
      await p.app.actions.pickCourse("Chemistry");
      await draw(p, h(App, { app: p.app, shell: {} }));
      await act(async () => p.app.actions.openLinks(["marrowby://session/Physics/Physics_25"]));
      await act(async () => new Promise((r) => setTimeout(r, 150)));
      // Brought into sight, and kept there while the rows' details are read.
      expect(new Set(seen)).toEqual(new Set(["Physics", "Physics_25"]));
      let before = seen.length;
      p.app.store.set((st) => ({ library: { ...st.library, details: { ...st.library.details, Physics_01: { durationMs: 1 } } } }));
      await act(async () => new Promise((r) => setTimeout(r, 0)));
      expect(seen.slice(before)).toEqual(["Physics_25"]);
      // The list read again as the library changes: still in sight.
      before = seen.length;
      await act(async () => p.app.actions.loadSessions("Physics"));
      await act(async () => new Promise((r) => setTimeout(r, 150)));
      expect(seen.slice(before)).toContain("Physics_25");
      // Scrolled by the student: left where it is, the list read again or its rows redrawn.
      document.getElementById("sessions").dispatchEvent(new Event("wheel"));
      before = seen.length;
      p.app.store.set((st) => ({ library: { ...st.library, details: { ...st.library.details, Physics_02: { durationMs: 1 } } } }));
      await act(async () => p.app.actions.deleteSession(meta("Physics", "Physics_03")));
      await act(async () => new Promise((r) => setTimeout(r, 150)));
      expect(seen.length).toBe(before);
      // A search hit of the lecture that is open brings it into sight again.
      await act(async () => p.app.actions.openHit({ source: "slide", course: "Physics", session_id: "Physics_25", doc_id: null, page: null, timestamp_ms: null, text: "", score: 1 }));
      expect(seen.slice(before)).toEqual(["Physics", "Physics_25"]);
      // Scrolled by its scroll bar or by a script (no wheel, no key): left where it was put.
      document.getElementById("sessions").scrollTop = 120;
      before = seen.length;
      p.app.store.set((st) => ({ library: { ...st.library, details: { ...st.library.details, Physics_04: { durationMs: 1 } } } }));
      await act(async () => p.app.actions.loadSessions("Physics"));
      await act(async () => new Promise((r) => setTimeout(r, 150)));
      expect(seen.length).toBe(before);
    } finally {
      scroll.mockRestore();
    }
  });

  it("a course chosen in the list drops the course typed before it, not what is typed right after it", async () => {
    const p = make({ list_courses: () => ["Chemistry", "Physics"] });
    await p.app.start();
    const el = await draw(p, h(App, { app: p.app, shell: {} }));
    const input = el.querySelector("#course-input");
    const typeInto = (text) => {
      input.value = text;
      input.dispatchEvent(new Event("input", { bubbles: true }));
    };
    await act(async () => typeInto("Botany"));
    expect(input.value).toBe("Botany");
    // The choice drawn, then a key at once, before the page has painted.
    p.app.actions.pickCourse("Chemistry");
    await ticks(20);
    expect(input.value).toBe("");
    typeInto("A");
    await act(async () => new Promise((r) => setTimeout(r, 150)));
    expect(input.value).toBe("A");
  });

  it("counts a lecture's documents in its row as soon as slides are added", async () => {
    const doc = { id: "doc_0", title: "Week 1", original_filename: "w1.pdf", pdf_filename: "w1.pdf", kind: "pdf", viewable: true, error: null };
    const p = make({ add_documents: () => meta("Physics", "Physics_1", { documents: [doc] }) });
    await p.app.start();
    const el = await draw(p, h(App, { app: p.app, shell: {} }));
    await act(async () => p.app.actions.openSession("Physics", "Physics_1"));
    const row = () => el.querySelector('#sessions li[data-session-id="Physics_1"] .details').textContent;
    await act(async () => new Promise((r) => setTimeout(r, 150)));
    expect(row()).not.toContain("document");
    p.answerDialog(["/home/u/w1.pdf"]);
    await act(async () => p.app.actions.addDocuments());
    expect(row()).toContain("· 1 document");
  });
});

describe("words", () => {
  it("a model on this computer is listed by its file's size, one to download by the catalogue's", async () => {
    const row = (name, size_mb, downloaded) => ({ name, url: `https://x/${name}`, size_mb, description: name, downloaded });
    const p = make({ list_whisper_models: () => [row("ggml-tiny.en.bin", 75, true), row("ggml-base.en.bin", 142, false)], get_transcription_settings: () => ({ provider: "whisper" }) });
    p.files.set(`${ROOT}/.models/ggml-tiny.en.bin`, { bytes: 7_900_000 });
    await p.app.start();
    const el = await draw(p, h(Transcription, {}));
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    const sizes = [...el.querySelectorAll("table.models tbody tr")].map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent]);
    expect(sizes).toEqual([
      ["ggml-tiny.en.bin", "7.9 MB"],
      ["ggml-base.en.bin", "142 MB"],
    ]);
  });

  it("a model put in the models folder by hand is listed by its file, with the one Transcribe uses", async () => {
    const p = make({
      list_whisper_models: () => [
        { name: "ggml-base.en.bin", url: "https://x/ggml-base.en.bin", size_mb: 142, description: "base.en", downloaded: false, in_use: false },
        { name: "ggml-large-v3.bin", url: null, size_mb: 3, description: "put in the models folder by hand", downloaded: true, in_use: true, catalogue: false },
      ],
      get_transcription_settings: () => ({ provider: "whisper" }),
    });
    p.files.set(`${ROOT}/.models/ggml-large-v3.bin`, { bytes: 3_100_000 });
    await p.app.start();
    const el = await draw(p, h(Transcription, {}));
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    const rows = [...el.querySelectorAll("table.models tbody tr")].map((tr) => [...tr.cells].map((c) => c.textContent));
    expect(rows).toEqual([
      ["ggml-base.en.bin", "142 MB", "base.en", "Download"],
      ["ggml-large-v3.bin", "3.1 MB", "put in the models folder by hand · used by Transcribe", "Put here by hand"],
    ]);
  });

  it.each([
    ["📍", "“📍” holds no letters or digits", "Search finds whole words"],
    ["entr", "Search finds whole words", "holds no letters or digits"],
  ])("a search for %s that finds nothing says how it searched", async (query, said, unsaid) => {
    const p = make({ search_hybrid: () => [], search_index_status: () => ({ built: true, total_chunks: 1, sessions_indexed: 1, transcript_chunks: 1, slide_chunks: 0, annotation_chunks: 0, last_built_at: "" }) });
    await p.app.start();
    const el = await draw(p, h(Search, {}));
    await act(async () => p.app.actions.setSearch({ query }));
    await act(async () => p.app.actions.runSearch());
    const nothing = el.querySelector(".nothing").textContent;
    expect(nothing).toContain(said);
    expect(nothing).not.toContain(unsaid);
  });

  it("the open lecture transcribed and then deleted: said deleted, gone from the list, and the Transcription screen does not say none has run", async () => {
    let listed = [meta("Physics", "Physics_1")];
    const p = make({ delete_session: () => void (listed = []), start_transcription: () => null, list_sessions: () => listed });
    await p.app.start();
    const el = await draw(p, h(App, { app: p.app, shell: {} }));
    await act(async () => p.app.actions.go("transcription"));
    expect(el.textContent).toContain("No transcription has run since the window opened.");
    // The lecture's screen open with its transcript while it is deleted.
    await act(async () => p.app.actions.openSession("Physics", "Physics_1"));
    await act(async () => p.app.actions.startTranscription());
    await act(async () => p.emit("whisper-transcribe-progress", { current_ms: 5000, done: true, total_ms: 5000 }));
    expect(el.querySelector(".transcript, .panel-empty")).not.toBeNull();
    await act(async () => p.app.actions.deleteSession(meta("Physics", "Physics_1")));
    expect(p.app.store.get().status.text).toBe("Deleted “Lecture of 2025-03-04 09:05”");
    expect(el.querySelector("#sessions li")).toBeNull();
    await act(async () => p.app.actions.go("transcription"));
    expect(el.textContent).not.toContain("No transcription has run since the window opened.");
    expect(el.textContent).toContain("No transcription is running. The session last transcribed has been deleted.");
  });

  it("a transcription's end read back while its lecture is deleted leaves the deletion said", async () => {
    let listed = [meta("Physics", "Physics_1")];
    let reading = null;
    const p = make({
      delete_session: () => void (listed = []),
      start_transcription: () => null,
      list_sessions: () => listed,
      read_events: () => (reading ? reading.promise : []),
    });
    await p.app.start();
    await draw(p, h(App, { app: p.app, shell: {} }));
    await act(async () => p.app.actions.openSession("Physics", "Physics_1"));
    await act(async () => p.app.actions.startTranscription());
    // The end's read of the log is still on its way when the lecture is deleted.
    let fail;
    reading = { promise: new Promise((_, reject) => (fail = reject)) };
    await act(async () => p.emit("whisper-transcribe-progress", { current_ms: 5000, done: true, total_ms: 5000 }));
    await act(async () => p.app.actions.deleteSession(meta("Physics", "Physics_1")));
    expect(p.app.store.get().status.text).toBe("Deleted “Lecture of 2025-03-04 09:05”");
    await act(async () => fail(new Error("no active session")));
    expect(p.app.store.get().status.text).toBe("Deleted “Lecture of 2025-03-04 09:05”");
  });
});
