// A lecture whose recording was made elsewhere, by clicks and keys in the real window: three decks
// added before any take, a phone recording imported, a marker set on a slide of the second deck;
// the marker's row in the Events tab names that deck and turns to its slide. A recording that
// decodes only in part is said so on the status line. "Read the text of every slide deck" in
// Settings reads every page of a scanned deck of another lecture by OCR, and its words are found.
// Each changed screen is kept as a screenshot.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { chooseFile } from "./chooser.mjs";
import { checks, driverAt, openWindow, waitFor } from "./driver.mjs";
import { scannedPagePdf, slidesPdf } from "./fixtures.mjs";
import { KEY, hands } from "./hands.mjs";

const out = process.env.E2E_OUT;
const home = process.env.HOME;
const lib = path.join(home, "Marrowby");
const wd = driverAt(process.env.E2E_DRIVER);
const tally = checks((n) => screenshot(`lecture-failed-${n}.png`));
const { check } = tally;

const work = fs.mkdtempSync(path.join(path.dirname(home), "lecture-"));
const deckOf = (title, pages) => {
  const file = path.join(work, `${title}.pdf`);
  fs.writeFileSync(file, slidesPdf(pages.map((words) => [[40, 60, 440, title], [24, 60, 360, words]])));
  return file;
};
const decks = [
  deckOf("Lenses", ["Thin lenses", "Focal length", "Magnification"]),
  deckOf("Mirrors", ["Plane mirrors", "Concave mirrors", "Convex mirrors"]),
  deckOf("Prisms", ["Dispersion", "Total internal reflection"]),
];
// The phone's recording: four seconds of a tone; and a recording cut short at 40 % of its ten
// seconds (a copy that stopped half-way).
const phone = path.join(work, "phone.wav");
execFileSync("sox", ["-n", "-r", "16000", "-c", "1", "-b", "16", phone, "synth", "4.0", "sine", "440"]);
const ten = path.join(work, "ten.wav");
execFileSync("sox", ["-n", "-r", "16000", "-c", "1", "-b", "16", ten, "synth", "10.0", "sine", "330"]);
const cut = path.join(work, "cut.wav");
{
  const bytes = fs.readFileSync(ten);
  fs.writeFileSync(cut, bytes.subarray(0, 44 + Math.floor(((bytes.length - 44) / 2) * 0.4) * 2));
}
// A handout of three scanned pages, without a text layer.
const scanWords = [
  ["Refraction bends light at the surface between two media.", "Snell relates the angles to the refractive indices."],
  ["Diffraction spreads waves that pass through a narrow slit.", "The pattern depends on the wavelength and the width."],
  ["Polarisation filters pass light that vibrates in one plane.", "Malus gives the intensity through two filters."],
];
const pages = scanWords.map((lines, i) => {
  const dir = path.join(work, `page${i + 1}`);
  fs.mkdirSync(dir);
  return scannedPagePdf(dir, lines);
});
const handout = path.join(work, "Waves handout.pdf");
execFileSync("pdfunite", [...pages, handout]);
assert.equal(execFileSync("pdftotext", [handout, "-"], { encoding: "utf8" }).trim(), "", "the handout has a text layer");

const { s, run, invoke } = await openWindow(wd, process.env.E2E_BINARY);
const screenshot = async (name) => fs.writeFileSync(path.join(out, name), Buffer.from(await wd("GET", s("/screenshot")), "base64"));
const h = hands({ wd, s, script: run, waitFor });
const { button, click, css, press, text, statusMatching } = h;
await waitFor("the page", () => run("return document.body.dataset.shell === 'ready' && document.getElementById('courses')?.dataset.state === 'loaded'"));

async function createLecture(course, name) {
  const field = await css("#course-input");
  await h.fill(field, course);
  await h.type(await css("#name-input"), name);
  await click(await css("#create-button"));
  await statusMatching("the created session", new RegExp(`^Created “${name}” in ${course}`));
  return path.basename((await invoke("current_session")).value);
}
async function addSlides(file) {
  await click(await button("Add slides…", "//div[@class='session-actions']"));
  await chooseFile(waitFor, "Add slides and documents", file);
  await statusMatching(`the added ${path.basename(file)}`, /^Added 1 document/);
}
const shown = () =>
  run(`const tab = document.querySelector(".doc-tabs [aria-selected='true']");
       return { deck: tab ? tab.textContent : null, slide: document.querySelector(".slides canvas")?.getAttribute("aria-label") ?? null,
                tools: document.querySelector(".slide-tools")?.textContent ?? "" };`);
const eventRows = () => run(`return [...document.querySelectorAll(".events li")].map((li) => ({ kind: li.dataset.kind, text: li.querySelector("button").textContent }))`);

