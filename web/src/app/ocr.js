// Text recognition for slides without a text layer, loaded on first use. Everything it needs —
// its worker, its WebAssembly core and the English model — comes from the program itself.

let worker = null;

function base() {
  return new URL("/tesseract/", location.href).href;
}

async function getWorker(onProgress) {
  worker ??= import("tesseract.js").then(({ createWorker }) =>
    createWorker("eng", 1, {
      workerPath: `${base()}worker.min.js`,
      corePath: base(),
      langPath: `${base()}lang`,
      gzip: true,
      cacheMethod: "none",
      workerBlobURL: false,
      logger: (m) => onProgress?.(m),
    }),
  );
  try {
    return await worker;
  } catch (e) {
    worker = null;
    throw e;
  }
}

// Reads the words of an image (a canvas of the rendered page).
export async function recognize(image, onProgress) {
  const w = await getWorker(onProgress);
  const { data } = await w.recognize(image);
  return { text: (data.text || "").trim() };
}

