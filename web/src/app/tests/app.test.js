// The page's state against a stand-in for the program: commands answer from a table, events are
// sent by the test, library files come from a map.
import { afterEach, describe, expect, it, vi } from "vitest";
import { ROOT, fakeProgram, idle, meta } from "./fake_program.js";
import { sessionLink } from "../links.js";
import { TRANSCRIPTION, jobLine } from "../jobs.js";
import { foldAnnotations } from "../events.js";
import { hitWhere } from "../search.js";

let open = [];
const make = (o) => {
  const p = fakeProgram(o);
  open.push(p);
  return p;
};
afterEach(async () => {
  // A take left running would keep its position poll going.
  for (const p of open) if (p.app.store.get().recording) await p.app.actions.stopRecording();
  open = [];
});

describe("start-up and the library", () => {
  it("listens for progress, then lists the courses and the sessions of the first with their details", async () => {
    const p = make();
    p.files.set(`${ROOT}/Physics/Physics_1/audio.wav`, { durationMs: 90000 });
    p.files.set(`${ROOT}/Physics/Physics_1/events.jsonl`, '{"t":"transcript","timestamp_ms":1,"text":"hi"}\n');
    await p.app.start();
    await new Promise((r) => setTimeout(r, 0));
    const lib = p.app.store.get().library;
    expect(lib).toMatchObject({ courses: ["Physics"], coursesState: "loaded", course: "Physics", sessionsState: "loaded" });
    expect(lib.sessions.map((s) => s.session_id)).toEqual(["Physics_1"]);
    expect(lib.details.Physics_1).toMatchObject({ durationMs: 90000, transcribed: true });
    expect(p.argsOf("list_sessions")).toEqual([{ course: "Physics" }]);
  });

  it("a failing listing is shown in words and the list is marked as failed", async () => {
    const p = make({
      list_courses: () => {
        throw "no home directory";
      },
    });
    await p.app.start();
    expect(p.app.store.get().library.coursesState).toBe("error");
    expect(p.app.store.get().status).toMatchObject({ text: "Couldn't list the courses: no home directory", kind: "error" });
  });

  it("creating sends a name only when one is given, opens the new session and says so", async () => {
    const p = make();
    await p.app.start();
    p.answerDialog(["/tmp/a.pdf", "/tmp/b.pptx"]);
    const paths = await p.app.actions.pickDocuments();
    const m = await p.app.actions.createSession("  Chemistry ", "  ", paths);
    expect(p.argsOf("create_session")).toEqual([{ course: "Chemistry", documentPaths: ["/tmp/a.pdf", "/tmp/b.pptx"] }]);
    expect(m.session_id).toBe("Chemistry_2");
    const s = p.app.store.get();
    expect(s.status.text).toBe("Created “Lecture of 2025-03-04 09:05” in Chemistry");
    expect(s.screen).toBe("session");
    expect(s.session).toMatchObject({ course: "Chemistry", sessionId: "Chemistry_2", dir: `${ROOT}/Chemistry/Chemistry_2` });
    await p.app.actions.createSession("Chemistry", "Week 2", []);
    expect(p.argsOf("create_session")[1]).toEqual({ course: "Chemistry", documentPaths: [], name: "Week 2" });
  });

  it("a refused creation leaves the screen as it was and shows the reason", async () => {
    const p = make({
      create_session: () => {
        throw "course contains invalid character '/'";
      },
    });
    await p.app.start();
    expect(await p.app.actions.createSession("a/b", "", [])).toBeNull();
    expect(p.app.store.get().screen).toBe("library");
    expect(p.app.store.get().status.text).toBe("Couldn't create the session: course contains invalid character '/'");
    expect(await p.app.actions.createSession("   ", "", [])).toBeNull();
    expect(p.argsOf("create_session")).toHaveLength(1);
  });

  it("deleting the open session closes it; renaming rewrites only its name", async () => {
    const p = make({ delete_session: () => null });
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    const path = `${ROOT}/Physics/Physics_1/session.json`;
    p.files.set(path, JSON.stringify(meta("Physics", "Physics_1", { name: "old" }), null, 2));
    expect(await p.app.actions.renameSession(meta("Physics", "Physics_1"), " Waves\t")).toBe(true);
    expect(JSON.parse(p.written[0][1]).name).toBe("Waves");
    expect(p.app.store.get().session.meta.name).toBe("Waves");
    await p.app.actions.deleteSession(meta("Physics", "Physics_1"));
    expect(p.argsOf("delete_session")).toEqual([{ course: "Physics", sessionId: "Physics_1" }]);
    expect(p.app.store.get().session).toBeNull();
    expect(p.app.store.get().screen).toBe("library");
  });
});

