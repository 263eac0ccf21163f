// The page's state against a stand-in for the program: commands answer from a table, events are
// sent by the test, library files come from a map.
import { afterEach, describe, expect, it } from "vitest";
import { createApp } from "../app.js";
import { TRANSCRIPTION } from "../jobs.js";

const ROOT = "/home/u/Marrowby";
const meta = (course, id, extra = {}) => ({
  session_id: id,
  course,
  date: "2025-03-04",
  created_at: "2025-03-04T09:05:07+01:00",
  audio_file: "audio.wav",
  documents: [],
  uuid: "u-1",
  name: "",
  ...extra,
});
const idle = { is_recording: false, is_paused: false, elapsed_ms: 0, sample_rate: 0, channels: 0 };

function fakeProgram(overrides = {}) {
  const calls = [];
  const listeners = new Map();
  const files = new Map();
  const written = [];
  let dialogAnswer = null;
  const events = [];
  let recording = null;
  const table = {
    root_dir: () => ROOT,
    list_courses: () => ["Physics"],
    list_sessions: ({ course }) => (course === "Physics" ? [meta("Physics", "Physics_1")] : []),
    open_session: ({ course, sessionId }) => meta(course, sessionId),
    create_session: ({ course, name }) => meta(course.trim(), `${course.trim()}_2`, { name: name ?? "" }),
    read_events: () => [...events],
    append_event: ({ event }) => {
      events.push(event);
      return null;
    },
    audio_info: () => ({ exists: false, duration_ms: 0, sample_rate: 0, channels: 0 }),
    recording_state: () => recording ?? idle,
    current_time_ms: () => recording?.elapsed_ms ?? 0,
    start_recording: ({ fresh }) => {
      recording = { is_recording: true, is_paused: false, elapsed_ms: fresh ? 0 : 4000, sample_rate: 48000, channels: 1 };
      return recording;
    },
    stop_recording: () => {
      const r = { ...recording, is_recording: false };
      recording = null;
      return r;
    },
    transcription_state: () => null,
    ...overrides,
  };
  const invoke = (cmd, args = {}) => {
    calls.push([cmd, args]);
    const h = table[cmd];
    if (!h) return Promise.reject(`unknown command \`${cmd}\``);
    try {
      return Promise.resolve(h(args));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  const listen = async (name, fn) => {
    listeners.set(name, fn);
    return () => listeners.delete(name);
  };
  const fileApi = {
    wavInfo: async (p) => files.get(p) ?? null,
    text: async (p) => {
      if (!files.has(p)) throw new Error(`${p}: status 404`);
      return files.get(p);
    },
    jsonOrNull: async (p) => (files.has(p) ? JSON.parse(files.get(p)) : null),
    bytes: async () => new Uint8Array(),
    blobUrl: async () => "blob:x",
  };
  const fs = {
    readTextFile: async (p) => {
      if (!files.has(p)) return Promise.reject(`failed to open file at path: ${p}`);
      return files.get(p);
    },
    writeFile: async (p, bytes) => {
      written.push([p, new TextDecoder().decode(bytes)]);
      files.set(p, new TextDecoder().decode(bytes));
    },
  };
  const app = createApp({ invoke, listen, files: fileApi, fs, dialog: async () => dialogAnswer, serviceUrl: "https://svc.test" });
  return {
    app,
    calls,
    files,
    written,
    events,
    emit: (name, payload) => listeners.get(name)?.({ event: name, id: 1, payload }),
    answerDialog: (v) => (dialogAnswer = v),
    names: () => calls.map((c) => c[0]),
    argsOf: (cmd) => calls.filter((c) => c[0] === cmd).map((c) => c[1]),
  };
}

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
    expect(s.status.text).toBe("Created Chemistry_2 in Chemistry");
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

  it("slide changes are logged at the take's position only while this session records", async () => {
    const p = make();
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    await p.app.actions.showPage("doc_0", 2);
    expect(p.events).toEqual([]);
    await p.app.actions.startRecording(false);
    await p.app.actions.showPage("doc_0", 3);
    expect(p.events).toEqual([{ t: "slide_change", timestamp_ms: 4000, slide_page: 3, document_id: "doc_0" }]);
    await p.app.actions.showPage("doc_0", 3);
    expect(p.events).toHaveLength(1);
    await p.app.actions.addMarker("❓ Question", "ask");
    expect(p.events[1]).toEqual({ t: "marker", timestamp_ms: 4000, marker: "❓ Question", note: "ask", slide_page: 3 });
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
    expect(detail()).toMatchObject({ transcribed: true, transcriptLines: 1 });
  });
});

describe("transcription", () => {
  it("starts with the stored provider, follows its events and reloads the transcript at the end", async () => {
    const p = make({ get_transcription_settings: () => ({ provider: "whisper" }), start_transcription: () => null });
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    await p.app.actions.startTranscription();
    expect(p.argsOf("start_transcription")).toEqual([{ backend: "whisper" }]);
    p.emit("whisper-transcribe-progress", { current_ms: 30000, done: false, total_ms: 60000 });
    expect(p.app.store.get().jobs[TRANSCRIPTION]).toMatchObject({ state: "running", done: 30000, total: 60000 });
    p.events.push({ t: "transcript", timestamp_ms: 0, end_ms: 900, text: "hello", source: "whisper" });
    const reads = p.argsOf("read_events").length;
    p.emit("whisper-transcribe-progress", { current_ms: 60000, done: true, total_ms: 60000 });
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

  it("a hit opens its session at the slide", async () => {
    const p = make();
    await p.app.start();
    await p.app.actions.openHit({ source: "slide", course: "Physics", session_id: "Physics_1", doc_id: "doc_0", page: 4, timestamp_ms: null, text: "", score: 1 });
    expect(p.argsOf("open_session")).toEqual([{ course: "Physics", sessionId: "Physics_1" }]);
    expect(p.app.store.get().session).toMatchObject({ sessionId: "Physics_1", page: 4 });
    expect(p.app.store.get().screen).toBe("session");
  });
});
