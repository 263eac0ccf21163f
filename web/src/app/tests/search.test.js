import { describe, expect, it } from "vitest";
import { hitLocation, hitTarget, indexSummary, markWords, searchArgs } from "../search.js";

describe("search arguments", () => {
  it.each([
    ["every source and course: no filters", { query: "limits" }, { query: "limits", topK: 50 }],
    ["a course", { query: "x", course: "Physics" }, { query: "x", course: "Physics", topK: 50 }],
    ["some sources, in a fixed order", { query: "x", sources: ["note", "slide"] }, { query: "x", include: ["slide", "note"], topK: 50 }],
    ["unknown source names are not sent", { query: "x", sources: ["slide", "Slide"] }, { query: "x", include: ["slide"], topK: 50 }],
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
  });

  it("the index status reads as a sentence", () => {
    expect(indexSummary({ built: false })).toBe("The search index has not been built yet.");
    const s = { built: true, schema_version: 2, total_chunks: 12, transcript_chunks: 9, slide_chunks: 2, annotation_chunks: 1, sessions_indexed: 1, last_built_at: "2025-03-04 10:00:00" };
    expect(indexSummary(s)).toBe("12 passages from 1 session · 9 transcript, 2 slide, 1 highlight and note · built 2025-03-04 10:00:00");
  });
});
