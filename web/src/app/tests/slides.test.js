// @vitest-environment happy-dom
// The slide view while pages are turned: what it shows between the drawing of a page's number and
// the drawing of its canvas, and where a burst of turns ends.
import { afterEach, describe, expect, it, vi } from "vitest";
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { fakeProgram, meta } from "./fake_program.js";
import { AppContext } from "../ui/hooks.js";
import { Slides } from "../ui/Slides.jsx";

// The PDF viewer: a deck of three pages whose drawings end when the test says, each page's one
// word naming it.
const viewer = vi.hoisted(() => ({ renders: [] }));
vi.mock("../pdfviewer.js", () => ({
  openPdf: async () => ({ numPages: 3, loadingTask: { destroy() {} } }),
  renderPage: (doc, n) =>
    new Promise((resolve) => viewer.renders.push({ n, done: () => resolve({ items: [{ text: `Page${n}`, x: 0.1, y: 0.1, w: 0.3, h: 0.05 }], aspect: 0.75 }) })),
  stopDrawing: () => {},
}));

let root = null;
afterEach(async () => {
  if (root) await act(async () => render(null, root));
  root?.remove();
  root = null;
  viewer.renders = [];
});
const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));
const deck = meta("Physics", "Physics_1", {
  documents: [{ id: "doc_0", title: "Week 1", original_filename: "w1.pdf", pdf_filename: "w1.pdf", kind: "pdf", viewable: true, error: null }],
});

async function slides() {
  const p = fakeProgram({ open_session: () => deck });
  await p.app.start();
  await p.app.actions.openSession("Physics", "Physics_1");
  root = document.createElement("div");
  document.body.append(root);
  await act(async () => render(h(AppContext.Provider, { value: { ...p.app, shell: {} } }, h(Slides, {})), root));
  await settle();
  return p;
}
const shown = () => ({
  number: root.querySelector(".slide-tools span")?.textContent,
  loading: !!root.querySelector(".slide-frame > p.muted")?.textContent.startsWith("Loading the slide"),
  overlay: !!root.querySelector(".overlay"),
});
// Waits for the page's number to be drawn, without letting the effects of that drawing run.
async function numberDrawn(page) {
  for (let i = 0; i < 100; i++) {
    if (shown().number === `Slide ${page} of 3`) return;
    await Promise.resolve();
  }
  throw new Error(`the number stays ${shown().number}`);
}
const finish = async (n) => {
  const r = viewer.renders.findLast((x) => x.n === n);
  await act(async () => r.done());
  await settle();
};

describe("a page turned to", () => {
  it("is loading from the moment its number shows until its own drawing ends, never showing the page before's words", async () => {
    const p = await slides();
    await finish(1);
    expect(shown()).toMatchObject({ number: "Slide 1 of 3", loading: false, overlay: true });

    for (const turns of [[1], [1, -1, 1, -1, 1]]) {
      const from = p.app.store.get().session.page;
      let to = from;
      for (const d of turns) {
        to = Math.min(3, Math.max(1, to + d));
        p.app.actions.stepPage(d);
      }
      await numberDrawn(to);
      // The canvas still holds the page before: nothing of it is offered as this page's.
      expect(shown()).toMatchObject({ loading: true, overlay: false });
      await settle();
      expect(shown()).toMatchObject({ number: `Slide ${to} of 3`, loading: true, overlay: false });
      // A drawing overtaken by a later turn ends late: it shows nothing.
      for (const r of viewer.renders.filter((x) => x.n !== to)) await act(async () => r.done());
      await settle();
      expect(shown()).toMatchObject({ loading: true, overlay: false });
      await finish(to);
      expect(shown()).toMatchObject({ number: `Slide ${to} of 3`, loading: false, overlay: true });
      viewer.renders = [];
    }
  });
});
