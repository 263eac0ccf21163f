// "Read the text of every slide deck": after the core's text layers, every page of the library
// that still has no text is read by OCR, from a rendering made for reading, and stored in its own
// session through the core; progress by pages; a deck is done only when every page is.
import { describe, expect, it, vi } from "vitest";
import { fakeProgram, meta, ROOT } from "./fake_program.js";
import { deckTextSaid, readEveryDeck } from "../decktext.js";

// The decks the viewer opens, in the order they are opened: pages with words in their text layer
// or none.
const viewer = vi.hoisted(() => ({ decks: [], readings: [], destroyed: 0 }));
const pdf = (layers) => ({
  numPages: layers.length,
  getPage: async (n) => ({ getTextContent: async () => ({ items: layers[n - 1] ? [{ str: layers[n - 1] }] : [{ str: "  " }] }) }),
  loadingTask: { destroy: () => viewer.destroyed++ },
  layers,
});
vi.mock("../pdfviewer.js", () => ({
  openPdf: async () => viewer.decks.shift(),
  renderForReading: async (doc, n) => {
    const canvas = { doc, reading: n, width: 2480, height: 3508 };
    viewer.readings.push(canvas);
    return canvas;
  },
}));

// OCR held page by page until the test lets it go; a page named in `broken` cannot be read.
const ocr = vi.hoisted(() => ({ pending: [], broken: new Set() }));
vi.mock("../ocr.js", () => ({
  recognize: (image, progress) =>
    new Promise((resolve, reject) => {
      progress?.({ status: "recognizing text", progress: 0.5 });
      ocr.pending.push(() => (ocr.broken.has(image.reading) ? reject(new Error("the engine stopped")) : resolve({ text: ` words of page ${image.reading} ` })));
    }),
}));

const deck = (id, title, pdf_filename, viewable = true) => ({ id, title, original_filename: pdf_filename, pdf_filename, kind: "pdf", viewable, error: null });
const flush = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
};

