// A stand-in for the program: commands answer from a table, events are sent by the test, library
// files come from a map, and the page's clock (and with it its timers) is moved on by the test.
import { createApp } from "../app.js";

export const ROOT = "/home/u/Marrowby";
export const meta = (course, id, extra = {}) => ({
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
export const idle = { is_recording: false, is_paused: false, elapsed_ms: 0, sample_rate: 0, channels: 0 };

export function fakeProgram(overrides = {}) {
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
    // Asked to, an event of a take is logged at the recorder's position (its reply).
    append_event: ({ event, atTakePosition }) => {
      const stamp = atTakePosition && recording && event && typeof event === "object" && !Array.isArray(event);
      events.push(stamp ? { ...event, timestamp_ms: recording.elapsed_ms } : event);
      return stamp ? recording.elapsed_ms : null;
    },
    audio_info: () => ({ exists: false, duration_ms: 0, sample_rate: 0, channels: 0 }),
    recording_state: () => recording ?? idle,
    current_time_ms: () => recording?.elapsed_ms ?? 0,
    start_recording: ({ fresh }) => {
      recording = { is_recording: true, is_paused: false, elapsed_ms: fresh ? 0 : 4000, sample_rate: 48000, channels: 1 };
      return recording;
    },
    // Pausing and resuming change the running take only.
    pause_recording: () => {
      if (!recording) throw "no recording in progress";
      recording = { ...recording, is_paused: true, elapsed_ms: recording.elapsed_ms + 1500 };
      return recording;
    },
    resume_recording: () => {
      if (!recording) throw "no recording in progress";
      recording = { ...recording, is_paused: false };
      return recording;
    },
    stop_recording: () => {
      const r = { ...recording, is_recording: false };
      recording = null;
      return r;
    },
    transcription_state: () => null,
    // The update of the start: nothing changed while the program was closed.
    update_search_index: () => ({ built: true, schema_version: 2, total_chunks: 0, transcript_chunks: 0, slide_chunks: 0, annotation_chunks: 0, sessions_indexed: 0, last_built_at: null }),
    "plugin:deep-link|get_current": () => null,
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
  const reads = [];
  const fileApi = {
    wavInfo: async (p) => files.get(p) ?? null,
    text: async (p) => {
      reads.push(["text", p]);
      if (!files.has(p)) throw new Error(`${p}: status 404`);
      return files.get(p);
    },
    tail: async (p, n) => {
      reads.push(["tail", p]);
      if (!files.has(p)) throw new Error(`${p}: status 404`);
      const text = files.get(p);
      return text.length > n ? { text: text.slice(-n), whole: false } : { text, whole: true };
    },
    jsonOrNull: async (p) => (files.has(p) ? JSON.parse(files.get(p)) : null),
    bytes: async () => new Uint8Array(),
    // A file's size: its text's length, or what a WAV's header stand-in says it holds.
    size: async (p) => {
      if (!files.has(p)) return null;
      const v = files.get(p);
      return typeof v === "string" ? v.length : (v?.bytes ?? null);
    },
    url: (p) => `asset://localhost${p}`,
  };
  // The page's clock: moved on by the test.
  const clock = { t: 1_000_000 };
  const storage = new Map();
  const fs = {
    readTextFile: async (p) => {
      if (!files.has(p)) return Promise.reject(`failed to open file at path: ${p}`);
      return files.get(p);
    },
    // The files of the map directly inside the folder.
    readDir: async (dir) => {
      const names = [...files.keys()].filter((p) => p.startsWith(`${dir}/`) && !p.slice(dir.length + 1).includes("/")).map((p) => p.slice(dir.length + 1));
      return names.sort().map((name) => ({ name, isDirectory: false, isFile: true, isSymlink: false }));
    },
    writeFile: async (p, bytes) => {
      written.push([p, new TextDecoder().decode(bytes)]);
      files.set(p, new TextDecoder().decode(bytes));
    },
  };
  // The page's timers, on the same clock: they run when the test moves it past them.
  let timers = [];
  let nextTimer = 1;
  const timerApi = {
    after: (ms, fn) => {
      timers.push({ id: nextTimer, at: clock.t + ms, fn });
      return nextTimer++;
    },
    cancel: (id) => (timers = timers.filter((t) => t.id !== id)),
  };
  const passTime = async (ms) => {
    const end = clock.t + ms;
    for (;;) {
      const due = timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      timers = timers.filter((t) => t !== due);
      clock.t = Math.max(clock.t, due.at);
      due.fn();
      for (let i = 0; i < 5; i++) await Promise.resolve();
    }
    clock.t = end;
  };
  const app = createApp({
    invoke,
    listen,
    files: fileApi,
    fs,
    dialog: async () => dialogAnswer,
    serviceUrl: "https://svc.test",
    now: () => clock.t,
    timers: timerApi,
    storage: overrides.storage ?? { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v) },
  });
  return {
    app,
    calls,
    clock,
    reads,
    storage,
    files,
    written,
    events,
    passTime,
    // Moves the running take's position (the recorder's, not the page's clock).
    takeAt: (ms) => (recording = recording && { ...recording, elapsed_ms: ms }),
    pendingTimers: () => timers.length,
    emit: (name, payload) => listeners.get(name)?.({ event: name, id: 1, payload }),
    answerDialog: (v) => (dialogAnswer = v),
    names: () => calls.map((c) => c[0]),
    argsOf: (cmd) => calls.filter((c) => c[0] === cmd).map((c) => c[1]),
  };
}

