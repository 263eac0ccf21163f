// @vitest-environment happy-dom
// A lecture's takes as the page tells them from its log and its folder: which lines belong to
// which take and which archived file holds each earlier one; the session screen showing the
// current take's events only, an earlier take with its own events played from its own file, a
// search hit of an earlier take opening it; a note after a continued take logged at its end.
import { afterEach, describe, expect, it, vi } from "vitest";
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { ROOT, fakeProgram, meta } from "./fake_program.js";
import { AppContext } from "../ui/hooks.js";
import { App } from "../ui/App.jsx";
import { placeTranscripts, sessionTakes, splitTakes, takeOfHit } from "../takes.js";
import { TRANSCRIPTION } from "../jobs.js";
import { foldAnnotations } from "../events.js";

vi.mock("../pdfviewer.js", () => ({
  openPdf: async () => ({ numPages: 3, loadingTask: { destroy() {} } }),
  renderPage: async () => ({ items: [{ text: "Entropy", x: 0.1, y: 0.1, w: 0.3, h: 0.05 }], aspect: 0.75 }),
  renderForReading: async () => ({ width: 1, height: 1 }),
  stopDrawing: () => {},
}));

// The session screen's player, made for one file: what it was made for and what it played.
// While `hold` is set, a player reads its header only when the test lets it (`ready`).
const players = vi.hoisted(() => ({ made: [], hold: false, ready: [] }));
vi.mock("../wavplayer.js", () => ({
  createWavPlayer: ({ path, onChange }) => {
    const p = {
      path,
      readyState: players.hold ? 0 : 1,
      duration: 60,
      currentTime: 0,
      paused: true,
      error: "",
      played: [],
      async play() {
        this.paused = false;
        this.played.push(this.currentTime);
        onChange();
      },
      pause() {
        this.paused = true;
      },
      close() {},
    };
    players.made.push(p);
    if (players.hold)
      players.ready.push(() => {
        p.readyState = 1;
        onChange();
      });
    else queueMicrotask(onChange);
    return p;
  },
}));

const rec = (t, ms, extra = {}) => ({ t, timestamp_ms: ms, ...extra });
const start = () => rec("recording_start", 0, { sample_rate: 16000, channels: 1, sample_format: "I16" });
const marker = (ms, note) => rec("marker", ms, { marker: "⭐ Important", note });
const wav = (name, durationMs) => ({ name, durationMs });

