// The page's state and everything that changes it. `createApp` takes the shell's parts (so tests
// hand in stand-ins): `invoke` for commands, `listen` for events, `files` for library files read
// through the asset protocol, `fs` for the file-system plugin and `dialog` for the file chooser;
// `now` is the page's clock in milliseconds, `timers` its timers (`after(ms, fn)`, `cancel`) and
// `storage` what the page keeps between runs (the web view's local storage, or nothing).

import { commands } from "./commands.js";
import { errorText, failure } from "./format.js";
import { applyEvent } from "./jobs.js";
import { createStore } from "./store.js";
import { libraryActions, renameActions } from "./library.js";
import { sessionActions } from "./session.js";
import { transcriptionActions } from "./transcription.js";
import { searchActions } from "./searching.js";
import { settingsActions } from "./settings.js";
import { linkActions } from "./links.js";
import { SOURCES } from "./search.js";

export function initialState() {
  return {
    screen: "library",
    status: { text: "", kind: "info", action: null },
    root: null,
    library: { courses: [], coursesState: "loading", course: null, sessions: [], sessionsState: "idle", details: {}, deleting: null, picks: 0 },
    session: null,
    recording: null,
    jobs: {},
    transcription: { provider: null, models: [], modelsState: "idle", modelsError: "" },
    search: {
      query: "",
      course: "",
      sources: SOURCES.map((s) => s.id),
      hits: [],
      state: "idle",
      error: "",
      asWords: "",
      names: {},
      status: null,
      statusError: "",
      // How many sessions the index lags behind, as the program says.
      behind: 0,
    },
    settings: { version: "", hosts: [], hostsState: "idle", libreoffice: null, xfa: null, update: null, backfill: null, signin: null },
  };
}

// The kinds of passage the student last chose to search, as a JSON list of source ids.
const SOURCES_KEY = "marrowby.searchSources";

// The sources kept from an earlier run: the known ids of a JSON list, in the screen's order; none
// when nothing (or nothing readable) was kept.
function keptSources(storage) {
  let kept;
  try {
    kept = JSON.parse(storage?.getItem?.(SOURCES_KEY) ?? "null");
  } catch {
    return null;
  }
  if (!Array.isArray(kept)) return null;
  return SOURCES.map((s) => s.id).filter((id) => kept.includes(id));
}

const realTimers = { after: (ms, fn) => setTimeout(fn, ms), cancel: (t) => clearTimeout(t) };

// How long the status line keeps news of what just happened: a line that offers something to do
// (Undo, Show in folder) or warns stays longer. Errors and work in progress stay until replaced.
export const NEWS_MS = 15000;
export const NEWS_WITH_ACTION_MS = 60000;

export function createApp({ invoke, listen, files, dialog, fs, signin = null, serviceUrl = "", now = () => Date.now(), storage = null, timers = realTimers }) {
  const store = createStore(initialState());
  const cmd = commands(invoke);
  let fading = null;
  const fadeLater = (status) => {
    if (fading != null) timers.cancel(fading);
    fading = null;
    if (status.kind !== "ok" && status.kind !== "info" && status.kind !== "warn") return;
    const ms = status.action || status.kind === "warn" ? NEWS_WITH_ACTION_MS : NEWS_MS;
    fading = timers.after(ms, () => {
      fading = null;
      if (store.get().status === status) store.set({ status: { text: "", kind: "info", action: null, since: null } });
    });
  };
  const sources = keptSources(storage);
  if (sources) store.set((s) => ({ search: { ...s.search, sources } }));
  const ctx = {
    store,
    cmd,
    files,
    fs,
    dialog,
    signin,
    serviceUrl,
    now,
    timers,
    get: store.get,
    set: store.set,
    // The student chose the kinds of passage to search: kept for the next run too.
    keepSources(sources) {
      try {
        storage?.setItem?.(SOURCES_KEY, JSON.stringify(sources));
      } catch {
        // kept for this run only
      }
    },
    // The status line: what just happened, or what went wrong, in words.
    // Busy work keeps when it began, so that the line can say for how long it has run.
    report(text, kind = "info", action = null) {
      const status = { text, kind, action, since: kind === "busy" ? now() : null };
      store.set({ status });
      fadeLater(status);
    },
    fail(what, e, action = null) {
      store.set({ status: { text: failure(what, e), kind: "error", action } });
    },
    setJobs(fn) {
      store.set((s) => ({ jobs: fn(s.jobs) }));
    },
  };
  const actions = { go: (screen) => store.set({ screen }), report: ctx.report };
  ctx.actions = actions;
  Object.assign(actions, libraryActions(ctx), renameActions(ctx, fs), sessionActions(ctx), transcriptionActions(ctx), searchActions(ctx), settingsActions(ctx), linkActions(ctx));

  // Progress of long work arrives as events; each is folded into its job, then handed to the
  // area that reacts to its end.
  async function start() {
    const names = ["whisper-transcribe-progress", "whisper-transcribe-error", "whisper-download-progress", "index-build-progress"];
    for (const name of names) {
      try {
        await listen(name, (e) => {
          ctx.setJobs((jobs) => applyEvent(jobs, name, e.payload));
          actions.onJobEvent?.(name, e.payload);
        });
      } catch (e) {
        ctx.report(`Progress of long work cannot be shown: ${errorText(e)}`, "error");
      }
    }
    try {
      await listen("recording-stopped", (e) => actions.takeEndedByItself(e.payload));
    } catch (e) {
      ctx.report(`A recording that stops by itself cannot be shown: ${errorText(e)}`, "error");
    }
    try {
      await listen("clerk_token_request", (e) => actions.answerTokenRequest(e.payload));
    } catch (e) {
      ctx.report(`Hosted transcription cannot ask for sign-in tokens: ${errorText(e)}`, "error");
    }
    try {
      await listen("library-changed", (e) => actions.onLibraryNews(e.payload));
    } catch (e) {
      ctx.report(`Changes made to the library outside this window cannot be shown: ${errorText(e)}`, "error");
    }
    try {
      // The library's folder moved or replaced under the window: the window follows the folder
      // now at its path, or another window holds it and this one no longer works there.
      await listen("library-lock", (e) => {
        const held = Boolean(e.payload?.held);
        const text = String(e.payload?.text ?? "");
        if (held) {
          ctx.report(text, "ok");
          actions.loadCourses();
        } else {
          store.set({ status: { text, kind: "error", action: null } });
        }
      });
    } catch (e) {
      ctx.report(`A library folder moved under the window cannot be shown: ${errorText(e)}`, "error");
    }
    try {
      await listen("deep-link://new-url", (e) => actions.openLinks(e.payload));
    } catch (e) {
      ctx.report(`Links opened while Marrowby runs cannot reach it: ${errorText(e)}`, "error");
    }
    try {
      store.set({ root: await cmd.rootDir() });
    } catch (e) {
      ctx.fail("find the library folder", e);
    }
    await actions.loadCourses();
    actions.updateIndexAtStart();
    actions.checkRunningWork();
    await actions.openStartLink();
  }

  return { store, actions, start, ctx };
}
