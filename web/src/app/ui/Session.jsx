// The open session: recorder, slides, the player with the transcript following it, and the event
// list. Markers, highlights and notes are logged at the audio time.
import { useContext, useEffect, useMemo, useReducer, useState } from "preact/hooks";
import { formatClock, formatTakeLength, sessionTitle, sessionWhen } from "../format.js";
import { SESSION_HELP } from "../keys.js";
import { AppContext, useActions, useApp, useInterval, focusOnMount } from "./hooks.js";
import { createStore } from "../store.js";
import { createWavPlayer } from "../wavplayer.js";
import { shownTakeOf, takeName, takesOf } from "../takes.js";
import { Confirm } from "./Confirm.jsx";
import { Slides } from "./Slides.jsx";
import { Transcript, EventList } from "./Timeline.jsx";
import { TranscriptionControl } from "./Transcription.jsx";

// Keys of the session screen; returns whether the key was used.
export function sessionKey(action, actions) {
  switch (action) {
    case "next-slide":
      actions.stepPage(1);
      return true;
    case "previous-slide":
      actions.stepPage(-1);
      return true;
    case "first-slide":
      actions.stepPage(-Infinity);
      return true;
    case "last-slide":
      actions.stepPage(Infinity);
      return true;
    case "marker":
      actions.beginMarker();
      return true;
    case "quick-marker":
      actions.addMarker("📍", "");
      return true;
    case "highlight-mode":
      actions.setMode("highlight");
      return true;
    case "note-mode":
      actions.setMode("note");
      return true;
    case "record":
      actions.record();
      return true;
    case "pause":
      actions.pauseRecording();
      return true;
    case "stop-recording":
      actions.stopRecording();
      return true;
    case "play-pause":
      actions.playPause();
      return true;
    case "seek-back":
      actions.skip(-5000);
      return true;
    case "seek-forward":
      actions.skip(5000);
      return true;
    case "escape":
      actions.setMode(null);
      return false;
    default:
      return false;
  }
}

// The take's position on the page's clock, the one its markers and slide changes are logged at.
function Clock() {
  const actions = useActions();
  const recording = useApp((s) => s.recording);
  const [, tick] = useState(0);
  useInterval(() => tick((n) => n + 1), 200);
  if (!recording) return null;
  return (
    <span class="clock" aria-label="Recording position">
      {formatClock(actions.positionNow())}
    </span>
  );
}

function RecorderBar() {
  const actions = useActions();
  const recording = useApp((s) => s.recording);
  const session = useApp((s) => s.session);
  const here = recording && recording.dir === session.dir;
  const elsewhere = recording && !here;
  return (
    <div class="recorder" role="group" aria-label="Recorder">
      {!recording ? (
        <button type="button" class="record" onClick={() => actions.record()} title="Record (R)">
          ● Record
        </button>
      ) : null}
      {here && !recording.state.is_paused ? (
        <button type="button" onClick={() => actions.pauseRecording()} title="Pause (P)">
          ❚❚ Pause
        </button>
      ) : null}
      {here && recording.state.is_paused ? (
        <button type="button" class="record" onClick={() => actions.resumeRecording()} title="Resume (R)">
          ● Resume
        </button>
      ) : null}
      {recording ? (
        <button type="button" onClick={() => actions.stopRecording()} title="Stop (S)">
          ■ Stop
        </button>
      ) : null}
      {here ? <Clock /> : null}
      {elsewhere ? <span class="warn">A take is running in {recording.title}; stop it before recording here.</span> : null}
      {!recording && session.audio?.exists ? <span class="muted">Audio: {formatClock(session.audio.duration_ms)}</span> : null}
      <button type="button" onClick={() => actions.beginMarker()} title="A marker with a label and a note on the time line (M)">
        Marker / note
      </button>
      <button type="button" onClick={() => actions.importAudio()} disabled={!!recording}>
        Import audio…
      </button>
      {session.askTake ? <TakeQuestion /> : null}
    </div>
  );
}

