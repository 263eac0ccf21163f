// The library: courses, their sessions with what each holds, creating, deleting and revealing
// sessions.

import { hasTranscriptLine } from "./events.js";
import { sessionDir } from "./files.js";
import { counted, errorText, importWork, sessionTitle } from "./format.js";
import { renamedRecord } from "./rename.js";
import { placeTranscripts } from "./takes.js";

const LOG_TAIL_BYTES = 16 * 1024;
const DETAIL_READERS = 6;
const DETAIL_FLUSH_MS = 100;
// The program's words when a new session's folder is there already.
const FOLDER_EXISTS = "File exists (os error 17)";
const NEXT_SECOND_MARGIN_MS = 20;

export const DOCUMENT_FILTERS = [
  { name: "Slides and documents", extensions: ["pdf", "pptx", "ppt", "odp", "key", "PDF", "PPTX", "PPT", "ODP", "KEY"] },
  { name: "All files", extensions: ["*"] },
];

export function libraryActions(ctx) {
  const { cmd, files } = ctx;
  const lib = () => ctx.get().library;
  const setLib = (part) => ctx.set((s) => ({ library: { ...s.library, ...part } }));
  let lagSeen = 0;  // the index's lag at the last news

  // Length and transcript of each listed session, read from its files, several at a time: the
  // length from the audio file's first bytes, whether it was transcribed from the end of its log
  // (where transcript lines are appended), the whole log only when its end holds none.
  async function loadDetails(course, sessions) {
    const root = ctx.get().root;
    if (!root) return;
    const queue = [...sessions];
    const transcribed = async (log) => {
      try {
        const end = await files.tail(log, LOG_TAIL_BYTES);
        if (hasTranscriptLine(end.text, !end.whole)) return true;
        return end.whole ? false : hasTranscriptLine(await files.text(log));
      } catch {
        return false;
      }
    };
    const worker = async () => {
      for (let meta = queue.shift(); meta; meta = queue.shift()) {
        const dir = sessionDir(root, course, meta.session_id);
        const [wav, hasTranscript] = await Promise.all([
          files.wavInfo(`${dir}/${meta.audio_file || "audio.wav"}`),
          transcribed(`${dir}/events.jsonl`),
        ]);
        const detail = { durationMs: wav ? wav.durationMs : null, hasAudio: !!wav && wav.durationMs > 0, transcribed: hasTranscript };
        found[meta.session_id] = detail;
        if (!flushing) flushing = setTimeout(flush, DETAIL_FLUSH_MS);
      }
    };
    // The details read are shown a batch at a time: one redraw of the list per batch, not per
    // session (a long course would redraw its whole list hundreds of times).
    let found = {};
    let flushing = null;
    const flush = () => {
      clearTimeout(flushing);
      flushing = null;
      const batch = found;
      found = {};
      ctx.set((s) => (s.library.course === course ? { library: { ...s.library, details: { ...s.library.details, ...batch } } } : null));
    };
    await Promise.all(Array.from({ length: DETAIL_READERS }, worker));
    flush();
  }

  return {
    async loadCourses() {
      try {
        const courses = await cmd.listCourses();
        setLib({ courses, coursesState: "loaded" });
        if (courses.length === 0 && !ctx.get().status.text) ctx.report("No courses yet: create a session to start one.");
        const course = lib().course;
        if (course && courses.includes(course)) await ctx.actions.loadSessions(course);
        // None chosen yet, or the one shown is gone (removed or renamed by another writer): its
        // rows go with it.
        else if (courses.length > 0) await ctx.actions.loadSessions(courses[0]);
        else if (course) setLib({ course: null, sessions: [], sessionsState: "loaded", details: {}, deleting: null });
      } catch (e) {
        setLib({ courses: [], coursesState: "error" });
        ctx.fail("list the courses", e);
      }
    },

    // A course chosen in the list by the user (`picks` counts the choices, the same one again too).
    pickCourse(course) {
      setLib({ picks: (lib().picks ?? 0) + 1 });
      return ctx.actions.loadSessions(course);
    },

    async loadSessions(course) {
      setLib({ course, sessionsState: "loading", details: lib().course === course ? lib().details : {} });
      try {
        // A course is its folder: each row is opened, renamed and deleted by the course it was
        // listed from, whatever its record says.
        const sessions = (await cmd.listSessions(course)).map((m) => (m.course === course ? m : { ...m, course }));
        if (lib().course !== course) return;
        // Nothing of a session that is gone stays: its details, a question about deleting it.
        const ids = new Set(sessions.map((m) => m.session_id));
        const kept = Object.fromEntries(Object.entries(lib().details || {}).filter(([id]) => ids.has(id)));
        const deleting = lib().deleting;
        const asked = deleting && deleting.course === course && !ids.has(deleting.session_id) ? null : deleting;
        setLib({ sessions, sessionsState: "loaded", details: kept, deleting: asked ?? null });
        loadDetails(course, sessions);
      } catch (e) {
        if (lib().course !== course) return;
        setLib({ sessions: [], sessionsState: "error" });
        ctx.fail(`list the sessions of ${course}`, e);
      }
    },

    // Reads a listed session's length and transcript again (after a take, an import or a
    // transcription changed them).
    async refreshDetails(course, sessionId) {
      if (lib().course !== course) return;
      const meta = lib().sessions.find((m) => m.session_id === sessionId);
      if (meta) await loadDetails(course, [meta]);
    },

    // Resolves with the chosen paths, or an empty list when the chooser was cancelled.
    async pickDocuments() {
      try {
        const picked = await ctx.dialog({ multiple: true, title: "Choose slides and documents", filters: DOCUMENT_FILTERS });
        if (!picked) return [];
        return Array.isArray(picked) ? picked : [picked];
      } catch (e) {
        ctx.fail("open the file chooser", e);
        return [];
      }
    },

    // Creates the session and opens it. Resolves with the record, or null when it failed.
    async createSession(course, name, documentPaths) {
      const trimmed = String(course ?? "").trim();
      if (!trimmed) {
        ctx.report("Give the course a name first.", "error");
        return null;
      }
      if (documentPaths.length > 0) {
        const work = importWork(documentPaths);
        ctx.report(`Creating the session: ${work[0].toLowerCase()}${work.slice(1)}…`, "busy");
      }
      let meta;
      for (let waited = false; ; waited = true) {
        try {
          meta = await cmd.createSession(trimmed, documentPaths, name?.trim() || null);
          break;
        } catch (e) {
          // A session's folder is named by its course and the second it was made in: a second one
          // of the course within the same second finds the first one's folder. It is made in the
          // next second instead.
          if (!waited && errorText(e) === FOLDER_EXISTS) {
            await new Promise((r) => ctx.timers.after(1000 - (ctx.now() % 1000) + NEXT_SECOND_MARGIN_MS, r));
            continue;
          }
          ctx.fail("create the session", e);
          return null;
        }
      }
      const broken = (meta.documents || []).filter((d) => !d.viewable);
      const note = broken.length ? ` (${counted(broken.length, "document")} cannot be shown: see the session)` : "";
      ctx.report(`Created “${sessionTitle(meta)}” in ${meta.course}${note}`, broken.length ? "warn" : "ok");
      setLib({ course: meta.course });
      await ctx.actions.loadCourses();
      await ctx.actions.showSession(meta);
      return meta;
    },

    // Deleting goes through a question first: the session asked about waits in `deleting` until
    // the answer.
    askDelete: (meta) => setLib({ deleting: meta }),

    cancelDelete: () => setLib({ deleting: null }),

    async confirmDelete() {
      const meta = lib().deleting;
      if (!meta) return false;
      setLib({ deleting: null });
      return ctx.actions.deleteSession(meta);
    },

    async deleteSession(meta) {
      try {
        await cmd.deleteSession(meta.course, meta.session_id);
      } catch (e) {
        ctx.fail(`delete “${sessionTitle(meta)}”`, e);
        return false;
      }
      const open = ctx.get().session;
      if (open && open.course === meta.course && open.sessionId === meta.session_id) {
        ctx.actions.closeSession();
      }
      // Work of the session that has ended is no longer shown (the Transcription screen's job).
      const root = ctx.get().root;
      const dir = root ? sessionDir(root, meta.course, meta.session_id) : null;
      ctx.setJobs((jobs) => {
        const mine = (j) => j.state !== "running" && ((j.course === meta.course && j.sessionId === meta.session_id) || (dir && j.dir === dir));
        return Object.fromEntries(Object.entries(jobs).filter(([, j]) => !mine(j)));
      });
      // The row leaves with the word that it is deleted, not when the listing read anew answers:
      // meanwhile it would offer a lecture that is gone.
      if (lib().course === meta.course) {
        const { [meta.session_id]: _, ...details } = lib().details || {};
        setLib({ sessions: (lib().sessions || []).filter((m) => m.session_id !== meta.session_id), details });
      }
      ctx.report(`Deleted “${sessionTitle(meta)}”`, "ok");
      await ctx.actions.loadSessions(meta.course);
      return true;
    },

    // The open lecture after news that the library changed (another writer, a file manager): its
    // log read again, so that what another writer logged shows; followed where a take followed its
    // folder (a course folder renamed during a take); closed with a word when its folder is gone.
    async followLibrary(news = null) {
      // A change the index saw that the listing news did not name (a folder removed, with an older
      // follower) is listed too.
      const behind = Number(news?.behind) || 0;
      const grew = news && !news.listing && behind > lagSeen;
      lagSeen = behind;
      if (grew) await ctx.actions.loadCourses();
      const s = ctx.get().session;
      if (!s) return;
      let events = null;
      let failed = false;
      try {
        events = placeTranscripts(await cmd.readEvents());
      } catch {
        failed = true;
      }
      if (ctx.get().session?.dir !== s.dir) return;
      let current = null;
      try {
        current = await cmd.currentSession();
      } catch {
        current = null;
      }
      if (ctx.get().session?.dir !== s.dir) return;
      const moved = movedFolder(s.dir, current, s.sessionId);
      if (moved) {
        ctx.set((st) => {
          if (st.session?.dir !== s.dir) return null;
          const session = { ...st.session, course: moved.course, dir: moved.dir, meta: { ...st.session.meta, course: moved.course } };
          if (events) Object.assign(session, { events, eventsError: "" });
          const rec = st.recording;
          const recording = rec && rec.dir === s.dir ? { ...rec, dir: moved.dir, course: moved.course } : rec;
          return { session, recording };
        });
        ctx.report(`“${sessionTitle(s.meta)}” is now in ${moved.course}: its course folder was renamed.`, "info");
        await ctx.actions.loadSessions(moved.course);
        return;
      }
      // Whether it is still there, after news of the listing or a log that cannot be read (a log
      // whose folder is gone may also read as empty).
      if (failed || !news || news.listing || grew) {
        let listed = null;
        try {
          listed = await cmd.listSessions(s.course);
        } catch {
          listed = null;
        }
        if (ctx.get().session?.dir !== s.dir) return;
        if (Array.isArray(listed) && !listed.some((m) => m.session_id === s.sessionId)) {
          ctx.actions.closeSession();
          ctx.report(`“${sessionTitle(s.meta)}” is no longer in the library folder (its folder was moved or deleted), so it was closed.`, "error");
          return;
        }
      }
      if (failed) return;
      ctx.set((st) => (st.session?.dir === s.dir && !sameEvents(st.session.events, events) ? { session: { ...st.session, events, eventsError: "" } } : null));
    },

    async revealPath(path) {
      try {
        await cmd.revealInFolder(path);
      } catch (e) {
        ctx.fail("show it in the file manager", e);
      }
    },

    revealSession(meta) {
      const root = ctx.get().root;
      if (!root) return ctx.report("The library folder is not known.", "error");
      return ctx.actions.revealPath(sessionDir(root, meta.course, meta.session_id));
    },
  };
}

