// The search screen's logic: the arguments of `search_hybrid`, where a hit points, and which words
// of a hit's text the query names.

import { counted, formatClock } from "./format.js";

export const SOURCES = [
  { id: "transcript", label: "Transcript" },
  { id: "slide", label: "Slides" },
  { id: "highlight", label: "Highlights" },
  { id: "note", label: "Notes" },
  { id: "marker", label: "Markers" },
];

// `sources` is the set of source ids ticked. All of them ticked sends no list (the search then takes
// every source); an empty course means every course.
export function searchArgs({ query, course = "", sources = SOURCES.map((s) => s.id), topK = 50 }) {
  const args = { query: String(query ?? "") };
  if (course) args.course = course;
  const picked = SOURCES.map((s) => s.id).filter((id) => sources.includes(id));
  if (picked.length !== SOURCES.length) args.include = picked;
  if (topK != null) args.topK = topK;
  return args;
}

// "Slide 3", "12:05", or "Slide 3 · 12:05" for an annotation made while recording.
export function hitLocation(hit) {
  const parts = [];
  if (hit.page != null) parts.push(`Slide ${hit.page}`);
  if (hit.timestamp_ms != null) parts.push(formatClock(hit.timestamp_ms));
  return parts.join(" · ");
}

// Where a click on the hit goes: the session, and in it the slide or the time.
export function hitTarget(hit) {
  return {
    course: hit.course,
    sessionId: hit.session_id,
    documentId: hit.doc_id ?? null,
    page: hit.page ?? null,
    timeMs: hit.source === "slide" ? null : (hit.timestamp_ms ?? null),
  };
}

const OPERATORS = new Set(["and", "or", "not"]);

// A word as the search compares it, near enough for marking: its compatibility form in lower case,
// so that a ligature ("ﬂow") or a full-width word is marked where its letters were asked for.
function foldWord(word) {
  return word.normalize("NFKC").toLowerCase();
}

// The plain words of a query: field names, operators and syntax characters are left out.
export function queryWords(query) {
  const words = new Set();
  for (const raw of String(query).split(/\s+/)) {
    const token = raw.includes(":") ? raw.slice(raw.lastIndexOf(":") + 1) : raw;
    for (const w of foldWord(token).split(/[^\p{L}\p{N}]+/u)) {
      if (w.length >= 2 && !OPERATORS.has(w)) words.add(w);
    }
  }
  return words;
}

// The text cut into pieces, those that are query words (whole words, any case) marked.
export function markWords(text, query) {
  const words = queryWords(query);
  const out = [];
  const re = /[\p{L}\p{N}]+/gu;
  let last = 0;
  for (const m of String(text).matchAll(re)) {
    if (!words.has(foldWord(m[0]))) continue;
    if (m.index > last) out.push({ text: text.slice(last, m.index), match: false });
    out.push({ text: m[0], match: true });
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push({ text: text.slice(last), match: false });
  return out;
}

// The words of a query, for a text that does not parse as a query: letters and digits, lower case
// (so that none is taken for an operator), one space between them; "" when there are none.
export function plainWords(query) {
  return (String(query).toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? []).join(" ");
}

// "Physics · Lecture of 2025-03-04 09:05 · Slide 3": the course, the session's name when it is
// known (else its folder), and the place.
export function hitWhere(hit, names = {}) {
  const title = names[hit.course]?.[hit.session_id] ?? hit.session_id;
  const place = hitLocation(hit);
  return [hit.course, title, place].filter(Boolean).join(" · ");
}

// Whether the index was built by an earlier version of the program: its words may be stored
// wrongly, so it must be rebuilt before its answers can be trusted.
export function indexOutOfDate(status) {
  return Boolean(status?.built && status.out_of_date);
}

export function indexSummary(status) {
  if (!status) return "";
  if (!status.built) return "The search index has not been built yet.";
  if (status.damaged) return "The search index is damaged and must be rebuilt: it answers nothing until then.";
  const parts = [
    `${counted(status.total_chunks, "passage")} from ${counted(status.sessions_indexed, "session")}`,
    `${status.transcript_chunks} transcript, ${status.slide_chunks} slide, ${status.annotation_chunks} highlight and note`,
  ];
  if (status.last_built_at) parts.push(`built ${status.last_built_at}`);
  return parts.join(" · ");
}