describe("the takes of a log", () => {
  it.each([
    {
      name: "two recorded takes: the first one's archive, the second the session's audio",
      log: [start(), marker(3000, "a"), rec("recording_stop", 5000), start(), rec("recording_stop", 3000)],
      archives: [wav("audio_20250304_091000.wav", 5040)],
      takes: [
        [0, 3, "audio_20250304_091000.wav", 5040],
        [3, 5, "audio.wav", 3000],
      ],
    },
    {
      name: "notes before the first recording go with the first take; a take continued is one take",
      log: [rec("marker", 0, { note: "before" }), start(), rec("recording_stop", 2000), rec("recording_resume", 2000), rec("recording_stop", 4000), start()],
      archives: [wav("audio_20250304_091000.wav", 4010)],
      takes: [
        [0, 5, "audio_20250304_091000.wav", 4010],
        [5, 6, "audio.wav", 0],
      ],
    },
    {
      name: "an import names the archive it made; the recorded take before it takes the one before that",
      log: [start(), rec("recording_stop", 2000), start(), rec("recording_stop", 7000), rec("audio_import", 0, { source: "l.mp3", duration_ms: 9000, archived_previous: "audio_20250304_091000_1.wav" })],
      archives: [wav("audio_20250304_091000_1.wav", 7000), wav("audio_20250304_091000.wav", 2000), wav("audio_20250101_080000.wav", 2000)],
      takes: [
        [0, 2, "audio_20250101_080000.wav", 2000],
        [2, 4, "audio_20250304_091000_1.wav", 7000],
        [4, 5, "audio.wav", 9000],
      ],
    },
    {
      // Its archive was moved away: the next one is the second take's, which is far longer.
      name: "a take whose archive is gone has no file; no other take's file is played for it",
      log: [start(), rec("recording_stop", 2000), start(), rec("recording_stop", 60000), start()],
      archives: [wav("audio_20250304_092000.wav", 60050)],
      takes: [
        [0, 2, null, 2000],
        [2, 4, "audio_20250304_092000.wav", 60050],
        [4, 5, "audio.wav", 0],
      ],
    },
    {
      name: "a take stopped at once left no audio to keep; a second within the same second is _1",
      log: [start(), rec("recording_stop", 4000), start(), rec("recording_stop", 0), start(), rec("recording_stop", 6000), start()],
      archives: [wav("audio_20250304_091000_1.wav", 6000), wav("audio_20250304_091000.wav", 4000)],
      takes: [
        [0, 2, "audio_20250304_091000.wav", 4000],
        [2, 4, null, 0],
        [4, 6, "audio_20250304_091000_1.wav", 6000],
        [6, 7, "audio.wav", 0],
      ],
    },
    {
      name: "a log without a recording is one take, the session's audio",
      log: [marker(1000, "x")],
      archives: [wav("audio_20250304_091000.wav", 4000)],
      takes: [[0, 1, "audio.wav", 0]],
    },
  ])("$name", ({ log, archives, takes }) => {
    const got = sessionTakes(log, archives, "audio.wav", null);
    expect(got.map((t) => [t.from, t.to, t.file, t.lengthMs])).toEqual(takes);
    expect(got.map((t) => t.current)).toEqual(takes.map((_, i) => i === takes.length - 1));
  });

  it("a search hit belongs to the take whose lines hold it, the current one first", () => {
    const log = [
      start(),
      marker(3000, "ask about entropy"),
      rec("transcript", 1000, { end_ms: 2000, text: "heat flows", source: "whisper" }),
      rec("slide_annotation", 4000, { annotation_id: "a1", kind: "highlight", document_id: "doc_0", slide_page: 1, geometry: { content: "Carnot" }, style: {} }),
      rec("recording_stop", 5000),
      start(),
      marker(3000, "ask about entropy again"),
      rec("transcript", 1000, { end_ms: 2000, text: "heat flows", source: "whisper" }),
    ];
    const takes = splitTakes(log);
    const live = foldAnnotations(log);
    const hit = (source, ms, text, extra = {}) => takeOfHit(takes, log, live, { source, timestamp_ms: ms, text, ...extra });
    expect(hit("marker", 3000, "ask about entropy", { marker: "⭐ Important" })).toBe(0);
    expect(hit("marker", 3000, "ask about entropy again")).toBe(1);
    expect(hit("transcript", 1000, "heat flows")).toBe(1);
    expect(hit("highlight", 4000, "Carnot")).toBe(0);
    expect(hit("note", 4000, "Carnot")).toBeNull();
    expect(hit("slide", null, "Carnot")).toBeNull();
    expect(hit("marker", 3000, "written since")).toBeNull();
  });
});

let root = null;
afterEach(async () => {
  if (root) await act(async () => render(null, root));
  root?.remove();
  root = null;
  players.made.length = 0;
  players.hold = false;
  players.ready.length = 0;
});
const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));
async function drawApp(p) {
  root = document.createElement("div");
  document.body.append(root);
  await act(async () => render(h(AppContext.Provider, { value: { ...p.app, shell: { version: async () => "0.8.4", checkUpdate: async () => null } } }, h(App, { app: p.app, shell: {} })), root));
  await settle();
  return root;
}
const click = (el) => act(async () => el.click());
const byText = (el, css, text) => [...el.querySelectorAll(css)].find((b) => b.textContent.includes(text));
const eventRows = (el) => [...el.querySelectorAll(".events li")].map((li) => li.querySelector("button").textContent);

const DIR = `${ROOT}/Physics/Physics_1`;
const ARCHIVE = "audio_20250304_091000.wav";
// A lecture of two takes: the first with a marker at 0:03, stopped at 0:05 and archived; the
// second of 0:03.
function twoTakes(extra = {}) {
  const p = fakeProgram({ audio_info: () => ({ exists: true, duration_ms: 3000, sample_rate: 16000, channels: 1 }), ...extra });
  p.events.push(start(), marker(3000, "ask about entropy"), rec("recording_stop", 5000), start(), rec("recording_stop", 3000));
  p.files.set(`${DIR}/${ARCHIVE}`, { channels: 1, sampleRate: 16000, bitsPerSample: 16, dataOffset: 44, dataBytes: 161280, durationMs: 5040 });
  p.files.set(`${DIR}/audio.wav`, { channels: 1, sampleRate: 16000, bitsPerSample: 16, dataOffset: 44, dataBytes: 96000, durationMs: 3000 });
  return p;
}

