// The open session: its record, event log and audio; the recorder; playback; what the page logs
// (slide changes, markers, highlights, notes); audio import, documents and export.

import { importSaid } from "./imports.js";
import {
  annotationDelete,
  annotationEvent,
  annotationUpdate,
  foldAnnotations,
  markerEvent,
  newAnnotationId,
  slideChangeEvent,
} from "./events.js";
import { sessionDir } from "./files.js";
import { counted, errorText, formatClock, formatDuration, importWork, inWords, sessionTitle } from "./format.js";
import { finishJob, startJob } from "./jobs.js";
import { DOCUMENT_FILTERS } from "./library.js";
import { isArchiveName, placeTranscripts, shownTakeOf as shownTake, takeName, takeOfHit, takesOf } from "./takes.js";

export const AUDIO_FILTERS = [
  {
    name: "Audio",
    extensions: ["wav", "mp3", "m4a", "aac", "flac", "ogg", "oga", "opus", "webm", "mka", "mkv", "mp4", "WAV", "MP3", "M4A", "FLAC", "OGG"],
  },
  { name: "All files", extensions: ["*"] },
];

// How much longer than the recorder measured a take its file may be: what was written after.
const STOP_TAIL_MS = 2000;
const POLL_MS = 250;
export const IMPORT_JOB = "import";

