import { describe, expect, it } from "vitest";
import {
  annotationDelete,
  annotationEvent,
  annotationUpdate,
  foldAnnotations,
  lineAt,
  hasTranscriptLine,
  markerEvent,
  parseEventLog,
  placeOf,
  timeline,
  transcriptLines,
} from "../events.js";
import { deckLabels } from "../decks.js";

const create = (id, content, extra = {}) =>
  annotationEvent({ id, kind: "highlight", documentId: "doc_0", page: 2, time: 100, geometry: { x: 0.1, y: 0.2, w: 0.3, h: 0.1, content }, color: "#ffd84d", ...extra });

describe("reading the log", () => {
  it("skips blank and broken lines, drops the carriage return, keeps a last line without a line feed", () => {
    const text = '{"t":"marker","timestamp_ms":5}\r\n\n   \nnot json\n{"t":"slide_change","timestamp_ms":9,"slide_page":2}\n{"t":"transcript","text":"cut';
    expect(parseEventLog(text)).toEqual([
      { t: "marker", timestamp_ms: 5 },
      { t: "slide_change", timestamp_ms: 9, slide_page: 2 },
    ]);
    expect(parseEventLog('7\n{"t":"x","timestamp_ms":1}')).toEqual([7, { t: "x", timestamp_ms: 1 }]);
  });
});

describe("the live annotations", () => {
  it("an update changes the text or the colour only; a delete removes; unknown ids are ignored", () => {
    const events = [
      create("a", "first words"),
      create("b", "second"),
      annotationUpdate("a", 200, { content: "new words" }),
      annotationUpdate("b", 200, { color: "#79c0ff" }),
      annotationUpdate("zz", 200, { content: "nobody" }),
      annotationDelete("zz", 200),
    ];
    const [a, b] = foldAnnotations(events);
    expect(a).toMatchObject({ id: "a", content: "new words", color: "#ffd84d", page: 2, documentId: "doc_0", time: 100 });
    expect(a.geometry).toMatchObject({ x: 0.1, content: "new words" });
    expect(b).toMatchObject({ id: "b", content: "second", color: "#79c0ff" });
    expect(foldAnnotations([...events, annotationDelete("a", 300)]).map((x) => x.id)).toEqual(["b"]);
  });

  it("created, deleted and created again keeps the place of its first creation", () => {
    const events = [create("a", "one"), create("b", "two"), annotationDelete("a", 1), create("a", "three")];
    expect(foldAnnotations(events).map((x) => [x.id, x.content])).toEqual([
      ["a", "three"],
      ["b", "two"],
    ]);
  });

  it("lines that are not annotations, or lack an id, change nothing", () => {
    const events = [7, null, { t: "slide_annotation", annotation_id: "" }, { t: "slide_annotation", kind: "text" }, create("a", "x")];
    expect(foldAnnotations(events).map((x) => x.id)).toEqual(["a"]);
  });
});

describe("the transcript", () => {
  const line = (t, text, end) => ({ t: "transcript", timestamp_ms: t, end_ms: end ?? t + 1000, text, source: "whisper" });

  it("is in audio order, trimmed, without empty or repeated lines", () => {
    const events = [line(5000, "  second  "), line(1000, "first"), line(3000, "   "), { t: "transcript", timestamp_ms: 4, text: 9 }, line(5000, "second")];
    expect(transcriptLines(events).map((l) => [l.time, l.text])).toEqual([
      [1000, "first"],
      [5000, "second"],
    ]);
  });

  it.each([
    [0, -1],
    [999, -1],
    [1000, 0],
    [4999, 1],
    [5000, 2],
    [1e9, 2],
  ])("at %i ms the line being spoken is %i", (ms, index) => {
    const lines = transcriptLines([line(1000, "a"), line(3000, "b"), line(5000, "c")]);
    expect(lineAt(lines, ms)).toBe(index);
  });
});

