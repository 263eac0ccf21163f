// The session's event log as the page reads it: parsing the raw log, folding the annotation
// events into the live set, the transcript, and the time-ordered list the event panel shows; and
// the lines the page itself appends (markers, slide changes, annotations).

import { deckLabels } from "./decks.js";

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const isCount = (v) => Number.isInteger(v) && v >= 0;

// The audio position of an event; anything that is not a whole non-negative number counts as 0.
export const eventTime = (e) => (isObject(e) && isCount(e.timestamp_ms) ? e.timestamp_ms : 0);

// The log file as text: one JSON value a line; a carriage return before the line feed is dropped,
// blank lines and lines that do not parse are skipped (a line being written may be cut).
export function parseEventLog(text) {
  const out = [];
  for (let line of String(text).split("\n")) {
    if (line.endsWith("\r")) line = line.slice(0, -1);
    if (!line.trim()) continue;
    try {
      out.push(JSON.parse(line));
    } catch {
      // an unreadable line carries nothing the page can show
    }
  }
  return out;
}

// Sorts by audio time; events with the same time keep their log order.
export function byTime(items, time = (x) => x.time) {
  return items
    .map((item, i) => [item, i])
    .sort((a, b) => time(a[0]) - time(b[0]) || a[1] - b[1])
    .map(([item]) => item);
}

// The live annotations, in the order of their first creation. A "slide_annotation" with a
// non-empty id creates (or replaces) one; updates change its text or colour; a delete removes it.
// Updates and deletes of ids never created are ignored. Each carries the index of the line that
// made it (`line`).
export function foldAnnotations(events) {
  const live = new Map();
  const order = [];
  const created = new Set();
  for (const [line, e] of events.entries()) {
    if (!isObject(e)) continue;
    const id = typeof e.annotation_id === "string" ? e.annotation_id : "";
    if (e.t === "slide_annotation") {
      if (!id) continue;
      const geometry = isObject(e.geometry) ? e.geometry : {};
      const style = isObject(e.style) ? e.style : {};
      if (!created.has(id)) {
        created.add(id);
        order.push(id);
      }
      live.set(id, {
        id,
        kind: typeof e.kind === "string" ? e.kind : "",
        documentId: typeof e.document_id === "string" ? e.document_id : "",
        page: isCount(e.slide_page) ? e.slide_page : 0,
        time: eventTime(e),
        geometry,
        content: typeof geometry.content === "string" ? geometry.content : "",
        color: typeof style.color === "string" ? style.color : null,
        line,
      });
    } else if (e.t === "slide_annotation_update") {
      const a = live.get(id);
      if (!a) continue;
      const geometry = isObject(e.geometry) ? e.geometry : {};
      const style = isObject(e.style) ? e.style : {};
      const next = { ...a };
      if (typeof geometry.content === "string") {
        next.content = geometry.content;
        next.geometry = { ...a.geometry, content: geometry.content };
      }
      if (typeof style.color === "string") next.color = style.color;
      live.set(id, next);
    } else if (e.t === "slide_annotation_delete") {
      live.delete(id);
    }
  }
  return order.filter((id) => live.has(id)).map((id) => live.get(id));
}

// Transcript lines in audio order. A second transcription run appends its lines again; a line
// with the same start and text as one already seen is shown once.
export function transcriptLines(events) {
  const seen = new Set();
  const lines = [];
  for (const e of events) {
    if (!isObject(e) || e.t !== "transcript" || typeof e.text !== "string") continue;
    const text = e.text.trim();
    if (!text) continue;
    const start = eventTime(e);
    const key = `${start}\u0000${text}`;
    if (seen.has(key)) continue;
    seen.add(key);
    const end = isCount(e.end_ms) && e.end_ms >= start ? e.end_ms : start;
    lines.push({ time: start, end, text, source: typeof e.source === "string" ? e.source : "" });
  }
  return byTime(lines);
}

