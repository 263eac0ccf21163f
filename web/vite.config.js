import { defineConfig } from "vite";
import { copyFileSync, mkdirSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const modules = join(here, "node_modules");

// Files the PDF viewer and the OCR engine load at run time, from the program itself: the viewer's
// worker under a fixed name, its character maps, standard fonts and image decoders, the OCR worker, its LSTM-only
// WebAssembly builds (one is picked by the processor's SIMD support) and the English model.
const RUNTIME_FILES = [
  { from: "pdfjs-dist/build/pdf.worker.min.mjs", to: "pdf.worker.min.mjs" },
  { dir: "pdfjs-dist/cmaps", to: "cmaps" },
  { dir: "pdfjs-dist/standard_fonts", to: "standard_fonts" },
  // Image decoders and colour profiles; the viewer runs no document scripts, so no script engine.
  { dir: "pdfjs-dist/wasm", to: "pdfjs-wasm", skip: /^quickjs/ },
  { dir: "pdfjs-dist/iccs", to: "pdfjs-iccs" },
  { from: "tesseract.js/dist/worker.min.js", to: "tesseract/worker.min.js" },
  { from: "tesseract.js-core/tesseract-core-lstm.wasm.js", to: "tesseract/tesseract-core-lstm.wasm.js" },
  { from: "tesseract.js-core/tesseract-core-simd-lstm.wasm.js", to: "tesseract/tesseract-core-simd-lstm.wasm.js" },
  {
    from: "tesseract.js-core/tesseract-core-relaxedsimd-lstm.wasm.js",
    to: "tesseract/tesseract-core-relaxedsimd-lstm.wasm.js",
  },
  { from: "@tesseract.js-data/eng/4.0.0_best_int/eng.traineddata.gz", to: "tesseract/lang/eng.traineddata.gz" },
];

function copyRuntimeFiles(outDir) {
  for (const f of RUNTIME_FILES) {
    if (f.dir) {
      mkdirSync(join(outDir, f.to), { recursive: true });
      for (const name of readdirSync(join(modules, f.dir))) {
        if (f.skip && f.skip.test(name)) continue;
        copyFileSync(join(modules, f.dir, name), join(outDir, f.to, name));
      }
    } else {
      mkdirSync(dirname(join(outDir, f.to)), { recursive: true });
      copyFileSync(join(modules, f.from), join(outDir, f.to));
    }
  }
}

const runtimeFiles = () => ({
  name: "marrowby-runtime-files",
  apply: "build",
  writeBundle(options) {
    copyRuntimeFiles(options.dir);
  },
});

// The page is embedded into the program from dist/; development runs use the loopback server on 1420.
export default defineConfig({
  clearScreen: false,
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  define: {
    // The maker's hosted service (cloud transcription relay); the same address the program's
    // updater uses. Set MARROWBY_SERVICE_URL when building for another service.
    __SERVICE_URL__: JSON.stringify(process.env.MARROWBY_SERVICE_URL || "https://api.marrowby.app"),
  },
  plugins: [runtimeFiles()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // No inline scripts: the policy admits scripts by digest only.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      // Libraries loaded on demand keep their own names beside the page's "index" bundle.
      output: { chunkFileNames: (chunk) => `assets/${chunk.name === "index" ? "lib" : chunk.name}-[hash].js` },
    },
  },
  test: { environment: "node", include: ["src/**/*.test.js"] },
});
