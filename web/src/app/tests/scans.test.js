// @vitest-environment happy-dom
// A scanned page (no text layer) is read by OCR from a rendering made for reading, at print
// resolution, not from the slide as the screen draws it; its text is saved beside the PDF once, and
// a page drawn again while it is being read is not read a second time.
import { afterEach, describe, expect, it, vi } from "vitest";
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { fakeProgram, meta } from "./fake_program.js";
import { AppContext } from "../ui/hooks.js";
import { Slides } from "../ui/Slides.jsx";

const viewer = vi.hoisted(() => ({ readings: [], shown: [] }));
vi.mock("../pdfviewer.js", () => ({
  openPdf: async () => ({ numPages: 2, loadingTask: { destroy() {} } }),
  // The pages have no text layer.
  renderPage: async (doc, n, canvas, width) => {
    viewer.shown.push({ n, canvas, width });
    return { items: [], aspect: 0.75 };
  },
  renderForReading: async (doc, n, dpi) => {
    const canvas = { reading: n, dpi: dpi ?? 300, width: 3000, height: 2250 };
    viewer.readings.push(canvas);
    return canvas;
  },
  stopDrawing: () => {},
}));

const ocr = vi.hoisted(() => ({ images: [], pending: [] }));
vi.mock("../ocr.js", () => ({
  recognize: (image) => {
    ocr.images.push(image);
    return new Promise((resolve) => ocr.pending.push(() => resolve({ text: `  words of page ${image.reading}\n` })));
  },
}));

const deck = { id: "doc_0", title: "Scan", original_filename: "scan.pdf", pdf_filename: "scan.pdf", kind: "pdf", viewable: true, error: null };
let root = null;
afterEach(async () => {
  if (root) await act(async () => render(null, root));
  root?.remove();
  root = null;
});
const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

describe("a scanned page", () => {
  it("is read from a rendering of its own at 300 dpi, once, and its text saved", async () => {
    const p = fakeProgram({ open_session: () => meta("Physics", "Physics_1", { documents: [deck] }), persist_slide_ocr: () => null });
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    root = document.createElement("div");
    document.body.append(root);
    await act(async () => render(h(AppContext.Provider, { value: { ...p.app, shell: {} } }, h(Slides, {})), root));
    await settle();
    await settle();
    expect(viewer.readings).toEqual([{ reading: 1, dpi: 300, width: 3000, height: 2250 }]);
    // What is read is that rendering, not the canvas on the screen.
    expect(ocr.images).toEqual([viewer.readings[0]]);
    expect(viewer.shown.map((s) => s.canvas)).not.toContain(ocr.images[0]);
    expect(root.querySelector(".slide-tools").textContent).toContain("Reading the slide's text…");

    // Turned away and back while it is read: drawn again, not read again.
    await act(async () => p.app.actions.stepPage(1));
    await settle();
    await act(async () => p.app.actions.stepPage(-1));
    await settle();
    expect(ocr.images.map((i) => i.reading)).toEqual([1, 2]);
    await act(async () => ocr.pending.shift()());
    await settle();
    expect(p.argsOf("persist_slide_ocr")).toEqual([{ documentId: "doc_0", page: 1, text: "  words of page 1\n" }]);
    expect(root.querySelector(".slide-tools").textContent).toContain("Slide text read and saved");
    // The rendering is let go once read.
    expect(viewer.readings[0]).toMatchObject({ width: 0, height: 0 });

    // Shown again later, its saved text is there: not read again.
    await act(async () => p.app.actions.stepPage(1));
    await settle();
    await act(async () => p.app.actions.stepPage(-1));
    await settle();
    expect(ocr.images.map((i) => i.reading)).toEqual([1, 2]);
  });
});
