// A scanned page in the real window: a page of prose typed on A4, rendered at 150 dpi in grey,
// grained and saved as a JPEG, made a PDF without a text layer (fixtures.mjs), brought to a lecture
// by clicks in a small window. The text the window reads and keeps beside the PDF must recall at
// least 95 % of the words the same OCR engine (the page's own, run here) reads from a 300 dpi
// rendering of the page.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chooseFile } from "./chooser.mjs";
import { checks, driverAt, openWindow, waitFor } from "./driver.mjs";
import { scannedPagePdf } from "./fixtures.mjs";
import { hands } from "./hands.mjs";

const out = process.env.E2E_OUT;
const wd = driverAt(process.env.E2E_DRIVER);
const tally = checks((n) => screenshot(`scans-failed-${n}.png`));

// The words of a text as the search splits them, in lower case.
const words = (text) => String(text).toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? [];
// The share of the reference's words (counted as often as they occur) that the text holds.
function recall(reference, text) {
  const have = new Map();
  for (const w of words(text)) have.set(w, (have.get(w) ?? 0) + 1);
  let found = 0;
  const all = words(reference);
  for (const w of all) {
    const n = have.get(w) ?? 0;
    if (n > 0) {
      found++;
      have.set(w, n - 1);
    }
  }
  return { found, of: all.length, share: all.length ? found / all.length : 0 };
}

// The page's OCR engine with its English model, from the page's own packages.
async function referenceText(image) {
  const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../web");
  const { createWorker } = createRequire(path.join(web, "package.json"))("tesseract.js");
  const worker = await createWorker("eng", 1, {
    langPath: path.join(web, "node_modules/@tesseract.js-data/eng/4.0.0_best_int"),
    gzip: true,
    cacheMethod: "none",
  });
  try {
    return (await worker.recognize(image)).data.text;
  } finally {
    await worker.terminate();
  }
}

const work = fs.mkdtempSync(path.join(path.dirname(process.env.HOME), "scans-"));
// Prose from Debian's own files: the GPL's preamble, as a handout would carry it.
const prose = fs.readFileSync("/usr/share/common-licenses/GPL-3", "utf8").split("\n").slice(8, 72).map((l) => l.trim());
const scan = scannedPagePdf(work, prose);
assert.equal(execFileSync("pdftotext", [scan, "-"], { encoding: "utf8" }).trim(), "", "the scan has a text layer");
execFileSync("pdftoppm", ["-r", "300", "-png", "-singlefile", scan, path.join(work, "at300")]);
// Read while the window starts; awaited (and its failure told) in the check.
const reference = referenceText(path.join(work, "at300.png"));
reference.catch(() => {});

const { s, run, invoke } = await openWindow(wd, process.env.E2E_BINARY);
const screenshot = async (name) => fs.writeFileSync(path.join(out, name), Buffer.from(await wd("GET", s("/screenshot")), "base64"));
const h = hands({ wd, s, script: run, waitFor });
await waitFor("the page", () => run("return document.body.dataset.shell === 'ready' && document.getElementById('courses')?.dataset.state === 'loaded'"));

await tally.check("a scanned page is read whole, whatever the window's size", async () => {
  // The smallest window the page is made for: the slide is drawn small on the screen.
  let size = "1280x800";
  try {
    await wd("POST", s("/window/rect"), { width: 900, height: 600 });
    await waitFor("the window's new size", async () => (await run("return window.innerWidth")) <= 900);
    size = "900x600";
  } catch (e) {
    console.log(`# the driver cannot size the window (${e.message}); the page is read at ${size}`);
  }
  await h.type(await h.css("#course-input"), "Law");
  await h.type(await h.css("#name-input"), "Licences");
  await h.click(await h.button("Add slides…", "//form[@id='create']"));
  await chooseFile(waitFor, "Choose slides and documents", scan);
  await waitFor("the chosen scan", async () => (await h.text(".picked ul"))?.includes("Scanned handout.pdf"));
  await h.click(await h.css("#create-button"));
  await h.statusMatching("the created session", /^Created “Licences” in Law/);
  const folder = (await invoke("current_session")).value;
  const read = await waitFor("the page read", async () => {
    const tools = (await h.text(".slide-tools")) ?? "";
    if (tools.includes("could not be read")) throw new Error(tools);
    return tools.includes("Slide text read and saved") ? tools : null;
  });
  assert.ok(read);
  const slide = await run(`return Math.round(document.querySelector(".slides canvas").getBoundingClientRect().width)`);
  await screenshot(`scan-read-${size}.png`);
  const meta = JSON.parse(fs.readFileSync(path.join(folder, "session.json"), "utf8"));
  const sidecar = JSON.parse(fs.readFileSync(path.join(folder, `${meta.documents[0].pdf_filename}.text.json`), "utf8"));
  const kept = sidecar.pages.find((p) => p.index === 1)?.text ?? "";
  const r = recall(await reference, kept);
  const typed = recall(prose.join("\n"), kept);
  console.log(`# the window (slide ${slide} px wide at ${size}) kept ${words(kept).length} words: ${r.found} of the ${r.of} the same OCR reads at 300 dpi (${(100 * r.share).toFixed(1)} %), ${typed.found} of the ${typed.of} typed (${(100 * typed.share).toFixed(1)} %)`);
  assert.ok(r.share >= 0.95, `recall ${(100 * r.share).toFixed(1)} %; the window kept: ${kept.slice(0, 300)}`);
});

try {
  await wd("DELETE", s(""));
} catch {
  // the browser is gone already
}
tally.summary();
process.exit(tally.failed === 0 ? 0 : 1);