describe("recording and what the page logs", () => {
  it("asks before recording over existing audio; a new take is sent as fresh", async () => {
    const p = make({ audio_info: () => ({ exists: true, duration_ms: 4000, sample_rate: 48000, channels: 1 }) });
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    await p.app.actions.record();
    expect(p.app.store.get().session.askTake).toBe(true);
    expect(p.argsOf("start_recording")).toEqual([]);
    await p.app.actions.startRecording(true);
    expect(p.argsOf("start_recording")).toEqual([{ fresh: true }]);
    expect(p.app.store.get().recording).toMatchObject({ dir: `${ROOT}/Physics/Physics_1`, state: { is_recording: true } });
    await p.app.actions.stopRecording();
    expect(p.app.store.get().recording).toBeNull();
    expect(p.app.store.get().status.text).toBe("Recording stopped at 0:00");
  });

  it("slide changes, markers and notes during a take are logged at the recorder's position, never at the page's estimate", async () => {
    const p = make();
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    await p.app.actions.showPage("doc_0", 2);
    expect(p.events).toEqual([]);
    await p.app.actions.startRecording(false);
    // The page's clock runs ahead of the audio (a busy machine): its estimate is 5250 ms, the
    // recorder is at 4600 ms when the key reaches it.
    p.clock.t += 1250;
    p.takeAt(4600);
    await p.app.actions.showPage("doc_0", 3);
    expect(p.events).toEqual([{ t: "slide_change", timestamp_ms: 4600, slide_page: 3, document_id: "doc_0" }]);
    expect(p.app.store.get().session.events.at(-1).timestamp_ms).toBe(4600);
    await p.app.actions.showPage("doc_0", 3);
    expect(p.events).toHaveLength(1);
    // Shift+M: a marker of this moment.
    p.takeAt(4700);
    expect(await p.app.actions.addMarker("📍", "")).toBe(true);
    expect(p.events[1]).toMatchObject({ t: "marker", timestamp_ms: 4700 });
    expect(p.app.store.get().status.text).toBe("Marker at 0:04");
    // M takes the recorder's position read after the key; the label and note typed afterwards do
    // not move it.
    p.takeAt(4800);
    await p.app.actions.beginMarker();
    expect(p.app.store.get().session.markerDraft.time).toBe(4800);
    p.clock.t += 9000;
    p.takeAt(13800);
    await p.app.actions.addMarker("❓ Question", "ask", p.app.store.get().session.markerDraft.time);
    expect(p.events[2]).toEqual({ t: "marker", timestamp_ms: 4800, marker: "❓ Question", note: "ask", slide_page: 3, document_id: "doc_0" });
    // Paused, the position stands still (the stand-in's pause reports 15.3 s).
    await p.app.actions.pauseRecording();
    p.clock.t += 3000;
    await p.app.actions.addAnnotation("text", { x: 0.5, y: 0.5, content: "later" }, "#ffd84d");
    expect(p.events[3]).toMatchObject({ t: "slide_annotation", timestamp_ms: 15300 });
    // All but the dialog's marker asked the program for its stamp.
    expect(p.argsOf("append_event").map((a) => !!a.atTakePosition)).toEqual([true, true, false, true]);
  });

  it("a marker saved before the position read after M has come waits for it", async () => {
    const held = [];
    const p = make({ current_time_ms: () => new Promise((r) => held.push(r)) });
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    await p.app.actions.startRecording(false);
    p.clock.t += 700;
    const begun = p.app.actions.beginMarker();
    const draft = p.app.store.get().session.markerDraft;
    const saved = p.app.actions.addMarker("⭐ Important", "", draft.time);
    await Promise.resolve();
    expect(p.events).toEqual([]);
    held.at(-1)(4300);
    await begun;
    expect(await saved).toBe(true);
    expect(p.events).toEqual([{ t: "marker", timestamp_ms: 4300, marker: "⭐ Important", note: "" }]);
    expect(p.app.store.get().session.markerDraft).toBeNull();
  });

  it("a failed append is reported and the event is not shown as saved", async () => {
    const p = make({
      append_event: () => {
        throw "opening /home/u/Marrowby/Physics/Physics_1/events.jsonl";
      },
    });
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    expect(await p.app.actions.addMarker("📍", "")).toBe(false);
    expect(p.app.store.get().session.events).toEqual([]);
    expect(p.app.store.get().status.text).toBe("Couldn't save to the session's log: opening /home/u/Marrowby/Physics/Physics_1/events.jsonl");
  });

  it("a highlight and its edits are appended as annotation lines", async () => {
    const p = make();
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    p.app.store.set((s) => ({ session: { ...s.session, documentId: "doc_0", page: 2 } }));
    const id = await p.app.actions.addAnnotation("highlight", { x: 0.1, y: 0.1, w: 0.2, h: 0.1, content: "Newton" }, "#ffd84d");
    await p.app.actions.updateAnnotation(id, { color: "#79c0ff" });
    await p.app.actions.deleteAnnotation(id);
    expect(p.events.map((e) => [e.t, e.annotation_id])).toEqual([
      ["slide_annotation", id],
      ["slide_annotation_update", id],
      ["slide_annotation_delete", id],
    ]);
    expect(p.events[0]).toMatchObject({ kind: "highlight", document_id: "doc_0", slide_page: 2, geometry: { content: "Newton" }, style: { color: "#ffd84d" } });
    expect(p.events[1]).toEqual({ t: "slide_annotation_update", timestamp_ms: 0, annotation_id: id, style: { color: "#79c0ff" } });
  });

  it("an audio import runs as a job and reports what was kept", async () => {
    const p = make({ import_audio: () => ({ duration_ms: 65000, sample_rate: 44100, archived_previous: "audio_20250304_091500.wav" }) });
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    p.answerDialog("/music/lecture.mp3");
    await p.app.actions.importAudio();
    expect(p.argsOf("import_audio")).toEqual([{ sourcePath: "/music/lecture.mp3" }]);
    expect(p.app.store.get().jobs.import.state).toBe("done");
    expect(p.app.store.get().status.text).toBe("Imported lecture.mp3: 1 min 05 s at 44100 Hz; the earlier audio was kept as audio_20250304_091500.wav");
  });
});

describe("the library follows the open session", () => {
  it("a stopped take, an import and a finished transcription show in the session's entry", async () => {
    const p = make({
      import_audio: () => ({ duration_ms: 65000, sample_rate: 44100, archived_previous: null }),
      start_transcription: () => null,
    });
    const dir = `${ROOT}/Physics/Physics_1`;
    await p.app.start();
    await new Promise((r) => setTimeout(r, 0));
    const detail = () => p.app.store.get().library.details.Physics_1;
    expect(detail()).toMatchObject({ durationMs: null, transcribed: false });
    await p.app.actions.openSession("Physics", "Physics_1");
    await p.app.actions.startRecording(true);
    p.files.set(`${dir}/audio.wav`, { durationMs: 5000 });
    await p.app.actions.stopRecording();
    expect(detail()).toMatchObject({ durationMs: 5000, hasAudio: true });

    p.files.set(`${dir}/audio.wav`, { durationMs: 65000 });
    p.answerDialog("/music/lecture.mp3");
    await p.app.actions.importAudio();
    expect(detail().durationMs).toBe(65000);

    await p.app.actions.startTranscription();
    p.files.set(`${dir}/events.jsonl`, '{"t":"transcript","timestamp_ms":0,"text":"hello"}\n');
    p.emit("whisper-transcribe-progress", { current_ms: 65000, done: true, total_ms: 65000 });
    await new Promise((r) => setTimeout(r, 0));
    expect(detail()).toMatchObject({ transcribed: true });
  });
});