// The lecture of two takes open on the session screen.
async function openTwoTakes() {
  const p = twoTakes();
  await p.app.start();
  await p.app.actions.openSession("Physics", "Physics_1");
  return { p, el: await drawApp(p) };
}

describe("the session screen with two takes", () => {
  it("lists the current take's events only; the earlier take shows its own and plays them from its own file", async () => {
    const { p, el } = await openTwoTakes();
    await click(byText(el, ".side-tabs button", "Events"));
    expect(eventRows(el)).toEqual(["0:00⏺Recording started", "0:03⏺Recording stopped"]);
    expect([...el.querySelectorAll(".takes button")].map((b) => b.textContent)).toEqual(["1 · 0:05", "2 · 0:03 · current"]);
    expect(el.querySelector(".takes button[aria-pressed=true]").textContent).toBe("2 · 0:03 · current");

    await click(byText(el, ".takes button", "1 · 0:05"));
    await settle();
    expect(eventRows(el)).toEqual(["0:00⏺Recording started", "0:03⚑⭐ Importantask about entropy", "0:05⏺Recording stopped"]);
    expect(el.querySelector(".earlier-take").textContent).toContain(`Take 1 of 2, an earlier take: 0:05, ${ARCHIVE}.`);
    // Its marker plays the archived take at its moment.
    await click(byText(el, ".events li button", "ask about entropy"));
    await settle();
    const player = players.made.at(-1);
    expect(player.path).toBe(`${DIR}/${ARCHIVE}`);
    expect(player.played).toEqual([3]);

    // Back: the current take's events and audio again.
    await click(byText(el, ".earlier-take button", "Back to the current take"));
    await settle();
    expect(eventRows(el)).toEqual(["0:00⏺Recording started", "0:03⏺Recording stopped"]);
    expect(players.made.at(-1).path).toBe(`${DIR}/audio.wav`);
    expect(el.querySelector(".earlier-take")).toBeNull();
  });

  it("the session's audio read again late, as after a stop, leaves an earlier take playing; the current take plays on", async () => {
    const { p, el } = await openTwoTakes();
    await click(byText(el, ".takes button", "1 · 0:05"));
    await settle();
    await click(byText(el, ".side-tabs button", "Events"));
    await click(byText(el, ".events li button", "ask about entropy"));
    await settle();
    const earlier = players.made.at(-1);
    await act(async () => p.app.actions.reloadAudio());
    await settle();
    expect(players.made.at(-1)).toBe(earlier);
    expect(earlier).toMatchObject({ path: `${DIR}/${ARCHIVE}`, paused: false, played: [3] });

    await click(byText(el, ".earlier-take button", "Back to the current take"));
    await settle();
    const current = players.made.at(-1);
    current.currentTime = 1.5;
    await act(async () => current.play());
    await act(async () => p.app.actions.reloadAudio());
    await settle();
    const again = players.made.at(-1);
    expect(again).not.toBe(current);
    expect(again).toMatchObject({ path: `${DIR}/audio.wav`, paused: false, played: [1.5] });
  });

  it("a row of the earlier take clicked before the screen has made that take's player plays it there once its file is read", async () => {
    const p = twoTakes();
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    const stand = (readyState) => ({
      readyState,
      paused: true,
      currentTime: 0,
      played: [],
      prime() {},
      pause() {},
      async play() {
        this.paused = false;
        this.played.push(this.currentTime);
      },
    });
    const current = stand(1);
    p.app.actions.setPlayer(current, p.app.actions.playerKey());
    // The earlier take chosen and its row clicked while the screen still has the current take's
    // player: the time and the play wait for the earlier take's own player.
    p.app.actions.showTake(0);
    await p.app.actions.playFrom(3000);
    expect(current).toMatchObject({ currentTime: 0, played: [] });
    expect(p.app.store.get().session).toMatchObject({ take: 0, pendingSeekMs: 3000, pendingPlay: true });
    const earlier = stand(0);
    p.app.actions.setPlayer(earlier, p.app.actions.playerKey());
    earlier.readyState = 1;
    await p.app.actions.playerReady(earlier, p.app.actions.playerKey());
    expect(earlier).toMatchObject({ paused: false, played: [3] });
    expect(p.app.store.get().session).toMatchObject({ pendingSeekMs: null, pendingPlay: false });
  });

  it("a marker written while an earlier take is shown goes on the current take, where its player stood", async () => {
    const { p, el } = await openTwoTakes();
    await act(async () => p.app.actions.seek(2000));
    await click(byText(el, ".takes button", "1 · 0:05"));
    await act(async () => p.app.actions.addMarker("📍", "later"));
    expect(p.events.at(-1)).toMatchObject({ t: "marker", timestamp_ms: 2000, note: "later" });
    expect(p.app.store.get().status.text).toBe("Marker at 0:02 of the current take (Take 2)");
  });

  it("a search hit of the earlier take opens that take at its moment and says which take it is", async () => {
    const p = twoTakes();
    await p.app.start();
    const el = await drawApp(p);
    const hit = { source: "marker", course: "Physics", session_id: "Physics_1", doc_id: null, page: null, timestamp_ms: 3000, text: "ask about entropy", score: null, marker: "⭐ Important" };
    await act(async () => p.app.actions.openHit(hit));
    await settle();
    expect(p.app.store.get().session.take).toBe(0);
    expect(p.app.store.get().status.text).toBe(`Take 1 of 2, an earlier take (0:05, ${ARCHIVE}): at 0:03`);
    expect(players.made.at(-1)).toMatchObject({ path: `${DIR}/${ARCHIVE}`, currentTime: 3 });
    expect(el.querySelector(".earlier-take").textContent).toContain("Take 1 of 2");

    // The players read their headers late: the current take's as the screen moves to the earlier
    // take, after it is drawn for it and before its player is made; then the current take's
    // player after it was let go. The earlier take's player still goes to the moment asked for.
    players.hold = true;
    await act(async () => p.app.actions.showTake(null));
    await settle();
    const current = players.made.at(-1);
    expect(current.path).toBe(`${DIR}/audio.wav`);
    const [currentReady] = players.ready.splice(0);
    p.app.actions.showTake(0, 3000);
    await new Promise((r) => setTimeout(r, 0));
    currentReady();
    await settle();
    const earlier = players.made.at(-1);
    expect(earlier.path).toBe(`${DIR}/${ARCHIVE}`);
    expect(current.currentTime).toBe(0);
    for (const ready of players.ready.splice(0)) await act(async () => ready());
    expect(earlier.currentTime).toBe(3);

    players.hold = false;

    // The same hit again while the session is open, after going back: the earlier take again.
    await act(async () => p.app.actions.showTake(null));
    await act(async () => p.app.actions.openHit(hit));
    await settle();
    expect(p.app.store.get().session.take).toBe(0);
    // A hit of the current take shows the current take.
    await act(async () => p.app.actions.openHit({ ...hit, source: "transcript", text: "nothing of the earlier take" }));
    await settle();
    expect(p.app.store.get().session.take).toBeNull();
    expect(players.made.at(-1).path).toBe(`${DIR}/audio.wav`);
  });

  it("R asks whether to continue or start a new take, and says what each does", async () => {
    const { p, el } = await openTwoTakes();
    await act(async () => p.app.actions.record());
    const body = el.querySelector(".modal-body").textContent;
    expect(body).toContain("Continue the takeRecords on from 0:03, at the end of the same recording");
    expect(body).toContain("Start a new takeRecords a new recording from 0:00 with a time line of its own. The 0:03 one is kept beside it, with its events, as Take 2");
    expect([...el.querySelectorAll(".modal button")].map((b) => b.textContent)).toEqual(["Start a new take", "Continue the take", "Cancel"]);
  });
});