describe("the event list", () => {
  it("lists the log in audio order with annotations folded, transcript lines only on request", () => {
    const events = [
      { t: "recording_start", timestamp_ms: 0, sample_rate: 48000, channels: 1, sample_format: "F32" },
      { t: "transcript", timestamp_ms: 2500, end_ms: 3000, text: "hello", source: "whisper" },
      { t: "slide_change", timestamp_ms: 2000, slide_page: 3, document_id: "doc_0" },
      create("a", "words"),
      annotationUpdate("a", 5000, { content: "changed" }),
      { t: "marker", timestamp_ms: 2000, note: "exam" },
      { t: "recording_stop", timestamp_ms: 9000 },
    ];
    expect(timeline(events).map((i) => [i.kind, i.time, i.label, i.detail])).toEqual([
      ["recorder", 0, "Recording started", ""],
      ["highlight", 100, "Highlight", "changed"],
      ["slide", 2000, "Slide 3", ""],
      ["marker", 2000, "📍", "exam"],
      ["recorder", 9000, "Recording stopped", ""],
    ]);
    expect(timeline(events, { transcript: true }).map((i) => i.kind)).toContain("transcript");
  });

  it("a marker on a slide opens its deck: the one its line names, else the one deck, else the last one the log named before it", () => {
    const deck = (id, viewable = true) => ({ id, title: id, pdf_filename: `${id}.pdf`, viewable });
    const change = (time, page, documentId) => ({ t: "slide_change", timestamp_ms: time, slide_page: page, document_id: documentId });
    const marker = (time, page, documentId) => ({ t: "marker", timestamp_ms: time, marker: "📍", note: "", ...(page ? { slide_page: page } : {}), ...(documentId ? { document_id: documentId } : {}) });
    const imported = { t: "audio_import", timestamp_ms: 0, source: "phone.m4a", duration_ms: 9000, archived_previous: null };
    const highlight = (page, documentId) => ({ t: "slide_annotation", timestamp_ms: 0, annotation_id: "h", kind: "highlight", document_id: documentId, slide_page: page, geometry: {}, style: {} });
    const cases = [
      ["one deck, no slide change", [deck("a")], [marker(500, 2)], "a"],
      ["one deck that can be shown beside a broken one", [deck("a", false), deck("b")], [change(100, 1, "a"), marker(500, 2)], "b"],
      ["decks added before any take, an import: the line names its deck", [deck("a"), deck("b"), deck("c")], [imported, marker(500, 2, "b")], "b"],
      ["the line's deck before any other clue", [deck("a"), deck("b")], [change(100, 2, "a"), marker(500, 2, "b")], "b"],
      ["the line names a deck no longer there", [deck("a"), deck("b")], [change(100, 2, "a"), marker(500, 2, "gone")], "a"],
      ["two decks: the last change before the marker", [deck("a"), deck("b")], [change(100, 1, "a"), change(300, 2, "b"), marker(500, 2), change(700, 2, "a")], "b"],
      ["two decks: the log's order, not the audio time (an import starts again at 0)", [deck("a"), deck("b")], [change(4000, 1, "b"), change(5000, 2, "a"), imported, marker(100, 2)], "a"],
      ["two decks: the last line on the marker's page before a later one elsewhere", [deck("a"), deck("b")], [change(100, 2, "a"), change(300, 7, "b"), marker(500, 2)], "a"],
      ["two decks: an annotation names the deck", [deck("a"), deck("b")], [highlight(3, "b"), marker(500, 3)], "b"],
      ["two decks: only changes after the marker", [deck("a"), deck("b")], [marker(500, 2), change(700, 1, "a")], null],
      ["two decks: a change to a deck no longer there", [deck("a"), deck("b")], [change(100, 1, "gone"), marker(500, 2)], null],
      ["a marker on no slide", [deck("a")], [marker(500, 0)], null],
    ];
    for (const [what, documents, events, expected] of cases) {
      const m = timeline(events, { documents }).find((i) => i.kind === "marker");
      expect(m.documentId ?? null, what).toBe(expected);
    }
  });

  it("a row names the deck and the page; decks of one title by their files' names", () => {
    const documents = [
      { id: "doc_0", title: "talk", original_filename: "talk.pptx", pdf_filename: "talk.pdf", viewable: true },
      { id: "doc_1", title: "talk", original_filename: "talk (1).odp", pdf_filename: "talk (1).pdf", viewable: true },
      { id: "doc_2", title: "notes", original_filename: "notes.pdf", pdf_filename: "notes.pdf", viewable: true },
    ];
    const events = [
      { t: "audio_import", timestamp_ms: 0, source: "phone.m4a" },
      markerEvent(100, "", "", 2, "doc_1"),
      markerEvent(200, "", "", 4, "doc_2"),
      { t: "marker", timestamp_ms: 300, marker: "x", note: "", slide_page: 5 },
      { t: "slide_change", timestamp_ms: 400, slide_page: 1, document_id: "doc_0" },
    ];
    const rows = timeline(events, { documents }).map((i) => placeOf(i, documents));
    expect(rows).toEqual(["", "talk (1) p. 2", "notes p. 4", "p. 5", "talk"]);
  });

  it("tells from the log's text, or from a piece cut from its end, whether the session was transcribed", () => {
    const line = (e) => JSON.stringify(e);
    const said = line({ end_ms: 9, source: "whisper", t: "transcript", text: "x", timestamp_ms: 5 });
    const blank = line({ t: "transcript", text: "  ", timestamp_ms: 9 });
    const marker = line({ marker: "!", note: "transcript", t: "marker", timestamp_ms: 3 });
    expect(hasTranscriptLine("")).toBe(false);
    expect(hasTranscriptLine([marker, blank, "{broken transcript"].join("\n"))).toBe(false);
    expect(hasTranscriptLine([marker, said].join("\n"))).toBe(true);
    expect(hasTranscriptLine([said, marker].join("\n"), false)).toBe(true);
    // A piece cut from the end: its first line may be a part of a line, and is not read.
    expect(hasTranscriptLine([said.slice(10), marker].join("\n"), true)).toBe(false);
    expect(hasTranscriptLine([said.slice(10), said].join("\n"), true)).toBe(true);
  });
});