describe("reading the text of every slide deck", () => {
  it("reads by OCR every page still without text, in its own session, says how many and shows progress", async () => {
    const stored = [];
    const p = fakeProgram({
      backfill_slide_text: () => ({ sessions_scanned: 2, docs_scanned: 4, sidecars_created: 3, sidecars_existing: 1, failures: [] }),
      list_courses: () => ["Law", "Physics"],
      list_sessions: ({ course }) =>
        course === "Physics"
          ? [meta("Physics", "Physics_1", { documents: [deck("doc_0", "scan", "scan.pdf")] })]
          : [meta("Law", "Law_1", { documents: [deck("doc_0", "typed", "typed.pdf"), deck("doc_1", "mixed", "mixed.pdf"), deck("doc_2", "broken", "", false)] })],
      persist_slide_ocr: (args) => {
        stored.push(args);
        return null;
      },
    });
    // What the core's text layers gave: nothing of the scan (an empty file, which the core
    // counts as "existing" from then on), all of the typed deck, the first page of the mixed one.
    p.files.set(`${ROOT}/Physics/Physics_1/scan.pdf.text.json`, JSON.stringify({ doc_id: "doc_0", source_filename: "scan.pdf", pages: [] }));
    p.files.set(`${ROOT}/Law/Law_1/typed.pdf.text.json`, JSON.stringify({ pages: [{ index: 1, text: "a" }, { index: 2, text: "b" }] }));
    p.files.set(`${ROOT}/Law/Law_1/mixed.pdf.text.json`, JSON.stringify({ pages: [{ index: 1, text: "a" }] }));
    // Law's decks come first (the courses' order): typed, mixed (page 2 has a text layer the
    // core's reader did not give, page 3 is a scan that cannot be read), then the scan of Physics.
    viewer.decks.push(pdf(["a", "b"]), pdf(["a", "b", ""]), pdf(["", "", ""]));
    ocr.broken = new Set([3]);
    await p.app.start();
    const done = p.app.actions.backfillSlideText();
    await flush();

    // Mixed: its page 3 is read and fails; then the scan, page by page.
    expect(viewer.readings.map((r) => r.reading)).toEqual([3]);
    ocr.pending.shift()();
    await flush();
    ocr.broken = new Set();
    expect(p.app.store.get().jobs.backfill).toMatchObject({ state: "running", unit: "pages", done: 0, total: 3, title: "Reading the text of every slide deck: Physics / scan, page 1" });
    ocr.pending.shift()();
    await flush();
    expect(p.app.store.get().jobs.backfill).toMatchObject({ done: 1, total: 3, title: "Reading the text of every slide deck: Physics / scan, page 2" });
    ocr.pending.shift()();
    await flush();
    ocr.pending.shift()();
    await done;

    expect(viewer.readings.map((r) => r.reading)).toEqual([3, 1, 2, 3]);
    expect(viewer.readings.every((r) => r.width === 0 && r.height === 0)).toBe(true);
    expect(stored).toEqual([1, 2, 3].map((page) => ({ documentId: "doc_0", page, text: ` words of page ${page} `, course: "Physics", sessionId: "Physics_1" })));
    expect(p.app.store.get().status).toMatchObject({
      text: "Slide text: 2 of 3 decks have the text of every page (3 read from their text layer, 3 pages of 1 deck read by OCR); 1 could not be read whole",
      kind: "warn",
    });
    expect(p.app.store.get().settings.backfill.ocr.failures).toEqual(["Law / mixed: page 3: the engine stopped"]);
    expect(p.app.store.get().jobs.backfill).toMatchObject({ state: "failed", title: "Reading the text of every slide deck" });
    expect(viewer.destroyed).toBe(3);
  });

  it("a deck is done only when every page is; one whose file cannot be opened is said", async () => {
    const files = new Map([
      ["/r/A/s/one.pdf.text.json", { pages: [{ index: 1, text: "" }, { index: 2, text: "x" }] }],
      ["/r/A/s/two.pdf.text.json", { pages: [{ index: 2, text: "y" }] }],
    ]);
    const opened = { "one.pdf": pdf(["", ""]), "two.pdf": pdf(["", "", ""]) };
    const read = [];
    const io = {
      root: "/r",
      files: { jsonOrNull: async (p) => files.get(p) ?? null, bytes: async (p) => p.split("/").pop() },
      listCourses: async () => ["A"],
      listSessions: async () => [meta("A", "s", { documents: [deck("doc_0", "one", "one.pdf"), deck("doc_1", "two", "two.pdf"), deck("doc_2", "gone", "gone.pdf")] })],
      openPdf: async (name) => {
        if (!opened[name]) throw new Error(`${name}: status 404`);
        return opened[name];
      },
      readPage: async (doc, n) => {
        read.push(n);
        return n === 3 ? "" : "words";
      },
      persist: async () => {},
    };
    const looked = [];
    const result = await readEveryDeck({ ...io, onLook: (l) => looked.push(l) });
    expect(looked).toEqual([1, 2, 3].map((at) => ({ deck: `A / ${["one", "two", "gone"][at - 1]}`, at, decks: 3 })));
    // One: a page read before with no words counts as read. Two: pages 1 and 3, the empty one too.
    expect(read).toEqual([1, 3]);
    expect(result).toEqual({ decks: 3, already: 1, read: 1, pages: 2, failures: ["A / gone: gone.pdf: status 404"] });
    expect(deckTextSaid({ sidecars_created: 0, failures: [] }, result)).toBe(
      "Slide text: 2 of 3 decks have the text of every page (2 pages of 1 deck read by OCR); 1 could not be read whole",
    );
    // A store that refuses leaves its deck undone.
    const refusing = await readEveryDeck({ ...io, persist: async () => Promise.reject("A session is being deleted") });
    expect(refusing.failures[0]).toBe("A / two: page 1: A session is being deleted");
    expect(refusing.read).toBe(0);
  });
});