// Where the open session's folder is now when the program followed it to another course folder
// (`current`, the program's active session folder, names the same session folder elsewhere).
export function movedFolder(dir, current, sessionId) {
  if (typeof current !== "string" || !dir || current === dir) return null;
  const parts = current.split("/");
  const was = dir.split("/");
  if (parts.length !== was.length || parts.at(-1) !== sessionId) return null;
  if (parts.slice(0, -2).join("/") !== was.slice(0, -2).join("/")) return null;
  return { dir: current, course: parts.at(-2) };
}

function sameEvents(a, b) {
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  return JSON.stringify(a) === JSON.stringify(b);
}

// Rewrites the session's display name; `fs` reads and writes library files through the shell.
export function renameActions(ctx, fs) {
  return {
    async renameSession(meta, name) {
      const root = ctx.get().root;
      if (!root) return ctx.report("The library folder is not known.", "error");
      const path = `${sessionDir(root, meta.course, meta.session_id)}/session.json`;
      let record;
      try {
        const text = renamedRecord(await fs.readTextFile(path), name);
        await fs.writeFile(path, new TextEncoder().encode(text));
        record = JSON.parse(text);
      } catch (e) {
        ctx.fail(`rename ${sessionTitle(meta)}`, e);
        return false;
      }
      ctx.report(record.name ? `Renamed to ${record.name}` : "The session's name was cleared", "ok");
      const open = ctx.get().session;
      if (open && open.course === meta.course && open.sessionId === meta.session_id)
        ctx.set((s) => ({ session: { ...s.session, meta: { ...s.session.meta, name: record.name } } }));
      await ctx.actions.loadSessions(meta.course);
      return true;
    },
  };
}
