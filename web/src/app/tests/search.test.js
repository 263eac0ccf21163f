import { describe, expect, it } from "vitest";
import { hitLocation, hitTarget, hitWhere, indexOutOfDate, indexSummary, markWords, plainWords, searchArgs } from "../search.js";
import { rowOffsets, visibleRows } from "../windowing.js";

describe("search arguments", () => {
  it.each([
    ["every source and course: no filters", { query: "limits" }, { query: "limits", topK: 50 }],
    ["a course", { query: "x", course: "Physics" }, { query: "x", course: "Physics", topK: 50 }],
    ["some sources, in a fixed order", { query: "x", sources: ["note", "slide"] }, { query: "x", include: ["slide", "note"], topK: 50 }],
    ["unknown source names are not sent", { query: "x", sources: ["slide", "Slide"] }, { query: "x", include: ["slide"], topK: 50 }],
    [
      "the four indexed sources without markers",
      { query: "x", sources: ["transcript", "slide", "highlight", "note"] },
      { query: "x", include: ["transcript", "slide", "highlight", "note"], topK: 50 },
    ],
    ["markers alone", { query: "x", sources: ["marker"] }, { query: "x", include: ["marker"], topK: 50 }],
  ])("%s", (_, input, args) => expect(searchArgs(input)).toEqual(args));
});

describe("hits", () => {
  const transcript = { source: "transcript", course: "Physics", session_id: "P_1", doc_id: null, page: null, timestamp_ms: 65000, text: "t", score: 1 };
  const slide = { source: "slide", course: "Physics", session_id: "P_1", doc_id: "doc_0", page: 3, timestamp_ms: null, text: "s", score: 1 };
  const note = { ...slide, source: "note", timestamp_ms: 9000 };

  it("say where they are and where a click goes", () => {
    expect(hitLocation(transcript)).toBe("1:05");
    expect(hitLocation(slide)).toBe("Slide 3");
    expect(hitLocation(note)).toBe("Slide 3 · 0:09");
    expect(hitTarget(transcript)).toEqual({ course: "Physics", sessionId: "P_1", documentId: null, page: null, timeMs: 65000 });
    expect(hitTarget(slide)).toEqual({ course: "Physics", sessionId: "P_1", documentId: "doc_0", page: 3, timeMs: null });
    expect(hitTarget(note).timeMs).toBe(9000);
  });

  it("mark the query's words, whole words in any case, not operators or field names", () => {
    const parts = markWords("The Chain rule, and chains.", 'text:chain AND "rule"');
    expect(parts.filter((p) => p.match).map((p) => p.text)).toEqual(["Chain", "rule"]);
    expect(parts.map((p) => p.text).join("")).toBe("The Chain rule, and chains.");
    // A word the search found in another form of its letters is marked as it is written.
    const drawn = markWords("Laminar \uFB02ow of \uFF45\uFF4E\uFF54\uFF52\uFF4F\uFF50\uFF59", "flow ENTROPY");
    expect(drawn.filter((p) => p.match).map((p) => p.text)).toEqual(["\uFB02ow", "\uFF45\uFF4E\uFF54\uFF52\uFF4F\uFF50\uFF59"]);
  });

  it("the index status reads as a sentence", () => {
    expect(indexSummary({ built: false })).toBe("The search index has not been built yet.");
    const s = { built: true, schema_version: 2, total_chunks: 12, transcript_chunks: 9, slide_chunks: 2, annotation_chunks: 1, sessions_indexed: 1, last_built_at: "2025-03-04 10:00:00" };
    expect(indexSummary(s)).toBe("12 passages from 1 session · 9 transcript, 2 slide, 1 highlight and note · built 2025-03-04 10:00:00");
    // Built, and not to be taken for current when its files cannot be opened.
    expect(indexSummary({ ...s, damaged: true })).toBe("The search index is damaged and must be rebuilt: it answers nothing until then.");
  });
});

describe("typed text as words", () => {
  it.each([
    ["O(n log n)", "o n log n"],
    ["  Entropy:   what IS it?", "entropy what is it"],
    ["10:30", "10 30"],
    ['"unclosed', "unclosed"],
    ["a AND", "a and"],
    ["物理学 の 問題", "物理学 の 問題"],
    ["Übung—Größe", "übung größe"],
    ["*** ?", ""],
  ])("%s", (query, words) => expect(plainWords(query)).toBe(words));

  it("a hit names the session when its name is known, its folder otherwise", () => {
    const hit = { source: "slide", course: "物理学", session_id: "---_2026-01-05_090500", doc_id: "doc_0", page: 2, timestamp_ms: null, text: "", score: 1 };
    expect(hitWhere(hit, { 物理学: { "---_2026-01-05_090500": "Lecture of 2026-01-05 09:05" } })).toBe("物理学 · Lecture of 2026-01-05 09:05 · Slide 2");
    expect(hitWhere(hit, {})).toBe("物理学 · ---_2026-01-05_090500 · Slide 2");
  });
});

describe("an index built by an earlier version", () => {
  it.each([
    ["built by an earlier version", { built: true, out_of_date: true }, true],
    ["built by this version", { built: true, out_of_date: false }, false],
    ["not built", { built: false, out_of_date: true }, false],
    ["no status", null, false],
  ])("%s", (_, status, old) => expect(indexOutOfDate(status)).toBe(old));
});

describe("a long list drawn a window at a time", () => {
  it("draws the rows in sight and a few around them, whatever the heights", () => {
    const heights = new Map([
      [0, 100],
      [1, 20],
    ]);
    const offsets = rowOffsets(1800, heights, 40);
    expect(offsets.slice(0, 4)).toEqual([0, 100, 120, 160]);
    expect(offsets[1800]).toBe(100 + 20 + 1798 * 40);
    expect(visibleRows(offsets, 0, 400, 2)).toEqual([0, 11]);
    // From the middle: only a window of the 1,800 rows.
    const [first, end] = visibleRows(offsets, offsets[900], 400, 5);
    expect([first, end]).toEqual([895, 915]);
    expect(visibleRows(offsets, offsets[1800] + 500, 400, 3)).toEqual([1796, 1800]);
    expect(visibleRows(rowOffsets(0, heights, 40), 0, 400)).toEqual([0, 0]);
  });
});
