// @vitest-environment happy-dom
// Pages drawn on one canvas as a student turns them quickly: a stand-in document whose pages open
// and draw when the test says, as pdf.js's do (a cancelled render rejects with its own error).
import { describe, expect, it } from "vitest";
import { renderPage, stopDrawing } from "../pdfviewer.js";

function deck() {
  const opening = [];
  const renders = [];
  let drawing = 0;
  let mostAtOnce = 0;
  const page = (n) => ({
    getViewport: ({ scale }) => ({ width: 400 * scale, height: 300 * scale, transform: [scale, 0, 0, -scale, 0, 300 * scale] }),
    render: ({ canvas }) => {
      drawing++;
      mostAtOnce = Math.max(mostAtOnce, drawing);
      const r = { n, canvas, state: "drawing" };
      r.task = {
        promise: new Promise((resolve, reject) => {
          r.finish = () => {
            drawing--;
            r.state = "drawn";
            resolve();
          };
          r.fail = (e) => {
            drawing--;
            r.state = "failed";
            reject(e);
          };
        }),
        cancel: () => {
          if (r.state !== "drawing") return;
          const e = new Error(`Rendering cancelled, page ${n}`);
          e.name = "RenderingCancelledException";
          r.fail(e);
        },
      };
      renders.push(r);
      return r.task;
    },
    getTextContent: async () => ({ items: [{ str: `page ${n}`, transform: [10, 0, 0, 10, 40, 60], width: 80 }] }),
  });
  const doc = { getPage: (n) => new Promise((resolve) => opening.push({ n, open: () => resolve(page(n)) })) };
  return { doc, opening, renders, mostAtOnce: () => mostAtOnce };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const canvas = () => ({ width: 0, height: 0, style: {}, getContext: () => ({}) });
const drawnPage = (r) => (r ? r.items.map((i) => i.text) : null);

describe("turning pages quickly", () => {
  it("a burst ends on the last page asked for, drawn once, one render at a time", async () => {
    const d = deck();
    const c = canvas();
    const first = renderPage(d.doc, 2, c, 400);
    await settle();
    d.opening.shift().open();
    await settle();
    expect(d.renders.map((r) => r.n)).toEqual([2]);
    // Three more turns while page 2 draws: it is cancelled, 3 and 4 are never begun.
    const later = [3, 4, 5].map((n) => renderPage(d.doc, n, c, 400));
    await settle();
    expect(d.renders[0].state).toBe("failed");
    d.opening.shift().open();
    await settle();
    expect(d.opening).toEqual([]);
    d.renders[1].finish();
    const results = await Promise.all([first, ...later]);
    expect(results.map(drawnPage)).toEqual([null, null, null, ["page 5"]]);
    expect(d.renders.map((r) => [r.n, r.state])).toEqual([
      [2, "failed"],
      [5, "drawn"],
    ]);
    expect(d.mostAtOnce()).toBe(1);
  });

  it("a render overtaken while its page is still opening never draws", async () => {
    const d = deck();
    const c = canvas();
    const first = renderPage(d.doc, 1, c, 400);
    await settle();
    expect(d.opening.map((o) => o.n)).toEqual([1]);
    const second = renderPage(d.doc, 2, c, 400);
    await settle();
    d.opening.shift().open();
    await settle();
    expect(d.renders).toEqual([]);
    d.opening.shift().open();
    await settle();
    d.renders[0].finish();
    expect([drawnPage(await first), drawnPage(await second)]).toEqual([null, ["page 2"]]);
    expect(d.renders.map((r) => r.n)).toEqual([2]);
  });

  it("stopping a canvas cancels its render without an error; a real failure is still one; canvases do not wait on each other", async () => {
    const d = deck();
    const [a, b] = [canvas(), canvas()];
    const onA = renderPage(d.doc, 1, a, 400);
    const onB = renderPage(d.doc, 1, b, 400);
    await settle();
    d.opening.splice(0).forEach((o) => o.open());
    await settle();
    expect(d.renders.map((r) => r.canvas)).toEqual([a, b]);
    stopDrawing(a);
    expect(await onA).toBeNull();
    d.renders[1].fail(new Error("Invalid PDF structure."));
    await expect(onB).rejects.toThrow("Invalid PDF structure.");
    // The canvas draws again afterwards.
    const again = renderPage(d.doc, 3, a, 400);
    await settle();
    d.opening.shift().open();
    await settle();
    d.renders[2].finish();
    expect(drawnPage(await again)).toEqual(["page 3"]);
  });
});