describe("a note after a continued take", () => {
  // The audio's length is read after the stop; the page's player is made for the file between, and
  // reads its header before the length is in or only after it (the screen not yet drawn anew).
  it.each([
    ["before", true],
    ["after", false],
  ])("is logged at the take's end, the first player's header read %s the length", async (_, early) => {
    let release = null;
    const p = fakeProgram({
      audio_info: () => (release ? new Promise((r) => (release = () => r({ exists: true, duration_ms: 9500, sample_rate: 48000, channels: 1 }))) : { exists: true, duration_ms: 4000, sample_rate: 48000, channels: 1 }),
      stop_recording: () => ({ is_recording: false, is_paused: false, elapsed_ms: 9500, sample_rate: 48000, channels: 1 }),
    });
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    p.app.store.set((s) => ({ session: { ...s.session, documentId: "doc_0", page: 1 } }));
    await p.app.actions.startRecording(false);
    expect(p.app.store.get().status.text).toBe("Recording: continuing the take at 0:04");
    release = true;
    const stopping = p.app.actions.stopRecording();
    await new Promise((r) => setTimeout(r, 0));
    const stand = () => ({ readyState: 0, paused: true, currentTime: 0, pause() {} });
    const ready = (player, key) => {
      player.readyState = 1;
      p.app.actions.playerReady(player, key);
    };
    const first = stand();
    p.app.actions.setPlayer(first);
    const key = p.app.actions.playerKey();
    if (early) ready(first, key);
    release();
    await stopping;
    if (!early) ready(first, key);
    expect(first.currentTime).toBe(early ? 9.5 : 0);
    // The length read, the player is made again for the file: it starts where the take ended.
    expect(p.app.store.get().session.pendingSeekMs).toBe(9500);
    const second = stand();
    p.app.actions.setPlayer(second);
    await p.app.actions.addAnnotation("text", { x: 0.2, y: 0.2, content: "ask about the second law" }, "#ffd84d");
    expect(p.events.find((e) => e.t === "slide_annotation").timestamp_ms).toBe(9500);
    ready(second, p.app.actions.playerKey());
    expect(second.currentTime).toBe(9.5);
  });
});