export function sessionActions(ctx) {
  const { cmd, files } = ctx;
  const session = () => ctx.get().session;
  const setSession = (part) =>
    ctx.set((s) => (s.session ? { session: { ...s.session, ...(typeof part === "function" ? part(s.session) : part) } } : null));
  let player = null; // the session screen's player
  let playerFor = null; // the take and file it was made for (playerKey), null: taken as the shown one's
  let polling = false;

  // The player of the take shown now. After another take is chosen, the screen makes that take's
  // player only once it is drawn anew: until then the one it had is no player of the shown take,
  // and what is asked of the shown take (a time, a play) waits for its own player.
  const shownPlayer = () => (player && (playerFor == null || playerFor === ctx.actions.playerKey()) ? player : null);

  const recordingHere = () => {
    const r = ctx.get().recording;
    const s = session();
    return !!r && !!s && r.dir === s.dir;
  };

  let reveals = 0;
  // The marker dialog's moment while a take runs: the recorder's position read after M ({ draft,
  // reading }), which the marker waits for when it is saved before the answer came.
  let draftRead = null;

  // The recorder's state from a reply. `sentAt` is when the command was sent: the position was
  // read somewhere between then and the reply, so the page's clock takes the middle of the two.
  function setRecording(state, owner, sentAt = null) {
    if (!state.is_recording) {
      ctx.set({ recording: null });
      return;
    }
    const now = ctx.now();
    const polledAt = sentAt == null ? now : (sentAt + now) / 2;
    ctx.set((s) => ({
      recording: { ...(s.recording || {}), ...(owner || {}), state, polledAt },
    }));
    if (!polling) poll();
  }

  // While a take runs its position is read four times a second, one read at a time; between two
  // reads the page's clock runs on from the last one (positionNow).
  async function poll() {
    polling = true;
    try {
      while (ctx.get().recording) {
        await new Promise((r) => setTimeout(r, POLL_MS));
        if (!ctx.get().recording) break;
        try {
          const sentAt = ctx.now();
          const elapsed = await cmd.currentTimeMs();
          const polledAt = (sentAt + ctx.now()) / 2;
          ctx.set((s) => (s.recording ? { recording: { ...s.recording, state: { ...s.recording.state, elapsed_ms: elapsed }, polledAt } } : null));
        } catch (e) {
          sessionFail("read the recording position", e);
          break;
        }
      }
    } finally {
      polling = false;
    }
  }

  // A take that ended by itself (its audio could not be written on): the recorder's words say why
  // and how much is saved, and its commands answer them until the next start.
  const endedWords = (e) => {
    const text = errorText(e);
    return text.startsWith("Recording stopped: ") ? text : null;
  };
  async function takeEnded(words, elapsedMs = null) {
    const take = ctx.get().recording;
    ctx.set({ recording: null });
    standAtTakeEnd(take, elapsedMs ?? take?.state?.elapsed_ms);
    ctx.report(words, "error");
    if (take?.course) await ctx.actions.refreshDetails(take.course, take.sessionId);
    await ctx.actions.reloadEvents();
    await ctx.actions.reloadAudio();
  }

  // After a take of the open session the player stands where the take ended, as after playing it
  // through: what the student writes next goes on the time line after the take, not at its start.
  // A time asked for during the take is kept instead.
  function standAtTakeEnd(take, elapsedMs) {
    const s = session();
    if (!take || !s || take.dir !== s.dir || s.pendingSeekMs != null || !(elapsedMs > 0)) return;
    setSession({ pendingSeekMs: elapsedMs });
  }

  // Pause or resume: the reply is the recorder's new state; the log has a line more.
  async function changeTake(call, what, [text, kind]) {
    try {
      const sentAt = ctx.now();
      setRecording(await call(), null, sentAt);
      ctx.report(text, kind);
    } catch (e) {
      if (endedWords(e)) return takeEnded(endedWords(e));
      sessionFail(what, e);
    }
    await ctx.actions.reloadEvents();
  }

  // A failure of the open session's work: said, then, when the session's folder is gone from the
  // library, the session is closed with a word instead of failing action after action.
  let checking = null;
  function sessionFail(what, e, action = null) {
    ctx.fail(what, e, action);
    const s = session();
    if (!s || checking) return;
    checking = (async () => {
      try {
        const listed = await cmd.listSessions(s.course);
        const still = Array.isArray(listed) && listed.some((m) => m.session_id === s.sessionId);
        if (!still && session()?.dir === s.dir) {
          ctx.actions.closeSession();
          ctx.report(`“${sessionTitle(s.meta)}” is no longer in the library folder (its folder was moved or deleted), so it was closed.`, "error");
          await ctx.actions.loadSessions(s.course);
        }
      } catch {
        // the failure already said is what the user needs to see
      } finally {
        checking = null;
      }
    })();
  }

  async function loadSessionData() {
    const s = session();
    if (!s) return;
    const [events, audio, rec] = await Promise.allSettled([cmd.readEvents(), cmd.audioInfo(), cmd.recordingState(), loadArchives()]);
    if (session()?.dir !== s.dir) return;
    if (events.status === "fulfilled") setSession({ events: placeTranscripts(events.value), eventsError: "" });
    else {
      setSession({ events: [], eventsError: inWords(errorText(events.reason)) });
      sessionFail("read the session's events", events.reason);
    }
    if (audio.status === "fulfilled") setSession({ audio: audio.value });
    else sessionFail("read the session's audio", audio.reason);
    if (rec.status === "fulfilled") {
      if (rec.value.is_recording && !ctx.get().recording) setRecording(rec.value, { dir: null, title: "another session" });
      else if (!rec.value.is_recording && ctx.get().recording) ctx.set({ recording: null });
    }
  }

  function freshSession(meta, dir, target = {}) {
    const viewable = (meta.documents || []).filter((d) => d.viewable);
    const doc = viewable.find((d) => d.id === target.documentId) || viewable[0] || null;
    return {
      course: meta.course,
      sessionId: meta.session_id,
      dir,
      meta,
      events: [],
      eventsError: "",
      audio: null,
      // The player streams the audio file through the asset protocol; `version` changes after a
      // new take or import, so the player reads the file's header again.
      playback: { version: 0 },
      documentId: doc ? doc.id : null,
      page: target.page || 1,
      pendingSeekMs: target.timeMs ?? null,
      pendingPlay: false,
      sidecars: {},
      pageCounts: {},
      mode: null,
      askTake: false,
      markerDraft: null,
      // The earlier takes' files in the session folder ({ name, durationMs }), and the take shown
      // when it is an earlier one (its index; null: the current take). While one is, `heldMs` is
      // where the current take's player stood: what the student writes goes there.
      archives: [],
      take: null,
      heldMs: null,
      // Counts the times the session was shown (opened, or a hit of it followed): the library
      // brings its row into sight each time.
      reveal: ++reveals,
    };
  }

  // The earlier takes' files: the archives in the session folder, with their lengths (each read
  // once: an archive does not change).
  async function loadArchives() {
    const s = session();
    if (!s || !ctx.fs?.readDir) return;
    let entries;
    try {
      entries = await ctx.fs.readDir(s.dir);
    } catch {
      // Without the listing the earlier takes are shown without their audio.
      return;
    }
    const known = new Map(s.archives.map((a) => [a.name, a]));
    const names = (Array.isArray(entries) ? entries : []).filter((e) => e && e.isFile && isArchiveName(e.name)).map((e) => e.name);
    const archives = await Promise.all(
      names.map(async (name) => {
        if (known.has(name)) return known.get(name);
        const wav = await files.wavInfo(`${s.dir}/${name}`);
        return { name, durationMs: wav ? wav.durationMs : null };
      }),
    );
    if (session()?.dir === s.dir) setSession({ archives });
  }

  return {
    setPlayer(el, key = null) {
      player = el;
      playerFor = key;
    },
    playerPositionMs: () => (player ? Math.round(player.currentTime * 1000) : 0),

    // The take's position now, on the page's clock: the last reply's position, run on by the time
    // since while the take is not paused. Null when no take runs. Shown as the take's clock; what
    // the page logs during a take is stamped by the program instead (logEvent).
    positionNow() {
      const r = ctx.get().recording;
      if (!r) return null;
      if (r.state.is_paused) return r.state.elapsed_ms;
      return Math.max(0, Math.round(r.state.elapsed_ms + (ctx.now() - r.polledAt)));
    },

    // The file the player reads the shown take's audio from (null for an earlier take whose file
    // is not in the session folder).
    audioPath() {
      const s = session();
      if (!s) return null;
      const take = shownTake(s);
      if (take && !take.current) return take.file ? `${s.dir}/${take.file}` : null;
      return `${s.dir}/${s.meta.audio_file || "audio.wav"}`;
    },

    // The session's takes (takes.js), the last one the current take.
    takes: () => (session() ? takesOf(session()) : []),
    shownTake: () => (session() ? shownTake(session()) : null),

    // What the player has to play: the session's audio for the current take, the archive for an
    // earlier one.
    shownAudio() {
      const s = session();
      if (!s) return null;
      const take = shownTake(s);
      if (!take || take.current) return s.audio;
      return { exists: !!take.file, duration_ms: take.lengthMs };
    },

    // Shows take `index` (null or the last: the current take), at `atMs` of it when given. The
    // current take's place is kept while an earlier one is shown, and taken again on the way back.
    showTake(index, atMs = null) {
      const s = session();
      if (!s || recordingHere()) return false;
      const takes = takesOf(s);
      const earlier = index != null && takes[index] && !takes[index].current ? index : null;
      if (earlier === s.take) {
        if (atMs != null) ctx.actions.seek(atMs);
        return true;
      }
      if (player && !player.paused) player.pause();
      const held = s.take == null ? ctx.actions.eventTime() : s.heldMs;
      if (earlier == null) setSession({ take: null, heldMs: null, pendingSeekMs: atMs ?? held, pendingPlay: false });
      else setSession({ take: earlier, heldMs: held, pendingSeekMs: atMs ?? 0, pendingPlay: false });
      return true;
    },

    // Shows what a link or a search hit points to in the open session: its slide, the take that
    // holds it, and its moment there.
    async showTarget(target = {}) {
      const s = session();
      if (!s) return;
      setSession({ reveal: ++reveals });
      // The library shows the session's course beside it.
      if (ctx.get().library.course !== s.course) await ctx.actions.loadSessions(s.course);
      if (target.documentId && target.page) await ctx.actions.showPage(target.documentId, target.page);
      const now = session();
      const takes = takesOf(now);
      const k = takeOfHit(takes, now.events, foldAnnotations(now.events), target.hit);
      const current = k == null || takes[k].current;
      if (!current && ctx.actions.showTake(k, target.timeMs)) {
        const take = takes[k];
        const file = take.file ? `, ${take.file}` : ", whose recording is not in the session folder";
        ctx.report(`${takeName(take)} of ${takes.length}, an earlier take (${formatClock(take.lengthMs)}${file}): at ${formatClock(target.timeMs ?? 0)}`, "info");
        return;
      }
      if (now.take != null) ctx.actions.showTake(null, target.timeMs);
      else if (target.timeMs != null) await ctx.actions.seek(target.timeMs);
      // The status line tells the take shown, also when it is the current one again.
      if (takes.length > 1 && target.hit) ctx.report(`${takeName(takes.at(-1))} of ${takes.length}, the current take: at ${formatClock(target.timeMs ?? 0)}`, "info");
    },

    // Shows a session that is already the active one (just created).
    async showSession(meta, target = {}) {
      const root = ctx.get().root;
      const dir = root ? sessionDir(root, meta.course, meta.session_id) : await cmd.currentSession();
      ctx.set({ session: freshSession(meta, dir, target.hit ? { ...target, timeMs: null } : target), screen: "session" });
      await loadSessionData();
      if (target.hit) await ctx.actions.showTarget(target);
      else if (target.timeMs != null) await ctx.actions.seek(target.timeMs);
    },

    async openSession(course, sessionId, target = {}) {
      let meta;
      try {
        meta = await cmd.openSession(course, sessionId);
      } catch (e) {
        ctx.fail(`open ${sessionId}`, e);
        return false;
      }
      await ctx.actions.showSession(meta, target);
      // Opened from a link or a search hit: the library shows the session's course beside it.
      const lib = ctx.get().library;
      if (!lib.courses.includes(meta.course)) {
        ctx.set((s) => ({ library: { ...s.library, course: meta.course } }));
        await ctx.actions.loadCourses();
      } else if (lib.course !== meta.course) await ctx.actions.loadSessions(meta.course);
      return true;
    },

    closeSession() {
      ctx.set((s) => ({ session: null, screen: s.screen === "session" ? "library" : s.screen }));
    },

    async reloadEvents() {
      const s = session();
      if (!s) return;
      try {
        const events = placeTranscripts(await cmd.readEvents());
        if (session()?.dir === s.dir) setSession({ events, eventsError: "" });
      } catch (e) {
        // A session closed meanwhile (deleted, another opened) has nothing left to fail.
        if (session()?.dir === s.dir) sessionFail("read the session's events", e);
      }
    },

    // The audio read again after a take or an import: the player starts anew on the file, where
    // the one before it stood (or was asked to go), playing if it played.
    async reloadAudio() {
      const s = session();
      if (!s) return;
      try {
        const audio = await cmd.audioInfo();
        if (session()?.dir !== s.dir) return;
        const shown = shownPlayer();
        const current = session().take == null && shown?.readyState >= 1;
        const at = current ? ctx.actions.playerPositionMs() : null;
        const playing = current && !shown.paused;
        setSession((x) => ({
          audio,
          playback: { version: x.playback.version + 1 },
          pendingSeekMs: x.pendingSeekMs ?? at,
          pendingPlay: x.pendingPlay || playing,
        }));
      } catch (e) {
        sessionFail("read the session's audio", e);
      }
      await loadArchives();
    },

    // The audio position an event of the page is logged at, taken at the moment the student acts:
    // where playback stands, or while an earlier take is shown, where the current take's player
    // was left. While this session records, the take's position on the page's clock: a stand-in
    // only, the program stamps the event with the recorder's own position as it logs it.
    eventTime() {
      if (recordingHere()) return ctx.actions.positionNow();
      const s = session();
      if (s?.take != null) return s.heldMs ?? 0;
      const pending = s?.pendingSeekMs;
      return pending != null ? pending : ctx.actions.playerPositionMs();
    },

    appendEvent: async (event) => !!(await ctx.actions.logEvent(event)),

    // Appends a page event and gives it as logged (null when it could not be). While this session
    // records, an event of the moment (`now`) is stamped by the program with the recorder's
    // position when the program has it, never with the page's estimate, which lags behind or runs
    // ahead of the audio when the machine is busy.
    async logEvent(event, now = true) {
      const s = session();
      if (!s) return null;
      const atTake = now && recordingHere();
      let logged = event;
      try {
        const stamped = await cmd.appendEvent(event, atTake);
        if (atTake && typeof stamped === "number") logged = { ...event, timestamp_ms: stamped };
      } catch (e) {
        sessionFail("save to the session's log", e);
        return null;
      }
      if (session()?.dir === s.dir) setSession((x) => ({ events: [...x.events, logged] }));
      return logged;
    },

    // --- Recorder ---------------------------------------------------------------------------------

    // R: resume a paused take, start one, or ask first when the session already has audio.
    async record() {
      const r = ctx.get().recording;
      if (r) {
        if (r.state.is_paused) return ctx.actions.resumeRecording();
        return;
      }
      const s = session();
      if (!s) return;
      // A take is recorded on the current take's time line.
      if (s.take != null) ctx.actions.showTake(null);
      if (s.audio && s.audio.exists) {
        setSession({ askTake: true });
        return;
      }
      return ctx.actions.startRecording(false);
    },

    cancelTakeChoice: () => setSession({ askTake: false }),

    // fresh false continues the existing take when the device matches it; true archives it.
    async startRecording(fresh) {
      const s = session();
      if (!s) return;
      if (s.take != null) ctx.actions.showTake(null);
      setSession({ askTake: false });
      if (player && !player.paused) player.pause();
      const had = !!s.audio?.exists;
      try {
        const sentAt = ctx.now();
        const state = await cmd.startRecording(fresh);
        setRecording(state, { dir: s.dir, title: sessionTitle(s.meta), course: s.course, sessionId: s.sessionId }, sentAt);
        let words = "Recording";
        if (state.elapsed_ms > 0) words = `Recording: continuing the take at ${formatClock(state.elapsed_ms)}`;
        else if (had && !fresh) words = "Recording a new take: the microphone does not match the earlier recording, which is kept beside it";
        else if (had) words = "Recording a new take; the earlier recording is kept beside it";
        ctx.report(words, "ok");
      } catch (e) {
        sessionFail("start recording", e);
      }
      await ctx.actions.reloadEvents();
      // A new take set the earlier audio aside.
      await loadArchives();
    },

    // The event of a take that ended by itself.
    takeEndedByItself: (payload) => takeEnded(payload?.message || "Recording stopped", payload?.elapsed_ms ?? null),

    pauseRecording: () => changeTake(cmd.pauseRecording, "pause the recording", ["Recording paused", "info"]),
    resumeRecording: () => changeTake(cmd.resumeRecording, "resume the recording", ["Recording", "ok"]),


    async stopRecording() {
      const take = ctx.get().recording;
      if (!take) return;
      let stoppedMs = null;
      try {
        const state = await cmd.stopRecording();
        ctx.set({ recording: null });
        standAtTakeEnd(take, state.elapsed_ms);
        stoppedMs = state.elapsed_ms;
        if (take.course) await ctx.actions.refreshDetails(take.course, take.sessionId);
      } catch (e) {
        if (endedWords(e)) return takeEnded(endedWords(e));
        sessionFail("stop the recording", e);
        try {
          setRecording(await cmd.recordingState());
        } catch {
          // the failure above is what the user needs to see
        }
      }
      await ctx.actions.reloadEvents();
      await ctx.actions.reloadAudio();
      // The length the player shows: the file's, which holds the little the recorder wrote after
      // it measured the take (a file of another length is not this take's).
      if (stoppedMs != null) {
        const file = session()?.dir === take.dir && session()?.audio?.exists ? session().audio.duration_ms : null;
        const ms = file != null && file >= stoppedMs && file <= stoppedMs + STOP_TAIL_MS ? file : stoppedMs;
        ctx.report(`Recording stopped at ${formatClock(ms)}`, "ok");
      }
    },

    // --- Audio import -----------------------------------------------------------------------------

    async importAudio() {
      const s = session();
      if (!s) return;
      let path;
      try {
        path = await ctx.dialog({ multiple: false, title: "Import an audio file", filters: AUDIO_FILTERS });
      } catch (e) {
        return ctx.fail("open the file chooser", e);
      }
      if (!path) return;
      const name = String(path).split("/").pop();
      ctx.setJobs((jobs) => startJob(jobs, IMPORT_JOB, { kind: IMPORT_JOB, title: `Importing ${name}`, dir: s.dir }));
      ctx.report(`Importing ${name}… (you can go on working meanwhile)`, "busy");
      try {
        const report = await cmd.importAudio(path);
        ctx.setJobs((jobs) => finishJob(jobs, IMPORT_JOB, "done"));
        ctx.report(importSaid(name, report), report.undecoded_ms > 0 ? "warn" : "ok");
        if (session()?.dir === s.dir) {
          if (session().take != null) ctx.actions.showTake(null);
          await ctx.actions.reloadAudio();
          await ctx.actions.reloadEvents();
        }
        await ctx.actions.refreshDetails(s.course, s.sessionId);
      } catch (e) {
        ctx.setJobs((jobs) => finishJob(jobs, IMPORT_JOB, "failed", inWords(errorText(e))));
        sessionFail(`import ${name}`, e);
      }
    },

    // --- Playback ---------------------------------------------------------------------------------

    // Whether the player can play: the shown take has audio and no take of the session runs.
    loadPlayback() {
      const s = session();
      return !!s && !!ctx.actions.shownAudio()?.exists && !recordingHere();
    },

    async seek(ms) {
      const p = shownPlayer();
      if (!ctx.actions.loadPlayback() || !p) {
        setSession({ pendingSeekMs: ms });
        return;
      }
      if (p.readyState >= 1) {
        p.currentTime = Math.max(0, ms / 1000);
        if (session().pendingSeekMs != null) setSession({ pendingSeekMs: null });
      } else setSession({ pendingSeekMs: ms });
    },

    // What the screen's player is made for: the shown take's file, and the current take's file's
    // version (it is read again after a take or an import). An earlier take's file is written once.
    playerKey() {
      const s = session();
      if (!s) return null;
      const take = shownTake(s);
      const path = ctx.actions.audioPath();
      return take && !take.current ? path : `${s.playback.version}:${path}`;
    },

    // The player made for `key` has read its file's header: it goes to the time asked for before
    // then, and plays if a play was asked for. A player the screen has moved on from (another take,
    // the file read again) leaves both to its successor, even before the screen is drawn anew.
    playerReady(p, key) {
      const s = session();
      if (!s || key !== ctx.actions.playerKey()) return;
      if (s.pendingSeekMs != null) {
        p.currentTime = s.pendingSeekMs / 1000;
        setSession({ pendingSeekMs: null });
      }
      if (!s.pendingPlay) return;
      setSession({ pendingPlay: false });
      return ctx.actions.playPause();
    },

    // A click on an event or a transcript line: the player goes there and plays from it. The
    // player's sound is started at once, in the student's action, even when the play waits for
    // the file's header or the player that replaces this one (every player sounds on the page's
    // one audio context, so the one the screen still has starts it as well as its successor).
    async playFrom(ms) {
      if (ctx.actions.loadPlayback()) player?.prime?.();
      await ctx.actions.seek(ms);
      if (!ctx.actions.loadPlayback() || !player) return;
      const p = shownPlayer();
      if (!p || p.readyState < 1) setSession({ pendingPlay: true });
      else if (p.paused) await ctx.actions.playPause();
    },

    async playPause() {
      const p = shownPlayer();
      if (!ctx.actions.loadPlayback() || !p) return;
      try {
        if (p.paused) await p.play();
        else p.pause();
      } catch (e) {
        sessionFail("play the recording", e);
      }
    },

    async skip(deltaMs) {
      if (!player) return;
      await ctx.actions.seek(Math.max(0, ctx.actions.playerPositionMs() + deltaMs));
    },

    // --- Slides, markers, annotations -------------------------------------------------------------

    // Shows a page; while this session records, the change is logged at the take's position.
    async showPage(documentId, page) {
      const s = session();
      if (!s) return;
      if (s.documentId === documentId && s.page === page) return;
      setSession({ documentId, page });
      if (recordingHere()) await ctx.actions.logEvent(slideChangeEvent(ctx.actions.eventTime(), page, documentId));
    },

    // H and N switch a drawing mode on and off; Escape (null) switches it off.
    setMode: (mode) => setSession((x) => ({ mode: mode === null || x.mode === mode ? null : mode })),

    setPageCount: (documentId, count) => setSession((x) => ({ pageCounts: { ...x.pageCounts, [documentId]: count } })),

    // Moves by `delta` pages within the shown document (±Infinity: to its first or last page).
    async stepPage(delta) {
      const s = session();
      if (!s || !s.documentId) return;
      const count = s.pageCounts[s.documentId] || 1;
      const page = Math.min(count, Math.max(1, delta === Infinity ? count : delta === -Infinity ? 1 : s.page + delta));
      await ctx.actions.showPage(s.documentId, page);
    },

    // M: the marker's time is taken at the key press, then the label and note are asked for. While
    // this session records, its time is the recorder's position read right after the key.
    async beginMarker() {
      const s = session();
      if (!s) return;
      const draft = { time: ctx.actions.eventTime() };
      setSession({ markerDraft: draft });
      if (!recordingHere()) return;
      const reading = cmd.currentTimeMs().then(
        (ms) => (typeof ms === "number" ? ms : null),
        () => null,
      );
      draftRead = { draft, reading };
      const ms = await reading;
      if (ms != null && session()?.markerDraft === draft) setSession({ markerDraft: { time: ms } });
    },

    cancelMarker: () => {
      draftRead = null;
      setSession({ markerDraft: null });
    },

    // `time`: the dialog's moment (beginMarker); none for a marker of this moment (Shift+M).
    async addMarker(label, note, time = null) {
      const s = session();
      if (!s) return false;
      let at = time;
      const read = draftRead;
      if (at != null && read && (s.markerDraft === read.draft || s.markerDraft?.time === at)) at = (await read.reading) ?? at;
      const logged = await ctx.actions.logEvent(markerEvent(at ?? ctx.actions.eventTime(), label, note, s.documentId ? s.page : null, s.documentId), at == null);
      const ok = !!logged;
      if (ok) {
        at = logged.timestamp_ms;
        if (draftRead === read) draftRead = null;
        setSession({ markerDraft: null });
        const onCurrent = session()?.take != null ? ` of the current take (${takeName(takesOf(session()).at(-1))})` : "";
        ctx.report(`Marker at ${formatClock(at)}${onCurrent}`, "ok");
      }
      return ok;
    },

    // `geometry` in page fractions, with the words in "content".
    async addAnnotation(kind, geometry, color) {
      const s = session();
      if (!s || !s.documentId) return null;
      const id = newAnnotationId();
      const event = annotationEvent({ id, kind, documentId: s.documentId, page: s.page, time: ctx.actions.eventTime(), geometry, color });
      return (await ctx.actions.appendEvent(event)) ? id : null;
    },

    async updateAnnotation(id, change) {
      return ctx.actions.appendEvent(annotationUpdate(id, ctx.actions.eventTime(), change));
    },

    // Removes a highlight or note; the status line offers to bring it back as it was (same id, so
    // it keeps its place among the others).
    async deleteAnnotation(id) {
      const s = session();
      if (!s) return false;
      const was = foldAnnotations(s.events).find((a) => a.id === id);
      if (!(await ctx.actions.appendEvent(annotationDelete(id, ctx.actions.eventTime())))) return false;
      if (was) {
        const what = was.kind === "highlight" ? "highlight" : "note";
        const undo = async () => {
          if (session()?.dir !== s.dir) return ctx.report(`The ${what} belongs to a session that is no longer open.`, "error");
          const back = annotationEvent({ id: was.id, kind: was.kind, documentId: was.documentId, page: was.page, time: was.time, geometry: was.geometry, color: was.color });
          // Back at the moment it was made, not at the take's position now.
          if (await ctx.actions.logEvent(back, false)) ctx.report(`The ${what} is back`, "ok");
        };
        const text = was.content ? ` “${was.content.length > 40 ? `${was.content.slice(0, 40)}…` : was.content}”` : "";
        ctx.report(`Deleted the ${what}${text}`, "ok", { label: "Undo", run: undo });
      }
      return true;
    },

    // --- Slide text -------------------------------------------------------------------------------

    pdfBytes(doc) {
      return files.bytes(`${session().dir}/${doc.pdf_filename}`);
    },

    // The slide-text file of a document, read once per session and kept up to date by OCR.
    async loadSidecar(doc) {
      const s = session();
      if (!s || s.sidecars[doc.id] !== undefined) return s?.sidecars[doc.id] ?? null;
      const text = await files.jsonOrNull(`${s.dir}/${doc.pdf_filename}.text.json`);
      const pages = text && Array.isArray(text.pages) ? text.pages : [];
      if (session()?.dir === s.dir) setSession((x) => ({ sidecars: { ...x.sidecars, [doc.id]: pages } }));
      return pages;
    },

    async saveSlideText(documentId, page, text) {
      const s = session();
      try {
        await cmd.persistSlideOcr(documentId, page, text);
      } catch (e) {
        sessionFail(`save the text of slide ${page}`, e);
        return false;
      }
      if (session()?.dir === s?.dir)
        setSession((x) => {
          const pages = (x.sidecars[documentId] || []).filter((p) => p.index !== page);
          pages.push({ index: page, text: text.trim() });
          pages.sort((a, b) => a.index - b.index);
          return { sidecars: { ...x.sidecars, [documentId]: pages } };
        });
      return true;
    },

    // --- Documents and export ---------------------------------------------------------------------

    async addDocuments() {
      const s = session();
      if (!s || s.importing) return;
      let picked;
      try {
        picked = await ctx.dialog({ multiple: true, title: "Add slides and documents", filters: DOCUMENT_FILTERS });
      } catch (e) {
        return ctx.fail("open the file chooser", e);
      }
      const paths = !picked ? [] : Array.isArray(picked) ? picked : [picked];
      if (paths.length === 0) return;
      const work = importWork(paths);
      ctx.report(`${work}…`, "busy");
      setSession({ importing: { text: work, since: ctx.now() } });
      try {
        const meta = await cmd.addDocuments(paths);
        // The library's row of the session counts the documents it has now.
        ctx.set((x) => ({ library: { ...x.library, sessions: x.library.sessions.map((m) => (m.course === meta.course && m.session_id === meta.session_id ? meta : m)) } }));
        if (session()?.dir !== s.dir) return;
        const added = meta.documents.slice(s.meta.documents.length);
        setSession((x) => ({ meta, documentId: x.documentId ?? added.find((d) => d.viewable)?.id ?? null }));
        const broken = added.filter((d) => !d.viewable);
        ctx.report(
          broken.length ? `Added ${counted(added.length, "document")}; ${broken.length} cannot be shown` : `Added ${counted(added.length, "document")}`,
          broken.length ? "warn" : "ok",
        );
      } catch (e) {
        sessionFail("add the documents", e);
      } finally {
        if (session()?.dir === s.dir) setSession({ importing: null });
      }
    },

    async exportSession(kind) {
      try {
        const path = kind === "json" ? await cmd.exportJson() : await cmd.exportMarkdown();
        ctx.report(`Exported to ${path}`, "ok", { label: "Show in folder", run: () => ctx.actions.revealPath(path) });
        return path;
      } catch (e) {
        sessionFail(kind === "json" ? "export JSON" : "export Markdown", e);
        return null;
      }
    },

    // After a reload of the page: a take or a transcription may still be running.
    async checkRunningWork() {
      try {
        const state = await cmd.recordingState();
        if (state.is_recording) setRecording(state, { dir: null, title: "a session" });
      } catch (e) {
        ctx.fail("read the recorder's state", e);
      }
      await ctx.actions.checkTranscription();
    },
  };
}
