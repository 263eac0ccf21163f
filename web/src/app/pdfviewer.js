// The PDF viewer, loaded on first use: opens a document from its bytes, renders pages to a canvas
// and tells which words lie under a rectangle of the page.

let loading = null;

function viewer() {
  loading ??= Promise.all([import("pdfjs-dist"), import("pdfjs-dist/build/pdf.worker.min.mjs?url")]).then(([lib, worker]) => {
    lib.GlobalWorkerOptions.workerSrc = worker.default;
    return lib;
  });
  return loading;
}

export async function openPdf(bytes) {
  const lib = await viewer();
  const base = new URL("/", location.href).href;
  return lib.getDocument({
    data: bytes,
    cMapUrl: `${base}cmaps/`,
    cMapPacked: true,
    standardFontDataUrl: `${base}standard_fonts/`,
    wasmUrl: `${base}pdfjs-wasm/`,
    iccUrl: `${base}pdfjs-iccs/`,
    // The page's policy allows no eval; documents' own scripts never run.
    isEvalSupported: false,
    enableScripting: false,
  }).promise;
}

// One drawing at a time on each canvas: pdf.js refuses a second render() on a canvas while one
// runs, and two interleaved ones leave a page drawn twice over.
const painters = new WeakMap();

function painterOf(canvas) {
  let p = painters.get(canvas);
  if (!p) painters.set(canvas, (p = { wanted: 0, task: null, idle: Promise.resolve() }));
  return p;
}

const isCancel = (e) => e?.name === "RenderingCancelledException";

// Stops what is drawn or waits to be drawn on `canvas`: a render asked for before resolves with null.
export function stopDrawing(canvas) {
  if (!canvas) return;
  const p = painterOf(canvas);
  p.wanted++;
  p.task?.cancel();
}

// Renders page `n` to fit `width` CSS pixels; resolves with the page's text items in page fractions,
// or with null when a later render of the same canvas (or stopDrawing) overtook it: an overtaken
// render that has begun is cancelled, one that has not is never begun, and the canvas is drawn by
// one render at a time.
export async function renderPage(doc, n, canvas, width) {
  const p = painterOf(canvas);
  const mine = ++p.wanted;
  p.task?.cancel();
  const before = p.idle;
  let done;
  p.idle = new Promise((r) => (done = r));
  try {
    await before;
    if (mine !== p.wanted) return null;
    const page = await doc.getPage(n);
    if (mine !== p.wanted) return null;
    const unscaled = page.getViewport({ scale: 1 });
    const scale = width / unscaled.width;
    const viewport = page.getViewport({ scale });
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.floor(viewport.width * ratio);
    canvas.height = Math.floor(viewport.height * ratio);
    canvas.style.width = `${Math.floor(viewport.width)}px`;
    canvas.style.height = `${Math.floor(viewport.height)}px`;
    const task = page.render({
      canvas,
      canvasContext: canvas.getContext("2d"),
      viewport,
      transform: ratio !== 1 ? [ratio, 0, 0, ratio, 0, 0] : undefined,
    });
    p.task = task;
    try {
      await task.promise;
    } catch (e) {
      if (isCancel(e)) return null;
      throw e;
    } finally {
      if (p.task === task) p.task = null;
    }
    if (mine !== p.wanted) return null;
    const content = await page.getTextContent();
    if (mine !== p.wanted) return null;
    const items = [];
    for (const item of content.items) {
      if (!item.str || !item.str.trim()) continue;
      // The item's box in viewport pixels: its transform places the baseline start.
      const [a, b, c, d, e, f] = multiply(viewport.transform, item.transform);
      const height = Math.hypot(c, d) || Math.hypot(a, b);
      const x = e;
      const y = f - height;
      const w = item.width * scale;
      items.push({ text: item.str, x: x / viewport.width, y: y / viewport.height, w: w / viewport.width, h: height / viewport.height });
    }
    return { items, aspect: viewport.height / viewport.width };
  } finally {
    done();
  }
}

// The resolution a page is read by OCR at, whatever size the screen shows it: print resolution,
// at which the OCR engine's model reads body text best. A page too large for that (a poster) is
// read at the resolution that fits MAX_READING_PIXELS.
export const READING_DPI = 300;
const MAX_READING_PIXELS = 36_000_000;

// Renders page `n` off screen for reading: a canvas of its own at `dpi` (points are 1/72 inch),
// white behind the page. The caller lets it go (width and height 0) once it has been read.
export async function renderForReading(doc, n, dpi = READING_DPI) {
  const page = await doc.getPage(n);
  const unscaled = page.getViewport({ scale: 1 });
  let scale = dpi / 72;
  const pixels = unscaled.width * unscaled.height * scale * scale;
  if (pixels > MAX_READING_PIXELS) scale *= Math.sqrt(MAX_READING_PIXELS / pixels);
  const viewport = page.getViewport({ scale });
  const canvas = document.createElement("canvas");
  canvas.width = Math.floor(viewport.width);
  canvas.height = Math.floor(viewport.height);
  const context = canvas.getContext("2d");
  context.fillStyle = "#fff";
  context.fillRect(0, 0, canvas.width, canvas.height);
  await page.render({ canvas, canvasContext: context, viewport }).promise;
  return canvas;
}

function multiply(m1, m2) {
  return [
    m1[0] * m2[0] + m1[2] * m2[1],
    m1[1] * m2[0] + m1[3] * m2[1],
    m1[0] * m2[2] + m1[2] * m2[3],
    m1[1] * m2[2] + m1[3] * m2[3],
    m1[0] * m2[4] + m1[2] * m2[5] + m1[4],
    m1[1] * m2[4] + m1[3] * m2[5] + m1[5],
  ];
}