let optics = null;
await check("a marker's row names its deck and turns to its slide: three decks added before any take, an imported recording", async () => {
  optics = await createLecture("Physics", "Optics");
  for (const deck of decks) await addSlides(deck);
  await click(await button("Import audio…"));
  await chooseFile(waitFor, "Import an audio file", phone);
  await statusMatching("the import", /^Imported phone\.wav: 4 s at 16000 Hz/);
  // The second deck, its second slide; a marker at once there.
  await click(await button("Mirrors", "//div[@class='doc-tabs']"));
  // Its pages counted once its file is read: then the next slide can be turned to.
  await waitFor("the Mirrors deck", async () => {
    const at = await shown();
    return at.slide === "Slide 1 of Mirrors" && at.tools.includes("Slide 1 of 3");
  });
  await press(KEY.ArrowRight);
  await waitFor("its slide 2", async () => (await shown()).slide === "Slide 2 of Mirrors");
  await press([KEY.Shift, "M"]);
  await statusMatching("the marker", /^Marker at /);
  // Elsewhere meanwhile: the third deck.
  await click(await button("Prisms", "//div[@class='doc-tabs']"));
  await waitFor("the Prisms deck", async () => (await shown()).slide === "Slide 1 of Prisms");

  await click(await button("Events", "//div[@class='side-tabs']"));
  const row = await waitFor("the marker's row", async () => (await eventRows()).find((r) => r.kind === "marker") ?? null);
  assert.match(row.text, /Mirrors p\. 2/);
  assert.doesNotMatch(row.text, /(^|[^\w]) p\. 2/, "a page without its deck");
  await click(await css(".events li[data-kind='marker'] button"));
  const now = await waitFor("the marker's slide", async () => {
    const at = await shown();
    return at.slide === "Slide 2 of Mirrors" ? at : null;
  });
  assert.equal(now.deck, "Mirrors");
  const line = JSON.parse(fs.readFileSync(path.join(lib, "Physics", optics, "events.jsonl"), "utf8").trim().split("\n").find((l) => l.includes('"marker"')));
  assert.equal(line.document_id, "doc_1");
  assert.equal(line.slide_page, 2);
  await screenshot("lecture-marker-slide.png");
});

await check("a recording that decodes only in part is said so, with how much was read", async () => {
  await click(await button("Import audio…"));
  await chooseFile(waitFor, "Import an audio file", cut);
  const said = await statusMatching("the partial import", /^Imported cut\.wav in part/);
  assert.match(said, /^Imported cut\.wav in part: 4\.0 s of its 10\.0 s at 16000 Hz; the rest \(6\.0 s\) could not be decoded and was left out; the earlier audio was kept as audio_\d{8}_\d{6}\.wav$/);
  await screenshot("lecture-partial-import.png");
});

await check("Settings reads every page of a scanned deck of another lecture, and its words are found", async () => {
  const waves = await createLecture("Physics", "Waves");
  await addSlides(handout);
  // Another lecture is open while the whole library is read.
  await click(await css(`#sessions button.session-open[data-session-id="${optics}"]`));
  await waitFor("Optics open", async () => path.basename((await invoke("current_session")).value ?? "") === optics);
  await press([KEY.Alt, "4"]);
  await click(await button("Read the text of every slide deck"));
  const said = await statusMatching("the whole reading", /^Slide text: /);
  const meta = JSON.parse(fs.readFileSync(path.join(lib, "Physics", waves, "session.json"), "utf8"));
  const sidecar = JSON.parse(fs.readFileSync(path.join(lib, "Physics", waves, `${meta.documents[0].pdf_filename}.text.json`), "utf8"));
  const indexes = sidecar.pages.map((p) => p.index);
  console.log(`# ${said}; the handout's pages kept: ${indexes.join(", ")}`);
  for (const [k, lines] of scanWords.entries()) {
    const kept = sidecar.pages.find((p) => p.index === k + 1)?.text ?? "";
    const key = lines[0].split(" ")[0];
    assert.ok(kept.includes(key), `page ${k + 1} kept: ${kept.slice(0, 200)}`);
  }
  assert.match(said, /^Slide text: 4 of 4 decks have the text of every page \(.*3 pages of 1 deck read by OCR\)$/);
  await screenshot("lecture-every-deck.png");
  // A second reading finds nothing left to read.
  await click(await button("Read the text of every slide deck"));
  await waitFor("the second reading", async () => ((await text("#status")) ?? "").startsWith("Slide text: 4 of 4 decks have the text of every page") && !(await text("#status")).includes("OCR"));
  // The words of page 3, never shown, are found.
  await press([KEY.Alt, "2"]);
  const query = await css(".search-form input[type='search']");
  await h.type(query, "Polarisation");
  await press(KEY.Enter);
  const hit = await waitFor("the hit", async () => {
    const hits = await run(`return [...document.querySelectorAll(".hit")].map((b) => b.textContent)`);
    return hits.find((t) => /Polarisation/i.test(t)) ?? null;
  });
  assert.match(hit, /Polarisation/i);
});

try {
  await wd("DELETE", s(""));
} catch {
  // the browser is gone already
}
tally.summary();
process.exit(tally.failed === 0 ? 0 : 1);