describe("transcription", () => {
  it("starts with the stored provider, follows its events and reloads the transcript at the end", async () => {
    // The program still holds the job for two questions after its last piece.
    let held = 0;
    const p = make({ get_transcription_settings: () => ({ provider: "whisper" }), start_transcription: () => null, transcription_state: () => (held-- > 0 ? "whisper" : null) });
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    await p.app.actions.startTranscription();
    expect(p.argsOf("start_transcription")).toEqual([{ backend: "whisper" }]);
    p.emit("whisper-transcribe-progress", { current_ms: 30000, done: false, total_ms: 60000 });
    expect(p.app.store.get().jobs[TRANSCRIPTION]).toMatchObject({ state: "running", done: 30000, total: 60000 });
    p.events.push({ t: "transcript", timestamp_ms: 0, end_ms: 900, text: "hello", source: "whisper" });
    const reads = p.argsOf("read_events").length;
    held = 2;
    p.emit("whisper-transcribe-progress", { current_ms: 60000, done: true, total_ms: 60000 });
    await new Promise((r) => setTimeout(r, 0));
    expect(p.app.store.get().status.text).not.toContain("finished");
    await vi.waitFor(() => expect(held).toBe(-1));
    await new Promise((r) => setTimeout(r, 0));
    expect(p.argsOf("read_events").length).toBe(reads + 1);
    expect(p.app.store.get().session.events).toHaveLength(1);
    expect(p.app.store.get().status.text).toBe("Transcription of Lecture of 2025-03-04 09:05 finished");
  });

  it("the hosted service gets the sign-in token and the service address; a missing model points to the models", async () => {
    const p = make({
      get_transcription_settings: () => ({ provider: "deepgram" }),
      start_transcription: ({ backend }) => {
        if (backend === "whisper") throw "No Whisper model found. Open Models… and download one (ggml-base.en.bin recommended).";
        return null;
      },
    });
    p.app.ctx.signin = { token: async () => "tok-1" };
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    await p.app.actions.startTranscription();
    expect(p.argsOf("start_transcription")).toEqual([{ backend: "deepgram", clerkToken: "tok-1", proxyUrl: "https://svc.test" }]);
    await p.app.actions.stopTranscription();
    p.app.store.set((s) => ({ transcription: { ...s.transcription, provider: "whisper" } }));
    await p.app.actions.startTranscription();
    const status = p.app.store.get().status;
    expect(status.text).toMatch(/^Couldn't start the transcription: No Whisper model found/);
    status.action.run();
    expect(p.app.store.get().screen).toBe("transcription");
  });

  it("answers a token request with a fresh token, or a blank one when nobody is signed in", async () => {
    const p = make({ clerk_token_response: () => null });
    await p.app.start();
    await p.app.actions.answerTokenRequest(7);
    p.app.ctx.signin = { token: async () => "fresh" };
    await p.app.actions.answerTokenRequest(8);
    expect(p.argsOf("clerk_token_response")).toEqual([
      { nonce: 7, token: "" },
      { nonce: 8, token: "fresh" },
    ]);
  });

  it("a failure event is shown in words", async () => {
    const p = make();
    await p.app.start();
    p.emit("whisper-transcribe-error", { message: "audio.wav not found in session — record something first" });
    expect(p.app.store.get().status).toMatchObject({ kind: "error", text: "Transcription failed: audio.wav not found in session — record something first" });
    expect(p.app.store.get().jobs[TRANSCRIPTION].state).toBe("failed");
  });
});

describe("search", () => {
  it("shows the program's answer when search is not there, and sends nothing without a source", async () => {
    const p = make({
      search_hybrid: () => {
        throw "command `search_hybrid` is not available in this build yet";
      },
    });
    await p.app.start();
    p.app.actions.setSearch({ query: "chain rule", course: "Physics", sources: ["slide"] });
    await p.app.actions.runSearch();
    expect(p.argsOf("search_hybrid")).toEqual([{ query: "chain rule", course: "Physics", include: ["slide"], topK: 50 }]);
    expect(p.app.store.get().search).toMatchObject({
      state: "error",
      error: "Couldn't search the library: command `search_hybrid` is not available in this build yet",
    });
    await p.app.actions.loadIndexStatus();
    expect(p.app.store.get().search.statusError).toBe(
      "Couldn't read the state of the search index: unknown command `search_index_status`",
    );
    p.app.actions.setSearch({ sources: [] });
    await p.app.actions.runSearch();
    expect(p.argsOf("search_hybrid")).toHaveLength(1);
    expect(p.app.store.get().search.error).toBe("Tick at least one kind of passage to search.");
  });

  it("shows the answer of the last search asked, whichever answers first", async () => {
    const held = [];
    const hit = (text) => ({ source: "transcript", course: "Physics", session_id: "Physics_1", doc_id: null, page: null, timestamp_ms: 1000, text, score: 1 });
    const p = make({ search_hybrid: (args) => new Promise((resolve) => held.push(() => resolve([hit(args.query)]))) });
    await p.app.start();
    p.app.actions.setSearch({ query: "first" });
    const first = p.app.actions.runSearch();
    p.app.actions.setSearch({ query: "second" });
    const second = p.app.actions.runSearch();
    await vi.waitFor(() => expect(held).toHaveLength(2));
    held[1]();
    await second;
    held[0]();
    await first;
    expect(p.app.store.get().search).toMatchObject({ state: "loaded", lastQuery: "second" });
    expect(p.app.store.get().search.hits.map((h) => h.text)).toEqual(["second"]);
  });

  it("a hit opens its session at the slide", async () => {
    const p = make();
    await p.app.start();
    await p.app.actions.openHit({ source: "slide", course: "Physics", session_id: "Physics_1", doc_id: "doc_0", page: 4, timestamp_ms: null, text: "", score: 1 });
    expect(p.argsOf("open_session")).toEqual([{ course: "Physics", sessionId: "Physics_1" }]);
    expect(p.app.store.get().session).toMatchObject({ sessionId: "Physics_1", page: 4 });
    expect(p.app.store.get().screen).toBe("session");
  });
});

describe("the kinds of passage searched", () => {
  it("are all five until the student chooses, and the choice is kept for the next launch", async () => {
    const first = make();
    await first.app.start();
    first.app.actions.setSearch({ query: "entropy" });
    await first.app.actions.runSearch();
    expect(first.argsOf("search_hybrid")).toEqual([{ query: "entropy", topK: 50 }]);
    first.app.actions.setSearch({ sources: ["transcript", "marker"] });
    await first.app.actions.runSearch();
    expect(first.argsOf("search_hybrid")[1]).toEqual({ query: "entropy", include: ["transcript", "marker"], topK: 50 });

    // The next launch, with what the page kept.
    const kept = { getItem: (k) => first.storage.get(k) ?? null, setItem: (k, v) => first.storage.set(k, v) };
    const again = make({ storage: kept });
    await again.app.start();
    expect(again.app.store.get().search.sources).toEqual(["transcript", "marker"]);
    again.app.actions.setSearch({ sources: [] });
    const third = make({ storage: kept });
    expect(third.app.store.get().search.sources).toEqual([]);

    // What cannot be read as a list of kinds is no choice; unknown kinds are dropped.
    for (const [stored, sources] of [
      ["not json", ["transcript", "slide", "highlight", "note", "marker"]],
      ['{"a":1}', ["transcript", "slide", "highlight", "note", "marker"]],
      ['["marker","Slide","slide"]', ["slide", "marker"]],
    ]) {
      const p = make({ storage: { getItem: () => stored, setItem: () => {} } });
      expect(p.app.store.get().search.sources).toEqual(sources);
    }
    // A store that refuses to keep it: the choice holds for this run.
    const refusing = make({ storage: { getItem: () => null, setItem: () => { throw new Error("quota"); } } });
    refusing.app.actions.setSearch({ sources: ["note"] });
    expect(refusing.app.store.get().search.sources).toEqual(["note"]);
  });
});

describe("search hits", () => {
  const hit = (course, id) => ({ source: "transcript", course, session_id: id, doc_id: null, page: null, timestamp_ms: 4000, text: "entropy", score: 1 });
  it("of sessions no longer in the library are left out; a course that cannot be listed keeps its own", async () => {
    const p = make({
      list_courses: () => ["Physics", "Chemistry"],
      search_hybrid: () => [hit("Physics", "Physics_1"), hit("Physics", "Physics_deleted"), hit("Chemistry", "Chemistry_1")],
      list_sessions: ({ course }) => {
        if (course === "Chemistry") throw "Permission denied (os error 13)";
        return [meta("Physics", "Physics_1")];
      },
    });
    await p.app.start();
    p.app.actions.setSearch({ query: "entropy" });
    await p.app.actions.runSearch();
    expect(p.app.store.get().search.hits.map((h) => h.session_id)).toEqual(["Physics_1", "Chemistry_1"]);
  });
});

describe("search as typed", () => {
  // A stand-in search that parses as the program's query parser does for these texts.
  const parser = (query) => {
    if (/["()]|\bAND$|^\w+:|\d+:\d+/.test(query)) throw `parse query: Syntax Error: ${query}`;
    return query.includes("entropy") ? [{ source: "transcript", course: "Physics", session_id: "Physics_1", doc_id: null, page: null, timestamp_ms: 4000, text: "entropy, what is it", score: 1 }] : [];
  };

  it.each([
    ["O(n log n)", "o n log n"],
    ["Entropy: what is it", "entropy what is it"],
    ["10:30", "10 30"],
    ['"entropy and heat', "entropy and heat"],
    ["entropy AND", "entropy and"],
  ])("%s that does not parse is searched as its words", async (query, words) => {
    const p = make({ search_hybrid: ({ query: q }) => parser(q) });
    await p.app.start();
    p.app.actions.setSearch({ query });
    await p.app.actions.runSearch();
    expect(p.argsOf("search_hybrid").map((a) => a.query)).toEqual([query, words]);
    expect(p.app.store.get().search).toMatchObject({ state: "loaded", asWords: words, error: "" });
  });

  it("a query that parses is sent as it is; hits name the lecture, not its folder", async () => {
    const p = make({
      search_hybrid: ({ query: q }) => parser(q),
      list_sessions: () => [meta("Physics", "Physics_1", { name: "Heat and work" })],
    });
    await p.app.start();
    p.app.actions.setSearch({ query: "entropy -heat" });
    await p.app.actions.runSearch();
    expect(p.argsOf("search_hybrid")).toHaveLength(1);
    const { hits, names, asWords } = p.app.store.get().search;
    expect(asWords).toBe("");
    expect(hitWhere(hits[0], names)).toBe("Physics · Heat and work · 0:04");
  });

  it("an index never built offers the build; punctuation alone finds nothing without an error", async () => {
    const p = make({
      search_hybrid: ({ query: q }) => {
        if (q === "***") throw "parse query: Syntax Error: ***";
        throw "index not built — open Models… and click Build search index";
      },
    });
    await p.app.start();
    p.app.actions.setSearch({ query: "entropy" });
    await p.app.actions.runSearch();
    expect(p.app.store.get().search).toMatchObject({ state: "not-built", error: "" });
    p.app.actions.setSearch({ query: "***" });
    await p.app.actions.runSearch();
    expect(p.app.store.get().search).toMatchObject({ state: "loaded", hits: [], error: "" });
    expect(p.argsOf("search_hybrid")).toHaveLength(2);
  });
});

describe("the library as the program follows it", () => {
  const PENDING = "The search index takes in the latest changes in a few seconds";
  const line = (p) => p.app.store.get().status;
  const news = (part) => ({ listing: false, behind: 0, updating: false, error: null, ...part });

  it("lists the library again when another writer changed its listing", async () => {
    let courses = ["Physics"];
    const p = make({ list_courses: () => courses });
    await p.app.start();
    expect(p.app.store.get().library.courses).toEqual(["Physics"]);
    courses = ["Biology", "Physics"];
    p.emit("library-changed", news({ listing: true }));
    await vi.waitFor(() => expect(p.app.store.get().library.courses).toEqual(["Biology", "Physics"]));
    // The course shown stays shown, its sessions listed again.
    expect(p.argsOf("list_sessions").at(-1)).toEqual({ course: "Physics" });
  });

  it("says in words that the library folder moved, and what the window does about it", async () => {
    let courses = ["Physics"];
    const p = make({ list_courses: () => courses });
    await p.app.start();
    const lost = "Another Marrowby window works on the library /home/s/Marrowby now";
    p.emit("library-lock", { held: false, text: lost });
    expect(line(p)).toMatchObject({ text: lost, kind: "error" });
    // An error stays: it does not fade.
    await p.passTime(60000);
    expect(line(p)).toMatchObject({ text: lost, kind: "error" });
    // The follower's word that it holds its update back lists nothing and leaves the line alone.
    const listed = p.names().filter((n) => n === "list_courses").length;
    p.emit("library-changed", news({ behind: 2, held_back: true }));
    await p.passTime(0);
    expect(p.names().filter((n) => n === "list_courses")).toHaveLength(listed);
    expect(line(p)).toMatchObject({ text: lost, kind: "error" });
    courses = ["Biology"];
    const held = "The library folder /home/s/Marrowby was moved or replaced while Marrowby ran";
    p.emit("library-lock", { held: true, text: held });
    expect(line(p)).toMatchObject({ text: held, kind: "ok" });
    await vi.waitFor(() => expect(p.app.store.get().library.courses).toEqual(["Biology"]));
  });

  it("says the index's lag and the program's update of it, and starts none of its own", async () => {
    const p = make();
    await p.app.start();
    await vi.waitFor(() => expect(p.app.store.get().jobs.index?.state).toBe("done"));
    await p.app.actions.openSession("Physics", "Physics_1");
    p.app.store.set((s) => ({ session: { ...s.session, documentId: "doc_0", page: 1 } }));
    await p.app.actions.addAnnotation("text", { x: 0.1, y: 0.1, content: "a note" }, "#ffd84d");
    await p.app.actions.addMarker("📍", "");
    await p.passTime(60000);
    expect(p.names().filter((n) => n === "update_search_index" || n === "build_search_index")).toEqual(["update_search_index"]);

    p.emit("library-changed", news({ behind: 2 }));
    await vi.waitFor(() => expect(line(p)).toMatchObject({ text: PENDING, kind: "info" }));
    expect(p.app.store.get().search.behind).toBe(2);
    p.emit("library-changed", news({ behind: 2, updating: true }));
    expect(p.app.store.get().jobs.index).toMatchObject({ state: "running", title: "Updating the search index" });
    // Its progress names the lecture it reads.
    p.emit("index-build-progress", { done: 1, label: "Physics_1", total: 2 });
    await vi.waitFor(() =>
      expect(jobLine(p.app.store.get().jobs.index, p.app.store.get().search.names)).toBe("Updating the search index — 1 of 2 sessions — 50 % — Lecture of 2025-03-04 09:05"),
    );
    p.emit("index-build-progress", { done: 2, label: "done", total: 2 });
    p.emit("library-changed", news({ behind: 0 }));
    await vi.waitFor(() => expect(line(p)).toMatchObject({ text: "The search index is up to date", kind: "ok" }));
    expect(p.app.store.get().jobs.index.state).toBe("done");
    expect(p.app.store.get().search.behind).toBe(0);
  });

  it("leaves another word on the status line alone, and says a failed update", async () => {
    const p = make();
    await p.app.start();
    p.app.actions.report("Exported to /tmp/export.md", "ok");
    p.emit("library-changed", news({ behind: 1 }));
    p.emit("library-changed", news({ behind: 1, updating: true }));
    p.emit("library-changed", news({ behind: 0 }));
    await p.passTime(0);
    expect(line(p).text).toBe("Exported to /tmp/export.md");
    // That update sent no progress (other work had brought the index up to date): the program's
    // next word ends its job all the same.
    expect(p.app.store.get().jobs.index.state).toBe("done");
    p.emit("library-changed", news({ behind: 1 }));
    p.emit("library-changed", news({ behind: 1, updating: true }));
    p.emit("library-changed", news({ behind: 1, error: "commit: disk full" }));
    await vi.waitFor(() => expect(line(p)).toMatchObject({ text: "Couldn't bring the search index up to date: commit: disk full", kind: "error" }));
    expect(p.app.store.get().jobs.index.state).toBe("failed");
  });

  it("clears a failed update's word once the index has caught up", async () => {
    const p = make();
    await p.app.start();
    p.emit("library-changed", news({ behind: 2 }));
    p.emit("library-changed", news({ behind: 2, updating: true }));
    p.emit("library-changed", news({ behind: 2, error: "The disk is full, so the search index could not be brought up to date." }));
    await vi.waitFor(() => expect(line(p).kind).toBe("error"));
    // Still behind, the failure stays said; the retry after the pause catches up.
    p.emit("library-changed", news({ behind: 1 }));
    await p.passTime(0);
    expect(line(p).kind).toBe("error");
    const statuses = p.names().filter((n) => n === "search_index_status").length;
    p.emit("library-changed", news({ behind: 1, updating: true }));
    p.emit("index-build-progress", { done: 1, label: "done", total: 1 });
    p.emit("library-changed", news({ behind: 0 }));
    await vi.waitFor(() => expect(line(p)).toMatchObject({ text: "The search index is up to date", kind: "ok" }));
    expect(p.app.store.get().jobs.index.state).toBe("done");
    await vi.waitFor(() => expect(p.names().filter((n) => n === "search_index_status").length).toBeGreaterThan(statuses));
  });

  it("leaves another word said after the failure alone when the index catches up", async () => {
    const p = make();
    await p.app.start();
    p.emit("library-changed", news({ behind: 1, updating: true }));
    p.emit("library-changed", news({ behind: 1, error: "commit: disk full" }));
    await vi.waitFor(() => expect(line(p).kind).toBe("error"));
    p.app.actions.report("Exported to /tmp/export.md", "ok");
    p.emit("library-changed", news({ behind: 0 }));
    await p.passTime(0);
    expect(line(p).text).toBe("Exported to /tmp/export.md");
  });
});

describe("a session whose folder went away", () => {
  it("is closed with a word at its first failing action", async () => {
    let listed = [meta("Physics", "Physics_1", { name: "Waves" })];
    const p = make({
      list_sessions: () => listed,
      open_session: () => meta("Physics", "Physics_1", { name: "Waves" }),
      append_event: () => {
        throw "opening /home/u/Marrowby/Physics/Physics_1/events.jsonl";
      },
    });
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    // Still listed: the failure is said and the session stays open.
    expect(await p.app.actions.addMarker("📍", "")).toBe(false);
    await new Promise((r) => setTimeout(r, 0));
    expect(p.app.store.get().session).not.toBeNull();
    listed = [];
    expect(await p.app.actions.addMarker("📍", "")).toBe(false);
    await new Promise((r) => setTimeout(r, 0));
    expect(p.app.store.get().session).toBeNull();
    expect(p.app.store.get().screen).toBe("library");
    expect(p.app.store.get().status).toMatchObject({
      kind: "error",
      text: "“Waves” is no longer in the library folder (its folder was moved or deleted), so it was closed.",
    });
  });
});

describe("a transcription in progress", () => {
  it("shows its lines as they arrive, reading the log at most once a second", async () => {
    vi.useFakeTimers();
    try {
      const p = make({ get_transcription_settings: () => ({ provider: "whisper" }), start_transcription: () => null });
      await p.app.start();
      await p.app.actions.openSession("Physics", "Physics_1");
      await p.app.actions.startTranscription();
      const reads = () => p.argsOf("read_events").length;
      const before = reads();
      p.events.push({ t: "transcript", timestamp_ms: 0, end_ms: 900, text: "first", source: "whisper" });
      p.clock.t += 5000;
      p.emit("whisper-transcribe-progress", { current_ms: 30000, done: false, total_ms: 90000 });
      p.emit("whisper-transcribe-progress", { current_ms: 30001, done: false, total_ms: 90000 });
      await vi.advanceTimersByTimeAsync(0);
      expect(reads()).toBe(before + 1);
      expect(p.app.store.get().session.events.map((e) => e.text)).toEqual(["first"]);
      // The second event came during the first read: one more read, a second later.
      p.events.push({ t: "transcript", timestamp_ms: 30000, end_ms: 31000, text: "second", source: "whisper" });
      p.clock.t += 1000;
      await vi.advanceTimersByTimeAsync(1000);
      expect(reads()).toBe(before + 2);
      expect(p.app.store.get().session.events.map((e) => e.text)).toEqual(["first", "second"]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("highlights and notes deleted from the list", () => {
  it("can be brought back as they were from the status line", async () => {
    const p = await opened();
    p.app.store.set((s) => ({ session: { ...s.session, documentId: "doc_0", page: 2 } }));
    const a = await p.app.actions.addAnnotation("text", { x: 0.3, y: 0.4, content: "ask about entropy" }, "#7ee787");
    const b = await p.app.actions.addAnnotation("highlight", { x: 0, y: 0, w: 0.5, h: 0.1, content: "second law" }, "#ffd84d");
    await p.app.actions.deleteAnnotation(a);
    const status = p.app.store.get().status;
    expect(status).toMatchObject({ text: "Deleted the note “ask about entropy”", kind: "ok", action: { label: "Undo" } });
    await status.action.run();
    expect(p.app.store.get().status.text).toBe("The note is back");
    const live = foldAnnotations(p.app.store.get().session.events);
    expect(live.map((x) => [x.id, x.content, x.color, x.page])).toEqual([
      [a, "ask about entropy", "#7ee787", 2],
      [b, "second law", "#ffd84d", 2],
    ]);
    expect(p.events.at(-1)).toMatchObject({ t: "slide_annotation", annotation_id: a, kind: "text", document_id: "doc_0", slide_page: 2 });
  });
});

describe("the library's details of a long course", () => {
  it("read the end of each log, and a whole log only when its end holds no transcript", async () => {
    const ids = ["P_1", "P_2", "P_3"];
    const p = make({ list_sessions: () => ids.map((id) => meta("Physics", id)) });
    const log = (id) => `${ROOT}/Physics/${id}/events.jsonl`;
    const filler = `${JSON.stringify({ marker: "!", note: "x".repeat(200), t: "marker", timestamp_ms: 1 })}\n`.repeat(400);
    const said = `${JSON.stringify({ t: "transcript", text: "hello", timestamp_ms: 2 })}\n`;
    p.files.set(log("P_1"), filler + said); // transcribed, found at the end
    p.files.set(log("P_2"), said + filler); // transcribed early, then a long run of markers
    p.files.set(log("P_3"), filler); // never transcribed
    await p.app.start();
    await new Promise((r) => setTimeout(r, 0));
    const details = p.app.store.get().library.details;
    expect(ids.map((id) => details[id]?.transcribed)).toEqual([true, true, false]);
    const whole = p.reads.filter(([kind]) => kind === "text").map(([, path]) => path);
    expect(whole.sort()).toEqual([log("P_2"), log("P_3")]);
  });
});

// A command that fails with `message`; a program with Physics_1 open.
const refusing = (command, message) => ({
  [command]: () => {
    throw message;
  },
});
async function opened(overrides) {
  const p = make(overrides);
  await p.app.start();
  await p.app.actions.openSession("Physics", "Physics_1");
  return p;
}

// A reply the test hands out when it wants: the command runs until `resolve` or `reject`.
function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("pausing and resuming a take", () => {
  it("the recorder's reply becomes the take's state, the status says so and the log is read again; R resumes", async () => {
    const p = await opened();
    await p.app.actions.startRecording(false);
    const reads = () => p.argsOf("read_events").length;
    const before = reads();
    await p.app.actions.pauseRecording();
    expect(p.app.store.get().recording).toMatchObject({ dir: `${ROOT}/Physics/Physics_1`, state: { is_recording: true, is_paused: true, elapsed_ms: 5500 } });
    expect(p.app.store.get().status).toMatchObject({ text: "Recording paused", kind: "info" });
    expect(reads()).toBe(before + 1);
    // R on a paused take resumes it; it starts nothing new.
    await p.app.actions.record();
    expect(p.names().filter((n) => n === "resume_recording")).toHaveLength(1);
    expect(p.argsOf("start_recording")).toHaveLength(1);
    expect(p.app.store.get().recording.state.is_paused).toBe(false);
    expect(p.app.store.get().status).toMatchObject({ text: "Recording", kind: "ok" });
    expect(reads()).toBe(before + 2);
  });

  it.each([
    ["pauseRecording", "pause_recording", "Couldn't pause the recording: device lost"],
    ["resumeRecording", "resume_recording", "Couldn't resume the recording: device lost"],
  ])("a refused %s is shown in words and leaves the take as it was", async (action, command, text) => {
    const p = await opened(refusing(command, "device lost"));
    await p.app.actions.startRecording(false);
    const take = p.app.store.get().recording.state;
    await p.app.actions[action]();
    expect(p.app.store.get().status).toMatchObject({ text, kind: "error" });
    expect(p.app.store.get().recording.state).toEqual(take);
  });

  const ENDED = "Recording stopped: the disk is full — the first 8:31 are saved";
  it("a take that ends by itself is said at once in the recorder's words, its audio read again", async () => {
    const p = await opened();
    await p.app.actions.startRecording(false);
    const audioReads = p.names().filter((n) => n === "audio_info").length;
    p.emit("recording-stopped", { elapsed_ms: 511000, message: ENDED, session_dir: `${ROOT}/Physics/Physics_1` });
    await new Promise((r) => setTimeout(r, 0));
    expect(p.app.store.get().recording).toBeNull();
    expect(p.app.store.get().status).toMatchObject({ text: ENDED, kind: "error" });
    expect(p.names().filter((n) => n === "audio_info").length).toBe(audioReads + 1);
  });

  it.each([
    ["stopRecording", "stop_recording"],
    ["pauseRecording", "pause_recording"],
  ])("%s answered with the words of a take that ended shows them as they are", async (action, command) => {
    const p = await opened(refusing(command, ENDED));
    await p.app.actions.startRecording(false);
    await p.app.actions[action]();
    expect(p.app.store.get().recording).toBeNull();
    expect(p.app.store.get().status).toMatchObject({ text: ENDED, kind: "error" });
  });

  it("a take that ended meanwhile leaves the recorder at rest", async () => {
    const p = await opened({ pause_recording: () => ({ ...idle, elapsed_ms: 9000 }) });
    await p.app.actions.startRecording(false);
    await p.app.actions.pauseRecording();
    expect(p.app.store.get().recording).toBeNull();
  });
});

describe("click-to-seek", () => {
  const withAudio = { audio_info: () => ({ exists: true, duration_ms: 60000, sample_rate: 48000, channels: 1 }) };
  // Physics_1 open with a stand-in player.
  async function withPlayer(overrides, readyState) {
    const p = make(overrides);
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    const player = { currentTime: 0, readyState, paused: true };
    p.app.actions.setPlayer(player);
    return { p, player };
  }

  it("a seek waits for a player that is not ready, then moves it; skips stay within the audio's start", async () => {
    const { p, player } = await withPlayer(withAudio, 0);
    expect(p.app.actions.audioPath()).toBe(`${ROOT}/Physics/Physics_1/audio.wav`);
    expect(p.app.store.get().session.playback.version).toBe(0);
    await p.app.actions.seek(12500);
    expect(p.app.store.get().session.pendingSeekMs).toBe(12500);
    expect(player.currentTime).toBe(0);
    player.readyState = 1;
    await p.app.actions.seek(30000);
    expect(player.currentTime).toBe(30);
    await p.app.actions.skip(5000);
    expect(player.currentTime).toBe(35);
    await p.app.actions.skip(-60000);
    expect(player.currentTime).toBe(0);
    // A new take: the player reads the file's header again.
    await p.app.actions.startRecording(true);
    await p.app.actions.stopRecording();
    expect(p.app.store.get().session.playback.version).toBe(1);
  });

  it("without audio, or while this session records, the time is kept for the player to come", async () => {
    const cases = [
      [{}, false],
      [withAudio, true],
    ];
    for (const [overrides, recording] of cases) {
      const { p, player } = await withPlayer(overrides, 4);
      if (recording) await p.app.actions.startRecording(true);
      await p.app.actions.seek(7000);
      expect(p.app.store.get().session.pendingSeekMs).toBe(7000);
      expect(player.currentTime).toBe(0);
      await p.app.actions.stopRecording();
    }
  });

  it("a transcript hit opens its session at its time; a slide hit at its slide with no time", async () => {
    const p = make();
    await p.app.start();
    const hit = { course: "Physics", session_id: "Physics_1", doc_id: null, page: null, timestamp_ms: 42000, text: "", score: 1 };
    await p.app.actions.openHit({ ...hit, source: "transcript" });
    expect(p.app.store.get().session.pendingSeekMs).toBe(42000);
    p.app.actions.closeSession();
    await p.app.actions.openHit({ ...hit, source: "slide", doc_id: "doc_0", page: 3 });
    expect(p.app.store.get().session).toMatchObject({ page: 3, pendingSeekMs: null });
  });
});

describe("deleting a session from the library", () => {
  it("asks first: cancelling keeps the session, confirming deletes the one asked about", async () => {
    const p = make({ delete_session: () => null });
    await p.app.start();
    const m = meta("Physics", "Physics_1");
    p.app.actions.askDelete(m);
    expect(p.app.store.get().library.deleting).toEqual(m);
    expect(p.names()).not.toContain("delete_session");
    p.app.actions.cancelDelete();
    expect(p.app.store.get().library.deleting).toBeNull();
    expect(await p.app.actions.confirmDelete()).toBe(false);
    expect(p.names()).not.toContain("delete_session");

    p.app.actions.askDelete(m);
    expect(await p.app.actions.confirmDelete()).toBe(true);
    expect(p.argsOf("delete_session")).toEqual([{ course: "Physics", sessionId: "Physics_1" }]);
    expect(p.app.store.get().library.deleting).toBeNull();
    expect(p.app.store.get().status).toMatchObject({ text: "Deleted “Lecture of 2025-03-04 09:05”", kind: "ok" });
    // The course is listed again after the deletion.
    expect(p.argsOf("list_sessions").length).toBeGreaterThanOrEqual(2);
  });

  it("a refused deletion keeps the open session and says why", async () => {
    const p = await opened(refusing("delete_session", "session not found: /home/u/Marrowby/Physics/Physics_1"));
    p.app.actions.askDelete(meta("Physics", "Physics_1"));
    expect(await p.app.actions.confirmDelete()).toBe(false);
    expect(p.app.store.get().session).toMatchObject({ sessionId: "Physics_1" });
    expect(p.app.store.get().status).toMatchObject({
      text: "Couldn't delete “Lecture of 2025-03-04 09:05”: session not found: /home/u/Marrowby/Physics/Physics_1",
      kind: "error",
    });
  });
});

describe("transcription settings and speech models", () => {
  it("the provider is changed only when the program took it", async () => {
    let stored = "whisper";
    const p = make({
      set_transcription_provider: ({ provider }) => {
        if (provider === "openai") throw "unknown provider: openai";
        stored = provider;
        return null;
      },
    });
    await p.app.start();
    p.app.store.set((s) => ({ transcription: { ...s.transcription, provider: "whisper" } }));
    await p.app.actions.setProvider("deepgram");
    expect(stored).toBe("deepgram");
    expect(p.app.store.get().transcription.provider).toBe("deepgram");
    expect(p.app.store.get().status.text).toBe("Transcription: Hosted service (Deepgram, needs sign-in)");
    await p.app.actions.setProvider("openai");
    expect(p.app.store.get().transcription.provider).toBe("deepgram");
    expect(p.app.store.get().status).toMatchObject({ text: "Couldn't change the transcription setting: unknown provider: openai", kind: "error" });
  });

  it("a download shows its progress from the events while the command runs, then the new list", async () => {
    const reply = deferred();
    let models = [{ name: "ggml-base.en.bin", downloaded: false }];
    const p = make({ download_whisper_model: () => reply.promise, list_whisper_models: () => models });
    await p.app.start();
    const done = p.app.actions.downloadModel("ggml-base.en.bin");
    const job = () => p.app.store.get().jobs["download:ggml-base.en.bin"];
    expect(job()).toMatchObject({ state: "running", title: "Downloading ggml-base.en.bin", unit: "bytes" });
    p.emit("whisper-download-progress", { done: false, downloaded: 50_000_000, model: "ggml-base.en.bin", total: 147_951_465 });
    expect(job()).toMatchObject({ state: "running", done: 50_000_000, total: 147_951_465 });
    models = [{ name: "ggml-base.en.bin", downloaded: true }];
    reply.resolve(null);
    await done;
    expect(job().state).toBe("done");
    expect(p.app.store.get().status).toMatchObject({ text: "Downloaded ggml-base.en.bin", kind: "ok" });
    expect(p.app.store.get().transcription).toMatchObject({ models, modelsState: "loaded" });
  });

  it("a failed download keeps its error even if a late event arrives", async () => {
    const reply = deferred();
    const p = make({ download_whisper_model: () => reply.promise, list_whisper_models: () => [] });
    await p.app.start();
    const done = p.app.actions.downloadModel("ggml-small.bin");
    reply.reject("download failed with status 404");
    await done;
    p.emit("whisper-download-progress", { done: false, downloaded: 10, model: "ggml-small.bin", total: 100 });
    expect(p.app.store.get().jobs["download:ggml-small.bin"]).toMatchObject({ state: "failed", message: "download failed with status 404" });
    expect(p.app.store.get().status).toMatchObject({ text: "Couldn't download ggml-small.bin: download failed with status 404", kind: "error" });
  });

  it("deleting a model reads the list again, whether or not it worked", async () => {
    let models = [{ name: "ggml-base.en.bin", downloaded: true }];
    const p = make({
      delete_whisper_model: ({ modelName }) => {
        if (modelName !== "ggml-base.en.bin") throw `unknown model: ${modelName}`;
        models = [{ name: "ggml-base.en.bin", downloaded: false }];
        return null;
      },
      list_whisper_models: () => models,
    });
    await p.app.start();
    await p.app.actions.deleteModel("ggml-base.en.bin");
    expect(p.argsOf("delete_whisper_model")).toEqual([{ modelName: "ggml-base.en.bin" }]);
    expect(p.app.store.get().status.text).toBe("Deleted ggml-base.en.bin");
    expect(p.app.store.get().transcription.models).toEqual(models);
    await p.app.actions.deleteModel("x.bin");
    expect(p.app.store.get().status).toMatchObject({ text: "Couldn't delete x.bin: unknown model: x.bin", kind: "error" });
    expect(p.argsOf("list_whisper_models")).toHaveLength(2);
  });
});

describe("the search index", () => {
  it("deleting says what happened and shows the index's state read afterwards", async () => {
    let built = true;
    let refuse = false;
    const p = make({
      delete_search_index: () => {
        if (refuse) throw "removing /home/u/Marrowby/.index: permission denied";
        built = false;
        return null;
      },
      search_index_status: () => ({ built, total_chunks: built ? 3 : 0 }),
    });
    await p.app.start();
    await p.app.actions.deleteIndex();
    expect(p.app.store.get().status).toMatchObject({ text: "The search index was deleted", kind: "ok" });
    expect(p.app.store.get().search.status).toMatchObject({ built: false });
    built = true;
    refuse = true;
    await p.app.actions.deleteIndex();
    expect(p.app.store.get().status).toMatchObject({ text: "Couldn't delete the search index: removing /home/u/Marrowby/.index: permission denied", kind: "error" });
    expect(p.app.store.get().search.status).toMatchObject({ built: true });
  });
});

describe("settings", () => {
  const host = (connected) => ({ id: "claude", name: "Claude Desktop", installed: true, connector_installed: connected, auto_install_supported: true, setup_steps: [] });

  it("connecting and removing an assistant say so and look for the assistants again", async () => {
    let connected = false;
    const p = make({
      detect_mcp_hosts: () => [host(connected)],
      install_mcp_connector: ({ hostId }) => {
        connected = true;
        return `/home/u/.config/${hostId}/config.json`;
      },
      uninstall_mcp_connector: () => {
        connected = false;
        return null;
      },
    });
    await p.app.start();
    await p.app.actions.installConnector(host(false));
    expect(p.argsOf("install_mcp_connector")).toEqual([{ hostId: "claude" }]);
    expect(p.app.store.get().status).toMatchObject({
      text: "Marrowby was added to Claude Desktop (/home/u/.config/claude/config.json); restart Claude Desktop to use it",
      kind: "ok",
    });
    expect(p.app.store.get().settings).toMatchObject({ hosts: [host(true)], hostsState: "loaded" });
    await p.app.actions.uninstallConnector(host(true));
    expect(p.argsOf("uninstall_mcp_connector")).toEqual([{ hostId: "claude" }]);
    expect(p.app.store.get().status.text).toBe("Marrowby was removed from Claude Desktop");
    expect(p.app.store.get().settings.hosts).toEqual([host(false)]);
  });

  it.each([
    ["installConnector", "install_mcp_connector", "Couldn't add Marrowby to Claude Desktop: config.json is not valid JSON"],
    ["uninstallConnector", "uninstall_mcp_connector", "Couldn't remove Marrowby from Claude Desktop: config.json is not valid JSON"],
  ])("a refused %s is shown in words", async (action, command, text) => {
    const p = make({ detect_mcp_hosts: () => [host(false)], ...refusing(command, "config.json is not valid JSON") });
    await p.app.start();
    await p.app.actions[action](host(false));
    expect(p.app.store.get().status).toMatchObject({ text, kind: "error" });
    expect(p.names().filter((n) => n === "detect_mcp_hosts")).toHaveLength(1);
  });

  it("the update check: no offer is no update, a failure is kept in words, an offer installs or says why not", async () => {
    const p = make();
    await p.app.start();
    const update = () => p.app.store.get().settings.update;
    const answer = deferred();
    const checking = p.app.actions.checkUpdate(() => answer.promise);
    expect(update()).toEqual({ state: "checking" });
    answer.resolve(null);
    await checking;
    expect(update()).toEqual({ state: "none" });
    await p.app.actions.checkUpdate(() => Promise.reject("error sending request: connection refused"));
    expect(update()).toEqual({ state: "error", message: "error sending request: connection refused" });
    const offer = { version: "0.9.0", downloadAndInstall: () => Promise.reject("signature verification failed") };
    await p.app.actions.checkUpdate(async () => offer);
    expect(update()).toEqual({ state: "available", update: offer });
    await p.app.actions.installUpdate();
    expect(update()).toEqual({ state: "refused", message: "signature verification failed", update: offer });
    // The program's words for a feed that cannot be reached stay as they are; a number of the
    // operating system is said in words.
    await p.app.actions.checkUpdate(() => Promise.reject("the update service could not be reached (Could not resolve host: api.marrowby.app)"));
    expect(update().message).toBe("the update service could not be reached (Could not resolve host: api.marrowby.app)");
    await p.app.actions.checkUpdate(() => Promise.reject("failed to replace /x: Permission denied (os error 13)"));
    expect(update().message).toBe("failed to replace /x: Marrowby is not allowed to use it");
  });

  it("the slide-text backfill reports its counts, warns of failures and shows a refusal", async () => {
    const reports = [
      { sessions_scanned: 3, docs_scanned: 4, sidecars_created: 2, sidecars_existing: 2, failures: [] },
      { sessions_scanned: 3, docs_scanned: 4, sidecars_created: 1, sidecars_existing: 2, failures: ["Physics_1/slides.pdf: broken xref"] },
    ];
    const p = make({
      backfill_slide_text: () => {
        const r = reports.shift();
        if (!r) throw "no library folder";
        return r;
      },
    });
    await p.app.start();
    await p.app.actions.backfillSlideText();
    expect(p.app.store.get().status).toMatchObject({ text: "Slide text: 0 of 0 decks have the text of every page (2 read from their text layer)", kind: "ok" });
    await p.app.actions.backfillSlideText();
    expect(p.app.store.get().status).toMatchObject({
      text: "Slide text: 0 of 0 decks have the text of every page (1 read from their text layer); the text layer of 1 document could not be read",
      kind: "warn",
    });
    expect(p.app.store.get().settings.backfill.failures).toEqual(["Physics_1/slides.pdf: broken xref"]);
    expect(p.app.store.get().jobs.backfill.state).toBe("done");
    await p.app.actions.backfillSlideText();
    expect(p.app.store.get().status).toMatchObject({ text: "Couldn't read the slide text: no library folder", kind: "error" });
    expect(p.app.store.get().jobs.backfill).toMatchObject({ state: "failed", message: "no library folder" });
  });
});

describe("marrowby: links", () => {
  it.each([
    ["marrowby://session/Physics/Physics_2025-03-04_090507", { course: "Physics", sessionId: "Physics_2025-03-04_090507" }],
    ["marrowby://session/Organic%20Chemistry/Week%202%20%C3%A9t%C3%A9", { course: "Organic Chemistry", sessionId: "Week 2 été" }],
    ["MARROWBY://session/Physics/Physics_1/", { course: "Physics", sessionId: "Physics_1" }],
    ["marrowby://session/Physics/Physics_1?at=90s", { course: "Physics", sessionId: "Physics_1" }],
    ["marrowby://session/Physics/Physics_1#notes", { course: "Physics", sessionId: "Physics_1" }],
    ["marrowby://session/Physics", null],
    ["marrowby://session/Physics/Physics_1/extra", null],
    ["marrowby://session//Physics_1", null],
    ["marrowby://session/%20/Physics_1", null],
    ["marrowby://session/Physics/100%", null],
    ["marrowby://open/Physics/Physics_1", null],
    ["https://session/Physics/Physics_1", null],
    ["marrowby:session/Physics/Physics_1", null],
    ["", null],
  ])("%s names %o", (link, target) => expect(sessionLink(link)).toEqual(target));

  it("the link of the launch opens its session at start-up; a link of another kind is said to name none", async () => {
    const link = "marrowby://session/Physics/Physics%201";
    const p = make({ "plugin:deep-link|get_current": () => [link] });
    await p.app.start();
    expect(p.argsOf("open_session")).toEqual([{ course: "Physics", sessionId: "Physics 1" }]);
    expect(p.app.store.get()).toMatchObject({ screen: "session", session: { course: "Physics", sessionId: "Physics 1" } });

    const other = make({ "plugin:deep-link|get_current": () => ["marrowby://open/x"] });
    await other.app.start();
    expect(other.names()).not.toContain("open_session");
    expect(other.app.store.get().status).toMatchObject({ text: "This link does not name a session: marrowby://open/x", kind: "error" });
  });

  it("without a link nothing opens; an unreadable one is shown in words", async () => {
    const p = make();
    await p.app.start();
    expect(p.names()).toContain("plugin:deep-link|get_current");
    expect(p.names()).not.toContain("open_session");
    expect(p.app.store.get().screen).toBe("library");
    const q = make(refusing("plugin:deep-link|get_current", "Command plugin:deep-link|get_current not allowed by ACL"));
    await q.app.start();
    expect(q.app.store.get().status).toMatchObject({
      text: "Couldn't read the link Marrowby was opened with: Command plugin:deep-link|get_current not allowed by ACL",
      kind: "error",
    });
  });

  it("links handed to the running window open the last of them; a session that is not there is said so", async () => {
    const p = make({
      open_session: ({ course, sessionId }) => {
        if (sessionId !== "Physics_1") throw `session not found: ${ROOT}/${course}/${sessionId}`;
        return meta(course, sessionId);
      },
    });
    await p.app.start();
    p.emit("deep-link://new-url", ["marrowby://session/Physics/Gone", "marrowby://session/Physics/Physics_1"]);
    await vi.waitFor(() => expect(p.app.store.get().session?.sessionId).toBe("Physics_1"));
    expect(p.argsOf("open_session")).toEqual([{ course: "Physics", sessionId: "Physics_1" }]);
    p.emit("deep-link://new-url", ["marrowby://session/Physics/Gone"]);
    await vi.waitFor(() =>
      expect(p.app.store.get().status).toMatchObject({ text: `Couldn't open Gone: session not found: ${ROOT}/Physics/Gone`, kind: "error" }),
    );
    p.emit("deep-link://new-url", ["marrowby://settings"]);
    expect(p.app.store.get().status.text).toBe("This link does not name a session: marrowby://settings");
    expect(p.app.store.get().session.sessionId).toBe("Physics_1");
  });
});