// R on a session with a recording: go on with it, or start another beside it.
function TakeQuestion() {
  const actions = useActions();
  const session = useApp((s) => s.session);
  const takes = takesOf(session);
  const length = formatClock(session.audio?.duration_ms);
  return (
    <Confirm
      title="This session already has a recording"
      confirmLabel="Continue the take"
      onConfirm={() => actions.startRecording(false)}
      onCancel={() => actions.cancelTakeChoice()}
      extra={
        <button type="button" onClick={() => actions.startRecording(true)}>
          Start a new take
        </button>
      }
    >
      <dl class="take-choice">
        <dt>Continue the take</dt>
        <dd>
          Records on from {length}, at the end of the same recording, and its events go on the same time line (when the microphone is the
          one it was made with; else a new take starts).
        </dd>
        <dt>Start a new take</dt>
        <dd>
          Records a new recording from 0:00 with a time line of its own. The {length} one is kept beside it, with its events, as{" "}
          {takeName(takes[takes.length - 1] ?? { index: 0 })}: choose it under Takes to see and play it.
        </dd>
      </dl>
    </Confirm>
  );
}

// The session's takes, when it has more than one: each with its length, the one shown marked. A
// click shows that take: its events, transcript and recording.
function Takes() {
  const actions = useActions();
  const session = useApp((s) => s.session);
  const recording = useApp((s) => s.recording);
  const here = !!recording && recording.dir === session.dir;
  const takes = takesOf(session);
  const shown = shownTakeOf(session);
  if (takes.length < 2) return null;
  return (
    <div class="takes" role="group" aria-label="Takes">
      <span class="muted">Takes</span>
      {takes.map((t) => (
        <button
          key={t.index}
          type="button"
          class={t === shown ? "take active" : "take"}
          aria-pressed={t === shown}
          disabled={here}
          title={t.current ? `${takeName(t)}: the current recording (${t.file})` : t.file ? `${takeName(t)}: ${t.file}` : `${takeName(t)}: its recording is not in the session folder`}
          onClick={() => actions.showTake(t.index)}
        >
          {t.index + 1} · {t.current && here ? "recording" : formatTakeLength(t.lengthMs)}
          {t.current ? " · current" : ""}
        </button>
      ))}
    </div>
  );
}

// What the screen shows while an earlier take is chosen, and the way back.
function EarlierTake() {
  const actions = useActions();
  const session = useApp((s) => s.session);
  const take = shownTakeOf(session);
  if (!take || take.current) return null;
  const takes = takesOf(session);
  return (
    <p class="earlier-take" role="status">
      <span>
        <strong>
          {takeName(take)} of {takes.length}
        </strong>
        , an earlier take: {formatClock(take.lengthMs)}
        {take.file ? `, ${take.file}` : ", its recording is not in the session folder"}. Markers and notes go on the current take.
      </span>
      <button type="button" class="link" onClick={() => actions.showTake(null)}>
        Back to the current take
      </button>
    </p>
  );
}

// The page's one audio context, shared by the players (wavplayer.js says why).
let audioContext = null;
const pageAudio = () => (audioContext ??= new AudioContext());

// The session's audio, played from its file a few seconds at a time (the player reads only what
// it is about to play): a play button, the position to drag and the time.
function Player({ positions }) {
  const actions = useActions();
  const { files } = useContext(AppContext).ctx;
  const session = useApp((s) => s.session);
  const recording = useApp((s) => s.recording);
  const take = shownTakeOf(session);
  const audio = actions.shownAudio();
  const here = !!recording && recording.dir === session.dir;
  const path = actions.audioPath();
  const [player, setPlayer] = useState(null);
  const [, redraw] = useReducer((n) => n + 1, 0);
  // The player is made for its file, and the current take's for the file's version too.
  const made = actions.playerKey();
  useEffect(() => {
    if (!audio?.exists || here) return undefined;
    let placed = false;
    // A player let go may still finish reading its header: it places nothing then, the time asked
    // for is its successor's.
    let closed = false;
    const p = createWavPlayer({
      path,
      files,
      context: pageAudio,
      onChange: () => {
        if (closed) return;
        if (!placed && p.readyState >= 1) {
          placed = true;
          actions.playerReady(p, made);
        }
        positions.set({ ms: Math.round(p.currentTime * 1000) });
        redraw();
      },
    });
    actions.setPlayer(p, made);
    setPlayer(p);
    return () => {
      closed = true;
      actions.setPlayer(null);
      p.close();
    };
  }, [made, audio?.exists, here]);
  if (here) return <p class="muted player">Playback is available once the take is stopped.</p>;
  if (!audio?.exists)
    return take && !take.current ? (
      <p class="muted player">The recording of this take is not in the session folder.</p>
    ) : (
      <p class="muted player">No recording yet: record the lecture or import an audio file.</p>
    );
  const at = player ? Math.round(player.currentTime * 1000) : 0;
  const length = player?.readyState ? Math.round(player.duration * 1000) : audio.duration_ms || 0;
  const playing = !!player && !player.paused;
  return (
    <div class="player">
      <div class="row">
        <button type="button" class="play" onClick={() => actions.playPause()} disabled={!player?.readyState} title="Play or pause (Space)">
          {playing ? "❚❚ Pause" : "▶ Play"}
        </button>
        <input
          type="range"
          min="0"
          max={String(length)}
          step="100"
          value={String(at)}
          aria-label="Position in the recording"
          disabled={!player?.readyState}
          onInput={(e) => actions.seek(Number(e.currentTarget.value))}
        />
        <time data-ms={at}>
          {formatClock(at)} / {formatClock(length)}
        </time>
      </div>
      {player?.error ? <span class="error">The recording cannot be played: {player.error}</span> : null}
    </div>
  );
}

