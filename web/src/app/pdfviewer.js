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

// Renders page `n` to fit `width` CSS pixels; resolves with the page's text items in page fractions.
// `onTask` receives the render task, so a render overtaken by another can be cancelled.
export async function renderPage(doc, n, canvas, width, onTask = () => {}) {
  const page = await doc.getPage(n);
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
  onTask(task);
  await task.promise;
  const content = await page.getTextContent();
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
