import { describe, expect, it } from "vitest";
import { actionFor } from "../keys.js";
import { isTiny, rectBetween, wordsInRect } from "../geometry.js";
import { cleanSessionName, renamedRecord } from "../rename.js";

const key = (k, extra = {}) => ({ key: k, ctrlKey: false, altKey: false, metaKey: false, target: { tagName: "BODY" }, ...extra });

describe("keys", () => {
  it.each([
    [key("ArrowRight"), "session", "next-slide"],
    [key("PageUp"), "session", "previous-slide"],
    [key("m"), "session", "marker"],
    [key("M", { shiftKey: true }), "session", "quick-marker"],
    [key(" "), "session", "play-pause"],
    [key("m"), "library", null],
    [key("m", { target: { tagName: "TEXTAREA" } }), "session", null],
    [key("r", { target: { tagName: "DIV", isContentEditable: true } }), "session", null],
    [key("r", { ctrlKey: true }), "session", null],
    [key("2", { altKey: true, code: "Digit2" }), "session", "screen:search"],
    [key("™", { altKey: true, code: "Digit2" }), "library", "screen:search"],
    [key("1", { altKey: true, target: { tagName: "INPUT" } }), "search", "screen:library"],
    [key("f", { ctrlKey: true }), "session", "screen:search"],
    [key("/"), "library", "screen:search"],
    [key("Escape", { target: { tagName: "INPUT" } }), "session", "escape"],
  ])("%o on %s does %s", (e, screen, action) => expect(actionFor(e, screen)).toBe(action));
});

describe("drawing on a slide", () => {
  it("a drag in any direction gives the same rectangle, held within the page", () => {
    expect(rectBetween({ x: 0.6, y: 0.5 }, { x: 0.2, y: 0.1 })).toEqual({ x: 0.2, y: 0.1, w: 0.6 - 0.2, h: 0.5 - 0.1 });
    expect(rectBetween({ x: -1, y: 0.5 }, { x: 2, y: 0.5 })).toMatchObject({ x: 0, w: 1, h: 0 });
    expect(isTiny(rectBetween({ x: 0.5, y: 0.5 }, { x: 0.503, y: 0.6 }))).toBe(true);
  });

  it("takes the words whose middle lies inside, from part of a line too, in reading order", () => {
    const items = [
      { text: "second line here", x: 0.1, y: 0.3, w: 0.32, h: 0.05 },
      { text: "aaaa bbbb cccc", x: 0.1, y: 0.1, w: 0.28, h: 0.05 },
    ];
    // "aaaa bbbb cccc": 14 characters over 0.28, so each is 0.02 wide; bbbb's middle is at 0.1 + 7 × 0.02.
    expect(wordsInRect(items, { x: 0.2, y: 0.05, w: 0.1, h: 0.1 })).toBe("bbbb");
    expect(wordsInRect(items, { x: 0, y: 0, w: 1, h: 1 })).toBe("aaaa bbbb cccc second line here");
    expect(wordsInRect(items, { x: 0, y: 0.2, w: 1, h: 0.05 })).toBe("");
  });
});

describe("renaming", () => {
  it.each([
    ["  Week 3 \t", "Week 3"],
    ["Line\nbreak\u0085s", "Linebreaks"],
    ["\u3000wide\u00a0", "wide"],
    ["\ufeffbom", "\ufeffbom"],
    ["x".repeat(250), "x".repeat(200)],
    ["😀".repeat(201), "😀".repeat(200)],
  ])("%j is cleaned to %j", (raw, clean) => expect(cleanSessionName(raw)).toBe(clean));

  it("changes only the name of session.json and writes it as the program does", () => {
    const text = '{\n  "session_id": "P_1",\n  "course": "Physics",\n  "documents": [],\n  "uuid": "u",\n  "name": "old",\n  "extra": {"k": 1}\n}';
    const out = renamedRecord(text, "  Fourier  ");
    expect(Object.keys(JSON.parse(out))).toEqual(["session_id", "course", "documents", "uuid", "name", "extra"]);
    expect(JSON.parse(out)).toMatchObject({ name: "Fourier", extra: { k: 1 }, documents: [] });
    expect(out).toContain('\n  "name": "Fourier",\n');
    expect(out.endsWith("}")).toBe(true);
    expect(() => renamedRecord("[1]", "x")).toThrow(/session record/);
    expect(() => renamedRecord("{", "x")).toThrow();
  });
});