describe("the names of the decks", () => {
  it("are their titles, told apart as their files are where titles agree", () => {
    const doc = (id, title, original_filename) => ({ id, title, original_filename });
    const cases = [
      ["distinct titles", [doc("a", "one", "one.pdf"), doc("b", "two", "two.pptx")], ["one", "two"]],
      ["one talk three ways", [doc("a", "p-8", "p-8.pptx"), doc("b", "p-8", "p-8 (1).odp"), doc("c", "p-8", "p-8 (2).ppt")], ["p-8", "p-8 (1)", "p-8 (2)"]],
      ["files of one name too (an older session)", [doc("a", "p", "p.pdf"), doc("b", "p", "p.pdf")], ["p", "p (1)"]],
      ["a title with dots", [doc("a", "v1.2", "v1.2.pdf"), doc("b", "v1.2", "v1.2 (1).pdf")], ["v1.2", "v1.2 (1)"]],
    ];
    for (const [what, docs, expected] of cases) expect([...deckLabels(docs).values()], what).toEqual(expected);
  });
});

describe("lines the page writes", () => {
  it("are whole non-negative milliseconds; a marker names its page only when there is one", () => {
    expect(markerEvent(1234.6, "⭐ Important", "why", 3)).toEqual({ t: "marker", timestamp_ms: 1235, marker: "⭐ Important", note: "why", slide_page: 3 });
    expect(markerEvent(-4, "", undefined, null)).toEqual({ t: "marker", timestamp_ms: 0, marker: "📍", note: "" });
    expect(markerEvent(5, "", "", 2, "doc_3")).toEqual({ t: "marker", timestamp_ms: 5, marker: "📍", note: "", slide_page: 2, document_id: "doc_3" });
    expect(markerEvent(5, "", "", null, "doc_3")).toEqual({ t: "marker", timestamp_ms: 5, marker: "📍", note: "" });
    expect(annotationUpdate("a", 1, {})).toEqual({ t: "slide_annotation_update", timestamp_ms: 1, annotation_id: "a" });
  });

  it("round-trips through the fold: what the page writes is what the readers see", () => {
    const e = annotationEvent({ id: "n1", kind: "text", documentId: "doc_1", page: 4, time: 50, geometry: { x: 0.5, y: 0.5, content: "ask about this" }, color: "#7ee787" });
    expect(e).toMatchObject({ t: "slide_annotation", annotation_id: "n1", kind: "text", document_id: "doc_1", slide_page: 4, style: { color: "#7ee787" } });
    expect(foldAnnotations([JSON.parse(JSON.stringify(e))])[0]).toMatchObject({ kind: "text", content: "ask about this", page: 4 });
  });
});
