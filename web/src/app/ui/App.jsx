// The window: the library beside whatever screen is shown, a bar of screens at the top and the
// status line with the running jobs at the bottom. Keys are handled here for every screen.
import { useEffect } from "preact/hooks";
import { actionFor } from "../keys.js";
import { jobLine } from "../jobs.js";
import { percent, sessionTitle } from "../format.js";
import { AppContext, useActions, useApp, useElapsed } from "./hooks.js";
import { Library } from "./Library.jsx";
import { Session, sessionKey } from "./Session.jsx";
import { Search } from "./Search.jsx";
import { Transcription } from "./Transcription.jsx";
import { Settings } from "./Settings.jsx";

const TABS = [
  { id: "library", label: "Library", key: "Alt+1" },
  { id: "session", label: "Session", key: "" },
  { id: "search", label: "Search", key: "Alt+2" },
  { id: "transcription", label: "Transcription", key: "Alt+3" },
  { id: "settings", label: "Settings", key: "Alt+4" },
];

function Tabs() {
  const screen = useApp((s) => s.screen);
  const session = useApp((s) => s.session);
  const actions = useActions();
  return (
    <nav class="tabs" aria-label="Screens">
      {TABS.filter((t) => t.id !== "session" || session).map((t) => (
        <button
          type="button"
          key={t.id}
          class={`tab${t.id === "session" ? " session-tab" : ""}${screen === t.id ? " active" : ""}`}
          aria-current={screen === t.id ? "page" : undefined}
          title={t.id === "session" && session ? sessionTitle(session.meta) : t.key ? `${t.label} (${t.key})` : t.label}
          onClick={() => actions.go(t.id)}
        >
          {t.id === "session" && session ? sessionTitle(session.meta) : t.label}
        </button>
      ))}
    </nav>
  );
}

function RecordingBadge() {
  const recording = useApp((s) => s.recording);
  const actions = useActions();
  if (!recording) return null;
  return (
    <span class={recording.state.is_paused ? "rec-badge paused" : "rec-badge"} role="status" title={recording.title || ""}>
      {recording.state.is_paused ? "Paused" : "● Recording"} {recording.title ? `— ${recording.title}` : ""}
      <button type="button" class="link" onClick={() => actions.stopRecording()}>
        Stop
      </button>
    </span>
  );
}

function Elapsed({ since }) {
  const elapsed = useElapsed(since);
  return <span class="elapsed"> {elapsed}</span>;
}

function StatusBar() {
  const status = useApp((s) => s.status);
  const jobs = useApp((s) => s.jobs);
  const names = useApp((s) => s.search.names);
  const running = Object.values(jobs).filter((j) => j.state === "running");
  return (
    <footer class="statusbar">
      <p id="status" class="status" role="status" data-kind={status.kind}>
        {status.text}
        {status.since != null ? <Elapsed since={status.since} /> : null}
        {status.action ? (
          <button type="button" class="link" onClick={status.action.run}>
            {status.action.label}
          </button>
        ) : null}
      </p>
      <ul class="jobs" aria-label="Running work">
        {running.map((j) => {
          const p = percent(j.done, j.total);
          return (
            <li key={j.id} title={jobLine(j, names)}>
              <span>{jobLine(j, names)}</span>
              <progress max="100" value={p ?? undefined} />
            </li>
          );
        })}
      </ul>
    </footer>
  );
}

function Main() {
  const screen = useApp((s) => s.screen);
  const session = useApp((s) => s.session);
  if (screen === "session" && session) return <Session />;
  if (screen === "search") return <Search />;
  if (screen === "transcription") return <Transcription />;
  if (screen === "settings") return <Settings />;
  return <Welcome />;
}

function Welcome() {
  const courses = useApp((s) => s.library.courses);
  return (
    <section class="welcome">
      <h2>{courses.length ? "Pick a session" : "Welcome to Marrowby"}</h2>
      <p>
        Choose a course and one of its sessions on the left to open it, or create a new session with the
        lecture's slides. A session records the lecture, shows the slides, and keeps your markers,
        highlights and notes on the recording's time line.
      </p>
      <p class="muted">Keys: Alt+1 library · Alt+2 search (or /) · Alt+3 transcription · Alt+4 settings.</p>
    </section>
  );
}

export function App({ app, shell }) {
  useEffect(() => {
    const onKey = (e) => {
      const state = app.store.get();
      const action = actionFor(e, state.screen === "session" && state.session ? "session" : state.screen);
      if (!action) return;
      if (action.startsWith("screen:")) {
        e.preventDefault();
        app.actions.go(action.slice(7));
        return;
      }
      if (sessionKey(action, app.actions)) e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [app]);
  return (
    <AppContext.Provider value={{ ...app, shell }}>
      <header class="top">
        <h1>Marrowby</h1>
        <Tabs />
        <RecordingBadge />
      </header>
      <div class="layout">
        <Library />
        <main class="main">
          <Main />
        </main>
      </div>
      <StatusBar />
    </AppContext.Provider>
  );
}