// The index of the line being spoken at `ms`: the last line that starts at or before it, or -1.
export function lineAt(lines, ms) {
  let lo = 0;
  let hi = lines.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (lines[mid].time <= ms) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

const RECORDER_LABELS = {
  recording_start: "Recording started",
  recording_resume: "Recording resumed",
  recording_pause: "Recording paused",
  recording_stop: "Recording stopped",
};

// The deck a marker on a slide belongs to. A marker line names it beside its page; an older line
// names the page only, and its deck is then the session's one deck that can be shown, else the deck
// named by the last line before it in the log (a slide change or an annotation) that names one of
// them, on the marker's own page where such a line is there; or null. The log's order, not the
// audio time, tells which came first: an imported recording starts its times at 0 again.
function markerDeck(line, marker, events, shown) {
  if (typeof marker.document_id === "string" && shown.some((d) => d.id === marker.document_id)) return marker.document_id;
  if (shown.length === 1) return shown[0].id;
  const page = isCount(marker.slide_page) ? marker.slide_page : 0;
  let any = null;
  for (let i = line - 1; i >= 0; i--) {
    const e = events[i];
    if (!isObject(e) || (e.t !== "slide_change" && e.t !== "slide_annotation")) continue;
    if (typeof e.document_id !== "string" || !shown.some((d) => d.id === e.document_id)) continue;
    if (e.slide_page === page) return e.document_id;
    any ??= e.document_id;
  }
  return any;
}

// Where an item of the list belongs, as its row says it: the deck's title, and its page.
export function placeOf(item, documents = []) {
  const title = item.documentId ? (deckLabels(documents).get(item.documentId) ?? "") : "";
  if (item.kind === "slide") return title;
  if (!item.page) return "";
  return title ? `${title} p. ${item.page}` : `p. ${item.page}`;
}

// What the event panel lists, in audio order: recorder changes, imports, slide changes, markers,
// the live annotations and (when asked for) the transcript lines. Each item carries the time it
// seeks to and, where it belongs to a slide, the document and page it opens (a marker's deck found
// among `documents`, the session's document records). `from` and `to` (not included) limit it to
// the lines of one take: its annotations are those made by its lines that are still live.
export function timeline(events, { transcript = false, documents = [], from = 0, to = events.length } = {}) {
  const items = [];
  const shown = documents.filter((d) => d?.viewable && typeof d.id === "string");
  events.forEach((e, i) => {
    if (!isObject(e) || i < from || i >= to) return;
    const time = eventTime(e);
    const key = `e${i}`;
    if (RECORDER_LABELS[e.t]) {
      items.push({ key, kind: "recorder", time, label: RECORDER_LABELS[e.t], detail: "" });
    } else if (e.t === "audio_import") {
      const source = typeof e.source === "string" ? e.source : "";
      items.push({ key, kind: "import", time, label: "Audio imported", detail: source });
    } else if (e.t === "slide_change") {
      const page = isCount(e.slide_page) ? e.slide_page : 0;
      const documentId = typeof e.document_id === "string" ? e.document_id : null;
      items.push({ key, kind: "slide", time, label: `Slide ${page}`, detail: "", page, documentId });
    } else if (e.t === "marker") {
      const label = typeof e.marker === "string" && e.marker ? e.marker : "📍";
      const note = typeof e.note === "string" ? e.note : "";
      const page = isCount(e.slide_page) && e.slide_page > 0 ? e.slide_page : null;
      const documentId = page ? markerDeck(i, e, events, shown) : null;
      items.push({ key, kind: "marker", time, label, detail: note, page, documentId });
    } else if (e.t === "transcript" && transcript && typeof e.text === "string" && e.text.trim()) {
      items.push({ key, kind: "transcript", time, label: e.text.trim(), detail: "" });
    }
  });
  for (const a of foldAnnotations(events)) {
    if ((a.kind !== "highlight" && a.kind !== "text") || a.line < from || a.line >= to) continue;
    items.push({
      key: `a:${a.id}`,
      kind: a.kind === "highlight" ? "highlight" : "note",
      time: a.time,
      label: a.kind === "highlight" ? "Highlight" : "Note",
      detail: a.content,
      page: a.page,
      documentId: a.documentId,
      annotationId: a.id,
    });
  }
  return byTime(items);
}

// Whether the text of a log (or of its end) holds a transcript line with words, as the library's
// list shows it. Only lines that name "transcript" are parsed, so a long log is read quickly;
// `partial` drops the first line, which a piece cut from the end of the file may have cut.
export function hasTranscriptLine(text, partial = false) {
  const lines = String(text).split("\n");
  for (let i = partial ? 1 : 0; i < lines.length; i++) {
    if (!lines[i].includes('"transcript"')) continue;
    let e;
    try {
      e = JSON.parse(lines[i]);
    } catch {
      continue;
    }
    if (isObject(e) && e.t === "transcript" && typeof e.text === "string" && e.text.trim()) return true;
  }
  return false;
}

// --- Lines the page appends -----------------------------------------------------------------------

const ms = (t) => Math.max(0, Math.round(Number(t) || 0));

// A marker made on a slide names the slide's page and its deck.
export function markerEvent(time, label, note, page = null, documentId = null) {
  const e = { t: "marker", timestamp_ms: ms(time), marker: label || "📍", note: note || "" };
  if (isCount(page) && page > 0) {
    e.slide_page = page;
    if (typeof documentId === "string" && documentId) e.document_id = documentId;
  }
  return e;
}

// The page records which document the slide belongs to beside the page number.
export function slideChangeEvent(time, page, documentId) {
  return { t: "slide_change", timestamp_ms: ms(time), slide_page: page, document_id: documentId };
}

let counter = 0;
export function newAnnotationId(now = Date.now(), random = Math.random) {
  counter = (counter + 1) % 1e6;
  return `ann_${now.toString(36)}_${counter.toString(36)}_${Math.floor(random() * 1e9).toString(36)}`;
}

// A highlight (kind "highlight": a rectangle and the words under it) or a typed note (kind "text":
// a point and its text) on one page. Geometry is in page fractions (0..1) from the top left.
export function annotationEvent({ id, kind, documentId, page, time, geometry, color }) {
  return {
    t: "slide_annotation",
    timestamp_ms: ms(time),
    annotation_id: id,
    kind,
    document_id: documentId,
    slide_page: page,
    geometry,
    style: { color },
  };
}

export function annotationUpdate(id, time, { content, color } = {}) {
  const e = { t: "slide_annotation_update", timestamp_ms: ms(time), annotation_id: id };
  if (typeof content === "string") e.geometry = { content };
  if (typeof color === "string") e.style = { color };
  return e;
}

export const annotationDelete = (id, time) => ({
  t: "slide_annotation_delete",
  timestamp_ms: ms(time),
  annotation_id: id,
});
