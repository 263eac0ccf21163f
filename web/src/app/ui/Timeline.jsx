// The transcript that follows the player, and the list of the session's events, both of the take
// shown (the current one, or an earlier take the student chose). A click on a line or an event
// plays that take's recording from there (and shows its slide).
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import { lineAt, placeOf, timeline, transcriptLines } from "../events.js";
import { rowOffsets, visibleRows } from "../windowing.js";
import { formatClock } from "../format.js";
import { shownTakeOf } from "../takes.js";
import { noTranscriptText } from "../transcription.js";
import { useActions, useApp } from "./hooks.js";

const ROW_ESTIMATE = 44; // pixels of a transcript line never drawn yet
const OVERSCAN = 10;

// The transcript, drawn a window at a time (a lecture has thousands of lines); the line being
// played is marked and kept in sight unless the student scrolled in the last few seconds.
export function Transcript({ positions }) {
  const actions = useActions();
  const events = useApp((s) => s.session.events);
  const session = useApp((s) => s.session);
  const take = useApp((s) => shownTakeOf(s.session));
  const lines = useMemo(() => transcriptLines(take ? events.slice(take.from, take.to) : events), [events, take]);
  const [position, setPosition] = useState(positions.get().ms);
  useEffect(() => positions.subscribe((p) => setPosition(p.ms)), [positions]);
  const current = lineAt(lines, position);
  const list = useRef(null);
  const heights = useRef(new Map());
  const [measured, remeasure] = useReducer((n) => n + 1, 0);
  const [view, setView] = useState({ top: 0, height: 800 });
  const userScrolled = useRef(0);
  const offsets = useMemo(() => rowOffsets(lines.length, heights.current, ROW_ESTIMATE), [lines, measured]);
  const [first, end] = visibleRows(offsets, view.top, view.height, OVERSCAN);

  // Rows drawn for the first time give their real height.
  useLayoutEffect(() => {
    if (!list.current) return;
    let changed = false;
    for (const el of list.current.querySelectorAll("li[data-index]")) {
      const i = Number(el.dataset.index);
      const h = el.offsetHeight;
      if (h > 0 && heights.current.get(i) !== h) {
        heights.current.set(i, h);
        changed = true;
      }
    }
    if (changed) remeasure();
  });
  const look = () => list.current && setView({ top: list.current.scrollTop, height: list.current.clientHeight || 800 });
  useEffect(look, [lines.length]);
  useEffect(() => {
    const el = list.current;
    if (current < 0 || !el || Date.now() - userScrolled.current < 4000) return;
    const top = offsets[current];
    const bottom = offsets[current + 1];
    if (top < el.scrollTop || bottom > el.scrollTop + el.clientHeight) {
      el.scrollTop = Math.max(0, top - el.clientHeight / 3);
      look();
    }
  }, [current]);
  if (lines.length === 0) return <p class="muted panel-empty">{noTranscriptText(session)}</p>;
  return (
    <ol
      class="transcript"
      ref={list}
      onScroll={look}
      onWheel={() => (userScrolled.current = Date.now())}
      aria-label="Transcript"
      data-lines={lines.length}
    >
      <li class="spacer" aria-hidden="true" style={{ height: `${offsets[first]}px` }} />
      {lines.slice(first, end).map((l, k) => {
        const i = first + k;
        return (
          <li key={`${l.time}:${i}`} data-index={i} class={i === current ? "current" : ""}>
            <button type="button" onClick={() => actions.playFrom(l.time)} aria-current={i === current ? "true" : undefined}>
              <time>{formatClock(l.time)}</time>
              <span>{l.text}</span>
            </button>
          </li>
        );
      })}
      <li class="spacer" aria-hidden="true" style={{ height: `${offsets[lines.length] - offsets[end]}px` }} />
    </ol>
  );
}

const ICONS = { recorder: "⏺", import: "⇪", slide: "▭", marker: "⚑", highlight: "▮", note: "✎", transcript: "❝" };

export function EventList() {
  const actions = useActions();
  const events = useApp((s) => s.session.events);
  const take = useApp((s) => shownTakeOf(s.session));
  const documents = useApp((s) => s.session.meta.documents);
  const [withTranscript, setWithTranscript] = useState(false);
  const items = useMemo(
    () => timeline(events, { transcript: withTranscript, documents, from: take?.from ?? 0, to: take?.to ?? events.length }),
    [events, take, withTranscript, documents],
  );
  // The deck (and page) an event belongs to: a slide change names its deck, the others their page.
  const where = (item) => placeOf(item, documents);
  const go = async (item) => {
    if (item.documentId && item.page) await actions.showPage(item.documentId, item.page);
    await actions.playFrom(item.time);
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
              <span class="what">
                <span class="label">{item.label}</span>
                {item.detail ? <span class="detail">{item.detail}</span> : null}
                {where(item) ? (
                  <span class="where" title={where(item)}>
                    {where(item)}
                  </span>
                ) : null}
              </span>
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