function MarkerDialog() {
  const actions = useActions();
  const draft = useApp((s) => s.session.markerDraft);
  const [label, setLabel] = useState("⭐ Important");
  const [note, setNote] = useState("");
  if (!draft) return null;
  const save = () => actions.addMarker(label, note, draft.time).then((ok) => ok && setNote(""));
  return (
    <Confirm title={`Marker at ${formatClock(draft.time)}`} confirmLabel="Add marker" onConfirm={save} onCancel={() => actions.cancelMarker()}>
      <label>
        Label
        <select value={label} onChange={(e) => setLabel(e.currentTarget.value)}>
          {["⭐ Important", "❓ Question", "📝 Exam", "🔁 Review later", "📍"].map((l) => (
            <option key={l}>{l}</option>
          ))}
        </select>
      </label>
      <label>
        Note
        <textarea
          rows={3}
          value={note}
          onInput={(e) => setNote(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              save();
            }
          }}
          ref={focusOnMount}
        />
      </label>
    </Confirm>
  );
}

function Help() {
  return (
    <details class="help">
      <summary>Keys</summary>
      <dl>
        {SESSION_HELP.map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
    </details>
  );
}

export function Session() {
  const actions = useActions();
  const session = useApp((s) => s.session);
  // The player's position ({ ms }): followed by the transcript alone, not by the whole screen.
  const positions = useMemo(() => createStore({ ms: 0 }), [session.dir]);
  const [panel, setPanel] = useState("transcript");
  const { meta } = session;
  return (
    <section class="session" aria-label={`Session ${sessionTitle(meta)}`}>
      <header class="session-head">
        <div class="session-name">
          <h2 title={sessionTitle(meta)}>{sessionTitle(meta)}</h2>
          <span class="muted" title={meta.session_id}>
            {meta.course} · {sessionWhen(meta)}
          </span>
        </div>
        <div class="session-actions">
          <TranscriptionControl />
          <button type="button" onClick={() => actions.addDocuments()} disabled={!!session.importing}>
            Add slides…
          </button>
          <button type="button" onClick={() => actions.exportSession("markdown")}>
            Export Markdown
          </button>
          <button type="button" onClick={() => actions.exportSession("json")}>
            Export JSON
          </button>
          <button type="button" onClick={() => actions.revealPath(session.dir)}>
            Reveal
          </button>
          <Help />
        </div>
      </header>
      <RecorderBar />
      {session.eventsError ? <p class="error">The session's events cannot be read: {session.eventsError}</p> : null}
      <div class="session-body">
        <Slides />
        <aside class="side">
          <Takes />
          <EarlierTake />
          <Player positions={positions} />
          <div class="side-tabs" role="tablist">
            {[
              ["transcript", "Transcript"],
              ["events", "Events"],
            ].map(([id, label]) => (
              <button key={id} type="button" role="tab" aria-selected={panel === id} class={panel === id ? "tab active" : "tab"} onClick={() => setPanel(id)}>
                {label}
              </button>
            ))}
          </div>
          {panel === "transcript" ? <Transcript key={`${session.dir}#${session.take}`} positions={positions} /> : <EventList />}
        </aside>
      </div>
      <MarkerDialog />
    </section>
  );
}
