import { describe, expect, it } from "vitest";
import { counted, errorText, failure, formatBytes, importWork, inWords, formatClock, formatDuration, joinSentences, percent, sessionTitle, sessionWhen } from "../format.js";

describe("messages", () => {
  it("count in the right number, join with one full stop, and say what an import does", () => {
    expect([0, 1, 2].map((n) => counted(n, "document"))).toEqual(["0 documents", "1 document", "2 documents"]);
    expect(joinSentences("Week 1 cannot be shown: Invalid PDF structure.", "Its pages stay.")).toBe("Week 1 cannot be shown: Invalid PDF structure. Its pages stay.");
    expect(joinSentences("the conversion completed..", "Its pages stay.")).toBe("the conversion completed. Its pages stay.");
    expect(joinSentences("the file is gone", "Its pages stay.")).toBe("the file is gone. Its pages stay.");
    expect(importWork(["/home/u/Week 1.pptx"])).toBe("Converting “Week 1.pptx” to PDF with LibreOffice and importing it");
    expect(importWork(["/home/u/w1.pdf"])).toBe("Importing “w1.pdf”");
    expect(importWork(["/a/w1.pdf", "/a/w2.PPT", "/a/w3.odp"])).toBe("Importing 3 documents (2 decks converted to PDF with LibreOffice first)");
    expect(importWork(["/a/w1.pdf", "/a/w2.key"])).toBe("Importing 2 documents (1 deck converted to PDF with LibreOffice first)");
  });
});

describe("times", () => {
  it.each([
    [0, "0:00", "0 s"],
    [999, "0:00", "0 s"],
    [61_000, "1:01", "1 min 01 s"],
    [3_725_000, "1:02:05", "1 h 02 min"],
    [36_000_000, "10:00:00", "10 h 00 min"],
  ])("%i ms is %s on the clock and %s as a length", (ms, clock, length) => {
    expect(formatClock(ms)).toBe(clock);
    expect(formatDuration(ms)).toBe(length);
  });

  it("never shows a negative or missing time", () => {
    expect(formatClock(-5)).toBe("0:00");
    expect(formatClock(undefined)).toBe("0:00");
    expect(formatDuration(null)).toBe("");
    expect(formatDuration(-1)).toBe("");
  });
});

describe("amounts", () => {
  it.each([
    [0, "0 bytes"],
    [1, "1 byte"],
    [999, "999 bytes"],
    [1500, "1.5 KB"],
    [142_000_000, "142 MB"],
    [1_500_000_000, "1.5 GB"],
  ])("%i bytes read %s", (n, text) => expect(formatBytes(n)).toBe(text));

  it("percent is whole, held within 0..100, and unknown without a total", () => {
    expect(percent(1, 3)).toBe(33);
    expect(percent(5, 4)).toBe(100);
    expect(percent(5, 0)).toBeNull();
  });
});

describe("sessions and failures", () => {
  it("takes the wall-clock time the record was written with, whatever the zone", () => {
    const meta = { date: "2025-03-04", created_at: "2025-03-04T09:05:07.123+01:00", name: "" };
    expect(sessionWhen(meta)).toBe("2025-03-04 09:05");
    expect(sessionTitle(meta)).toBe("Lecture of 2025-03-04 09:05");
    expect(sessionTitle({ ...meta, name: "Limits" })).toBe("Limits");
  });

  it("puts every kind of rejection into words", () => {
    expect(errorText("no active session")).toBe("no active session");
    expect(errorText(new Error("boom"))).toBe("boom");
    expect(errorText({ message: "from an object" })).toBe("from an object");
    expect(errorText({ code: 3 })).toBe('{"code":3}');
    expect(errorText("")).toBe("unknown error");
    expect(failure("start recording", "no default input device")).toBe("Couldn't start recording: no default input device");
  });
});

describe("messages in words", () => {
  it.each([
    ["File exists (os error 17)", "something of that name is there already"],
    ["canonicalize /home/u/Marrowby/P/x: No such file or directory (os error 2)", "/home/u/Marrowby/P/x: it is not there (it may have been moved or deleted)"],
    ["canonicalize root: Permission denied (os error 13)", "the library folder: Marrowby is not allowed to use it"],
    ["writing: No space left on device (os error 28)", "writing: the disk is full"],
    ["Some rare failure (os error 99)", "Some rare failure"],
    ["Load failed", "the file could not be read (it may have been moved or deleted)"],
    ["parse query: Syntax Error: entropy AND", "the search text could not be understood"],
    ["parse query: Field does not exist: 'Entropy'", "the search text names a field the library does not have"],
    ["index not built — open Models… and click Build search index", "the search index has not been built yet"],
    ["reveal: xdg-open ended with exit status: 3", "no file manager on this computer showed it (xdg-open ended with exit status: 3)"],
    ["open: xdg-open ended with exit status: 4", "no web browser on this computer opened it (xdg-open ended with exit status: 4)"],
    ["reveal: No such file or directory (os error 2)", "it is not there (it may have been moved or deleted)"],
    // The program's own texts stand as they are.
    ["no active session", "no active session"],
    ["index build already in progress", "index build already in progress"],
    ["opening /home/u/Marrowby/P/s/events.jsonl", "opening /home/u/Marrowby/P/s/events.jsonl"],
  ])("%s", (text, words) => {
    expect(inWords(text)).toBe(words);
    expect(failure("do it", text)).toBe(`Couldn't do it: ${words}`);
  });
});
