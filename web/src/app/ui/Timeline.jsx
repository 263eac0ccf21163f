// The transcript that follows the player, and the list of the session's events. A click on a line
// or an event plays the recording from there (and shows its slide).
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { lineAt, timeline, transcriptLines } from "../events.js";
import { formatClock } from "../format.js";
import { useActions, useApp } from "./hooks.js";

export function Transcript({ position }) {
  const actions = useActions();
  const events = useApp((s) => s.session.events);
  const lines = useMemo(() => transcriptLines(events), [events]);
  const current = lineAt(lines, position);
  const list = useRef(null);
  const userScrolled = useRef(0);
  useEffect(() => {
    if (current < 0 || !list.current || Date.now() - userScrolled.current < 4000) return;
    const el = list.current.querySelector(`[data-index="${current}"]`);
    if (el) el.scrollIntoView({ block: "nearest" });
  }, [current]);
  if (lines.length === 0) return <p class="muted panel-empty">No transcript yet. Transcribe the recording to read it here.</p>;
  return (
    <ol class="transcript" ref={list} onWheel={() => (userScrolled.current = Date.now())} aria-label="Transcript">
      {lines.map((l, i) => (
        <li key={`${l.time}:${i}`} data-index={i} class={i === current ? "current" : ""}>
          <button type="button" onClick={() => actions.seek(l.time)} aria-current={i === current ? "true" : undefined}>
            <time>{formatClock(l.time)}</time>
            <span>{l.text}</span>
          </button>
        </li>
      ))}
    </ol>
  );
}

const ICONS = { recorder: "⏺", import: "⇪", slide: "▭", marker: "⚑", highlight: "▮", note: "✎", transcript: "❝" };

export function EventList() {
  const actions = useActions();
  const events = useApp((s) => s.session.events);
  const documents = useApp((s) => s.session.meta.documents);
  const [withTranscript, setWithTranscript] = useState(false);
  const items = useMemo(() => timeline(events, { transcript: withTranscript }), [events, withTranscript]);
  const docTitle = (id) => documents.find((d) => d.id === id)?.title ?? "";
  const go = async (item) => {
    if (item.documentId && item.page) await actions.showPage(item.documentId, item.page);
    await actions.seek(item.time);
  };
  return (
    <div class="events">
      <label class="inline">
        <input type="checkbox" checked={withTranscript} onChange={(e) => setWithTranscript(e.currentTarget.checked)} /> transcript lines
      </label>
      {items.length === 0 ? <p class="muted panel-empty">Nothing logged yet.</p> : null}
      <ol aria-label="Events">
        {items.map((item) => (
          <li key={item.key} data-kind={item.kind}>
            <button type="button" onClick={() => go(item)}>
              <time>{formatClock(item.time)}</time>
              <span class="icon" aria-hidden="true">
                {ICONS[item.kind]}
              </span>
              <span class="label">{item.label}</span>
              {item.detail ? <span class="detail">{item.detail}</span> : null}
              {item.page && item.kind !== "slide" ? (
                <span class="where">
                  {docTitle(item.documentId)} p. {item.page}
                </span>
              ) : null}
              {item.kind === "slide" && item.documentId ? <span class="where">{docTitle(item.documentId)}</span> : null}
            </button>
            {item.annotationId ? (
              <button type="button" class="link danger" onClick={() => actions.deleteAnnotation(item.annotationId)} aria-label={`Delete ${item.label}`}>
                Delete
              </button>
            ) : null}
          </li>
        ))}
      </ol>
    </div>
  );
}