describe("transcript lines in their takes", () => {
  const said = (text, extra = {}) => rec("transcript", 1000, { end_ms: 2000, text, source: "whisper", ...extra });
  it.each([
    {
      name: "a log from before takes were named reads as it always did, both runs of a take kept",
      log: [start(), said("a"), said("a"), start(), said("b")],
      placed: [start(), said("a"), said("a"), start(), said("b")],
    },
    {
      name: "an earlier take transcribed later: its lines go to the end of its own take",
      log: [start(), marker(3000, "m"), start(), said("x", { take: 1, run: 1 }), said("y", { take: 2, run: 2 })],
      placed: [start(), marker(3000, "m"), said("x", { take: 1, run: 1 }), start(), said("y", { take: 2, run: 2 })],
    },
    {
      name: "a second transcription of a take replaces the first, whatever the other take has",
      log: [start(), said("old"), start(), said("b", { take: 2, run: 1 }), said("new", { take: 1, run: 2 }), said("b2", { take: 2, run: 3 })],
      placed: [start(), said("new", { take: 1, run: 2 }), start(), said("b2", { take: 2, run: 3 })],
    },
  ])("$name", ({ log, placed }) => {
    expect(placeTranscripts(log)).toEqual(placed);
  });
});

describe("transcribing a take of a lecture of two", () => {
  const WORDS = { t: "transcript", timestamp_ms: 1000, end_ms: 2500, text: "entropy never falls", source: "whisper", take: 1, run: 1 };
  const transcriptText = (el) => el.querySelector(".transcript, .panel-empty")?.textContent ?? "";
  async function openWithTranscription(extra = {}) {
    const p = twoTakes({ get_transcription_settings: () => ({ provider: "whisper" }), start_transcription: () => null, ...extra });
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    return { p, el: await drawApp(p) };
  }
  const finish = async (p) => {
    p.emit("whisper-transcribe-progress", { current_ms: 5000, done: true, total_ms: 5000 });
    await vi.waitFor(() => expect(p.app.store.get().status.text).toContain("finished"));
    await settle();
  };

  it("the earlier take shown is the one transcribed, and its lines are read in it only", async () => {
    const { p, el } = await openWithTranscription();
    await click(byText(el, ".takes button", "1 · 0:05"));
    await settle();
    expect(transcriptText(el)).toBe("Take 1 has no transcript yet. Press \u201cTranscribe Take 1\u201d to read it here.");
    await click(byText(el, ".transcribing button", "Transcribe Take 1"));
    await settle();
    expect(p.argsOf("start_transcription")).toEqual([{ backend: "whisper", take: 1, file: ARCHIVE }]);
    expect(p.app.store.get().jobs[TRANSCRIPTION].title).toBe("Transcribing Lecture of 2025-03-04 09:05, Take 1");

    // Its lines come after the second take was made: they are the first take's.
    p.events.push(WORDS);
    await finish(p);
    expect(p.app.store.get().status.text).toBe("Transcription of Take 1 of Lecture of 2025-03-04 09:05 finished");
    expect(transcriptText(el)).toContain("entropy never falls");
    await click(byText(el, ".earlier-take button", "Back to the current take"));
    await settle();
    expect(transcriptText(el)).toBe("Take 2 has no transcript yet. Press \u201cTranscribe Take 2\u201d to read it here.");
    await click(byText(el, ".transcribing button", "Transcribe Take 2"));
    await settle();
    expect(p.argsOf("start_transcription").at(-1)).toEqual({ backend: "whisper", take: 2 });
  });

  it("a take transcribed again is asked about first, and the new lines replace the old ones", async () => {
    const { p, el } = await openWithTranscription();
    p.events.push(WORDS);
    await act(async () => p.app.actions.reloadEvents());
    await click(byText(el, ".takes button", "1 · 0:05"));
    await settle();
    await click(byText(el, ".transcribing button", "Transcribe Take 1 again"));
    expect(p.argsOf("start_transcription")).toEqual([]);
    expect(el.querySelector(".modal h3").textContent).toBe("Transcribe Take 1 again?");
    await click(byText(el, ".modal button", "Cancel"));
    expect(p.argsOf("start_transcription")).toEqual([]);
    await click(byText(el, ".transcribing button", "Transcribe Take 1 again"));
    await click(byText(el, ".modal button", "Transcribe again"));
    await settle();
    expect(p.argsOf("start_transcription")).toEqual([{ backend: "whisper", take: 1, file: ARCHIVE }]);

    p.events.push({ ...WORDS, text: "entropy never decreases", run: 2 });
    await finish(p);
    const lines = p.app.store.get().session.events.filter((e) => e.t === "transcript").map((e) => e.text);
    expect(lines).toEqual(["entropy never decreases"]);
    expect(transcriptText(el)).toContain("entropy never decreases");
    expect(transcriptText(el)).not.toContain("entropy never falls");
  });

  it("a search hit of the current take after one of the earlier take says the take shown now", async () => {
    const { p } = await openWithTranscription();
    p.events.push(WORDS, { ...WORDS, take: 2, run: 2, text: "heat flows" });
    await act(async () => p.app.actions.reloadEvents());
    const hit = { source: "transcript", course: "Physics", session_id: "Physics_1", doc_id: null, page: null, timestamp_ms: 1000, score: null };
    await act(async () => p.app.actions.openHit({ ...hit, text: "entropy never falls" }));
    await settle();
    expect(p.app.store.get().status.text).toBe(`Take 1 of 2, an earlier take (0:05, ${ARCHIVE}): at 0:01`);
    await act(async () => p.app.actions.openHit({ ...hit, text: "heat flows" }));
    await settle();
    expect(p.app.store.get().session.take).toBeNull();
    expect(p.app.store.get().status.text).toBe("Take 2 of 2, the current take: at 0:01");
  });

  it("a take shorter than a second is not listed as 0:00, and a take recording shows no old length", async () => {
    const p = twoTakes({ audio_info: () => ({ exists: true, duration_ms: 400, sample_rate: 16000, channels: 1 }) });
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    const el = await drawApp(p);
    expect([...el.querySelectorAll(".takes button")].map((b) => b.textContent)).toEqual(["1 · 0:05", "2 · 0.4 s · current"]);
    await act(async () => p.app.actions.startRecording(true));
    p.events.push(start());
    await act(async () => p.app.actions.reloadEvents());
    await settle();
    expect([...el.querySelectorAll(".takes button")].map((b) => b.textContent).at(-1)).toBe("3 · recording · current");
  });

  it("the stop says the length the player shows", async () => {
    const p = fakeProgram({
      audio_info: () => ({ exists: true, duration_ms: 5040, sample_rate: 16000, channels: 1 }),
      stop_recording: () => ({ is_recording: false, is_paused: false, elapsed_ms: 4960, sample_rate: 16000, channels: 1 }),
    });
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    await p.app.actions.startRecording(true);
    await p.app.actions.stopRecording();
    expect(p.app.store.get().status.text).toBe("Recording stopped at 0:05");
  });
});
