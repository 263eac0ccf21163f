// A lecture's takes as a student meets them in the real window, by clicks and keys: a first take
// with a marker, the take continued and a note written after it, a new take; the time line of the
// new take holds only its own events, the first take plays its archived audio at its marker, and a
// search hit of the first take opens it there. The library column follows the lecture opened and
// counts its slides; the words of an unreadable recording, a model's size, a search of a sign and
// the Transcription screen after a lecture is deleted. Each changed screen is kept as a screenshot.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { chooseFile } from "./chooser.mjs";
import { checks, driverAt, openWindow, waitFor } from "./driver.mjs";
import { slidesPdf, speechRaw, startFeeder, wavDurationMs, writeAsoundrc, writeSession } from "./fixtures.mjs";
import { KEY, hands } from "./hands.mjs";

const out = process.env.E2E_OUT;
const home = process.env.HOME;
const lib = path.join(home, "Marrowby");
const wd = driverAt(process.env.E2E_DRIVER);
// A check that fails leaves what the window showed then.
const tally = checks((n) => screenshot(`takes-failed-${n}.png`));
const { check } = tally;

// A course whose lectures fill more than the library column: forty made later than the one the
// test makes (the list is newest first), so that one's row lies below the column's edge.
for (let i = 0; i < 40; i++) {
  const day = String(1 + (i % 28)).padStart(2, "0");
  writeSession(lib, "Acoustics", `Acoustics_2099-${i < 28 ? "01" : "02"}-${day}_090000`, { name: `Later lecture ${i + 1}`, createdAt: `2099-${i < 28 ? "01" : "02"}-${day}T09:00:00+00:00` });
}
writeSession(lib, "Zoology", "Zoology_2025-01-01_090000", { name: "Owls", createdAt: "2025-01-01T09:00:00+00:00" });

const work = fs.mkdtempSync(path.join(path.dirname(home), "takes-"));
const fifo = path.join(work, "capture.fifo");
writeAsoundrc(home, fifo);
const stopFeeder = startFeeder(fifo, speechRaw(work, "Resonance is the tendency of a system to oscillate with greater amplitude at some frequencies."));
const deck = path.join(work, "Resonance.pdf");
fs.writeFileSync(deck, slidesPdf([[[40, 60, 440, "Resonance"], [24, 60, 360, "Standing waves in a closed pipe"]]]));
// A WAV file holding Ogg Vorbis (format 0x674f), a codec FFmpeg does not decode in WAV.
const vorbis = path.join(work, "vorbis.wav");
{
  const data = Buffer.from(Array.from({ length: 4000 }, (_, i) => (i * 37) % 256));
  const b = Buffer.alloc(44);
  b.write("RIFF", 0);
  b.writeUInt32LE(36 + data.length, 4);
  b.write("WAVEfmt ", 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(0x674f, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(16000, 24);
  b.writeUInt32LE(4000, 28);
  b.writeUInt16LE(1, 32);
  b.writeUInt16LE(0, 34);
  b.write("data", 36);
  b.writeUInt32LE(data.length, 40);
  fs.writeFileSync(vorbis, Buffer.concat([b, data]));
}

const { s, run, invoke } = await openWindow(wd, process.env.E2E_BINARY);
const screenshot = async (name) => fs.writeFileSync(path.join(out, name), Buffer.from(await wd("GET", s("/screenshot")), "base64"));
const h = hands({ wd, s, script: run, waitFor });
const { button, buttonStarting, click, css, press, text, statusMatching } = h;
const clockOf = (t) => `${Math.floor(t / 60000)}:${String(Math.floor(t / 1000) % 60).padStart(2, "0")}`;
// The take's position shown while it records, in whole seconds.
const clock = async () => {
  const m = /^(\d+):(\d\d)$/.exec((await text(".recorder .clock")) ?? "");
  return m ? Number(m[1]) * 60 + Number(m[2]) : -1;
};
const recordUntil = (seconds) => waitFor(`${seconds} s of the take`, async () => (await clock()) >= seconds);
const stop = async () => {
  await press("s");
  await statusMatching("the stopped take", /^Recording stopped at /);
  await waitFor("the recorder at rest", async () => /Audio: \d+:\d\d/.test((await text(".recorder")) ?? ""));
};
const showEvents = async () => {
  await click(await button("Events", "//div[@class='side-tabs']"));
  await waitFor("the event list", () => run(`return !!document.querySelector(".events ol")`));
};
const eventRows = () => run(`return [...document.querySelectorAll(".events li")].map((li) => ({ kind: li.dataset.kind, text: li.querySelector("button").textContent }))`);

await waitFor("the page", () => run("return document.body.dataset.shell === 'ready' && document.getElementById('courses')?.dataset.state === 'loaded'"));
let sessionId = null;
const dir = () => path.join(lib, "Acoustics", sessionId);
const log = () =>
  fs
    .readFileSync(path.join(dir(), "events.jsonl"), "utf8")
    .split("\n")
    .filter(Boolean)
    .map((l) => JSON.parse(l));

// A lecture of Acoustics made in the library column's form; its session's folder name.
async function createLecture(name) {
  const course = await css("#course-input");
  await h.fill(course, "Acoustics");
  await h.type(await css("#name-input"), name);
  await click(await css("#create-button"));
  await statusMatching("the created session", new RegExp(`^Created “${name}” in Acoustics`));
  return path.basename((await invoke("current_session")).value);
}

await check("slides added to a lecture are counted in its row at once", async () => {
  sessionId = await createLecture("Resonance");
  await click(await button("Add slides…", "//div[@class='session-actions']"));
  await chooseFile(waitFor, "Add slides and documents", deck);
  await statusMatching("the added deck", /^Added 1 document/);
  const row = await waitFor("the row's count", async () => {
    const details = await text(`#sessions li[data-session-id="${sessionId}"] .details`);
    return details?.includes("· 1 document") ? details : null;
  });
  assert.match(row, /· 1 document/);
  await waitFor("the slide", async () => (await text(".slide-tools"))?.includes("Slide 1 of 1"));
});

let marker = null;
await check("a first take with a marker, continued, and a note written after it goes at its end", async () => {
  assert.ok(sessionId, "no session");
  await press("r");
  await waitFor("the running take", async () => (await text(".rec-badge"))?.includes("Recording"));
  await recordUntil(2);
  await press("m");
  await waitFor("the marker dialog", async () => (await text("#confirm-title"))?.startsWith("Marker at"));
  await press(..."Ask about entropy", KEY.Enter);
  await statusMatching("the marker", /^Marker at /);
  await recordUntil(4);
  await stop();
  marker = log().find((e) => e.t === "marker");
  assert.ok(marker && marker.timestamp_ms >= 1000, JSON.stringify(log()));

  // Continued: the question says what each answer does.
  await press("r");
  await waitFor("the question about the take", async () => (await text("#confirm-title")) === "This session already has a recording");
  const question = await text(".modal-body");
  assert.match(question, /Continue the takeRecords on from \d:\d\d, at the end of the same recording/);
  assert.match(question, /Start a new takeRecords a new recording from 0:00 with a time line of its own\. The \d:\d\d one is kept beside it, with its events, as Take 1/);
  // The question is a dialog of the page's top layer, which the web view's own screenshot leaves out.
  await h.desktopShot(path.join(out, "takes-question.png"));
  await click(await button("Continue the take"));
  await statusMatching("the continued take", /^Recording: continuing the take at /);
  const from = await clock();
  await recordUntil(from + 2);
  await stop();
  const end = log().filter((e) => e.t === "recording_stop").at(-1);

  // A note on the slide: at the take's end, where the player stands.
  await press("n");
  await waitFor("the note mode", async () => (await text(".mode-bar"))?.includes("Click where the note goes"));
  const at = await h.slidePoint(0.5, 0.8);
  await h.pointer([{ type: "pointerMove", origin: "viewport", x: at.x, y: at.y }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }]);
  await waitFor("the note field", () => run(`return document.activeElement === document.querySelector(".note-draft textarea")`));
  await press(..."Closed pipe harmonics", KEY.Enter);
  await waitFor("the note on the slide", async () => (await text(".overlay .note-pin"))?.includes("Closed pipe harmonics"));
  await press(KEY.Escape);
  const note = log().find((e) => e.t === "slide_annotation");
  assert.equal(note.timestamp_ms, end.timestamp_ms, `the note at ${note.timestamp_ms}, the take ended at ${end.timestamp_ms}`);
  assert.equal(Number(await run(`return document.querySelector(".player time").dataset.ms`)), end.timestamp_ms);
});

let archive = null;
await check("a new take: its time line holds its own events; the first take plays its archived audio at its marker", async () => {
  assert.ok(marker, "no first take");
  const firstEnd = log().filter((e) => e.t === "recording_stop").at(-1).timestamp_ms;
  await press("r");
  await waitFor("the question about the take", async () => (await text("#confirm-title")) === "This session already has a recording");
  await click(await button("Start a new take"));
  await statusMatching("the new take", /^Recording a new take; the earlier recording is kept beside it/);
  await recordUntil(3);
  await stop();
  const archives = fs.readdirSync(dir()).filter((n) => /^audio_\d{8}_\d{6}(_\d+)?\.wav$/.test(n));
  assert.equal(archives.length, 1, JSON.stringify(fs.readdirSync(dir())));
  archive = archives[0];
  const archivedMs = wavDurationMs(path.join(dir(), archive));
  assert.ok(archivedMs >= firstEnd, `${archive} holds ${archivedMs} ms, the take ended at ${firstEnd}`);
  const secondEnd = log().filter((e) => e.t === "recording_stop").at(-1).timestamp_ms;

  await showEvents();
  const rows = await eventRows();
  assert.deepEqual(
    rows.map((r) => r.text),
    [`0:00⏺Recording started`, `${clockOf(secondEnd)}⏺Recording stopped`],
  );
  const takes = await run(`return [...document.querySelectorAll(".takes button")].map((b) => b.textContent)`);
  assert.deepEqual(takes, [`1 · ${clockOf(archivedMs)}`, `2 · ${clockOf(wavDurationMs(path.join(dir(), "audio.wav")))} · current`]);
  await screenshot("takes-current.png");

  // The first take: its own events, and its marker played from its own file.
  await click(await buttonStarting("1 · ", "//div[@class='takes']"));
  const banner = await waitFor("the earlier take's line", () => text(".earlier-take"));
  assert.ok(banner.startsWith(`Take 1 of 2, an earlier take: ${clockOf(archivedMs)}, ${archive}.`), banner);
  const first = await eventRows();
  assert.deepEqual(
    first.map((r) => r.kind),
    ["recorder", "marker", "recorder", "recorder", "recorder", "note"],
  );
  // Clicked at once, as a student does, whether or not the player has read the file yet.
  await click(await waitFor("the marker's line", () => css(".events li[data-kind=marker] button")));
  const playing = await waitFor("the marker playing", async () => {
    const e = await text(".player .error");
    if (e) throw new Error(e);
    const r = await run(`return { label: document.querySelector(".player button.play").textContent, ms: Number(document.querySelector(".player time").dataset.ms) }`);
    return r.label === "❚❚ Pause" && r.ms >= marker.timestamp_ms ? r : null;
  });
  assert.ok(playing.ms < archivedMs + 1000, JSON.stringify(playing));
  assert.ok((await text(".player time")).endsWith(`/ ${clockOf(archivedMs)}`), await text(".player time"));
  await screenshot("takes-earlier.png");
  await click(await css(".player button.play"));
  await waitFor("the paused player", async () => (await text(".player button.play")) === "▶ Play");
  await click(await button("Back to the current take"));
  await waitFor("the current take", async () => (await text(".earlier-take")) === null && (await eventRows()).length === 2);
});

await check("a search hit of the first take opens that take at its moment, and the library shows the lecture", async () => {
  assert.ok(archive, "no second take");
  // Another lecture open, of another course.
  await click(await css(`#courses button[data-course="Zoology"]`));
  await click(await waitFor("the other course's lecture", () => css(`.session-open[data-session-id="Zoology_2025-01-01_090000"]`)));
  await waitFor("the other lecture", async () => (await text(".session-head h2")) === "Owls");
  await press([KEY.Alt, "2"]);
  const box = await waitFor("the search box", () => css("input[type=search]"));
  const summary = await waitFor("the index state", async () => (await text(".index-panel p"))?.trim() || null);
  const was = await invoke("search_index_status");
  await click(await button(/has not been built/.test(summary) ? "Build the index" : "Rebuild the index", "//section[@aria-label='Search index']"));
  // The index built anew and no work on it running (the status line's word may have given way
  // to another one, or to the word of an update that follows).
  await waitFor("the built index", async () => {
    const now = await invoke("search_index_status");
    const working = await run(`return [...document.querySelectorAll(".jobs li")].some((li) => /^(Building|Updating) the search index/.test(li.textContent))`);
    return now.ok && now.value.built && now.value.last_built_at !== (was.value?.last_built_at ?? null) && !working ? now.value : null;
  });
  await h.type(box, "entropy");
  await press(KEY.Enter);
  await waitFor("the marker's hit", () => run(`return !!document.querySelector(".hits li .badge.src-marker")`));
  await click(await css(".hits li button.hit"));
  const said = await statusMatching("the take opened", /^Take 1 of 2, an earlier take/);
  assert.equal(said, `Take 1 of 2, an earlier take (${clockOf(wavDurationMs(path.join(dir(), archive)))}, ${archive}): at ${clockOf(marker.timestamp_ms)}`);
  const placed = await waitFor("the player at the marker", async () => {
    const shown = await run(`const t = document.querySelector(".player time"); return t ? { ms: Number(t.dataset.ms), text: t.textContent } : document.querySelector(".player")?.textContent ?? null`);
    if (shown?.ms === marker.timestamp_ms) return shown;
    throw new Error(`the player shows ${JSON.stringify(shown)}, the marker is at ${marker.timestamp_ms}`);
  });
  assert.ok(placed.text.endsWith(`/ ${clockOf(wavDurationMs(path.join(dir(), archive)))}`), placed.text);
  assert.ok((await text(".earlier-take")).startsWith("Take 1 of 2"));
  // The library: the lecture's course, its row in sight within the column, and still there once
  // the slide is drawn and every row of the list holds what it is read for.
  const inSight = () =>
    run(`const li = document.querySelector('#sessions li[data-session-id="${sessionId}"]'); const list = document.getElementById("sessions");
      if (!li) return null;
      const r = li.getBoundingClientRect(), l = list.getBoundingClientRect();
      return r.top >= l.top - 1 && r.bottom <= l.bottom + 1 && list.scrollTop > 0 ? { top: r.top, scrolled: list.scrollTop } : null`);
  const row = await waitFor("the lecture's row in sight", inSight);
  assert.ok(row.scrolled > 0);
  await waitFor("the slide and the list's rows read", async () =>
    (await text(".slide-tools"))?.includes("Slide 1 of 1") &&
    run(`const list = document.getElementById("sessions"); return list.dataset.state === "loaded" && [...list.querySelectorAll("li")].every((li) => li.querySelector(".details .badge"))`),
  );
  assert.ok(await inSight(), "the lecture's row went out of sight");
  await screenshot("takes-search-hit.png");
});

// The lecture's transcript lines and the search's hits of one word.
const transcriptLines = (take) => log().filter((e) => e.t === "transcript" && (take == null || e.take === take));
const searchHits = async (word) => {
  await press([KEY.Alt, "2"]);
  const box = await waitFor("the search box", () => css("input[type=search]"));
  // The build time counts seconds: a build is told from the one before once their second is past.
  const was = await invoke("search_index_status");
  const wasAt = was.ok && was.value.last_built_at ? new Date(was.value.last_built_at.replace(" ", "T")).getTime() : -Infinity;
  // (Both programs read the same local time; a time far ahead is none of theirs and not waited for.)
  await waitFor("the second of the last build past", () => (Date.now() >= wasAt + 1000 || wasAt > Date.now() + 60000 ? true : null));
  await click(await button("Rebuild the index", "//section[@aria-label='Search index']"));
  // Built anew and no work on the index running (the status line's word may have given way to
  // another one, or to the word of an update that follows).
  await waitFor("the built index", async () => {
    const now = await invoke("search_index_status");
    const working = await run(`return [...document.querySelectorAll(".jobs li")].some((li) => /^(Building|Updating) the search index/.test(li.textContent))`);
    return now.ok && now.value.built && now.value.last_built_at !== (was.value?.last_built_at ?? null) && !working ? true : null;
  });
  await h.fill(box, word);
  await press(KEY.Enter);
  // The answer to this word: the hits of the search before stay on screen until it comes.
  await waitFor(`the hits of ${word}`, () =>
    run(
      `const word = arguments[0].toLowerCase();
      if ([...document.querySelectorAll("p.muted")].some((p) => p.textContent === "Searching\u2026")) return null;
      const hits = [...document.querySelectorAll(".hits li")];
      if (hits.length === 0) return document.querySelector(".nothing") ? true : null;
      return hits.every((li) => [...li.querySelectorAll("mark")].some((m) => m.textContent.toLowerCase() === word)) ? true : null`,
      [word],
    ),
  );
  return run(`return [...document.querySelectorAll(".hits li")].filter((li) => li.querySelector(".badge.src-transcript")).length`);
};
const openLecture = async () => {
  await press([KEY.Alt, "1"]);
  await click(await css(`#courses button[data-course="Acoustics"]`));
  await click(await waitFor("the lecture", () => css(`.session-open[data-session-id="${sessionId}"]`)));
  await waitFor("the lecture open", async () => (await text(".session-head h2")) === "Resonance");
  await waitFor("its two takes", () => run(`return document.querySelectorAll(".takes button").length === 2`));
};
const showTranscript = async () => {
  await click(await button("Transcript", "//div[@class='side-tabs']"));
  return waitFor("the transcript tab", () => run(`const t = document.querySelector(".transcript"); if (t) return { lines: Number(t.dataset.lines) }; const e = document.querySelector(".panel-empty"); return e ? { empty: e.textContent } : null`));
};

let word = null;
await check("the earlier take transcribed: its lines are its own in the tab, the search and the export", async () => {
  assert.ok(archive, "no second take");
  await openLecture();
  await click(await buttonStarting("1 · ", "//div[@class='takes']"));
  await waitFor("the earlier take", async () => (await text(".earlier-take"))?.startsWith("Take 1 of 2"));
  assert.deepEqual(await showTranscript(), { empty: "Take 1 has no transcript yet. Press \u201cTranscribe Take 1\u201d to read it here." });
  const model = path.join(lib, ".models", "ggml-tiny.en.bin");
  fs.mkdirSync(path.dirname(model), { recursive: true });
  execFileSync(process.env.E2E_TINY_MODEL, [model]);
  await click(await button("Transcribe Take 1"));
  await statusMatching("the finished transcription", /^Transcription of Take 1 of Resonance finished/);
  const lines = transcriptLines();
  assert.ok(lines.length > 0 && lines.every((e) => e.take === 1 && e.run === 1), JSON.stringify(lines));
  const shown = await waitFor("the take's lines", async () => ((await showTranscript()).lines === lines.length ? lines.length : null));
  assert.equal(shown, lines.length);
  await screenshot("takes-earlier-transcribed.png");
  await click(await button("Back to the current take"));
  await waitFor("the current take", async () => (await text(".earlier-take")) === null);
  assert.deepEqual(await showTranscript(), { empty: "Take 2 has no transcript yet. Press \u201cTranscribe Take 2\u201d to read it here." });

  // The export: the lines under the first take's heading, none under the second's.
  const md = path.join(dir(), "export.md");
  fs.rmSync(md, { force: true });
  await click(await button("Export Markdown"));
  await statusMatching("the export", /^Exported to /);
  const exported = fs.readFileSync(md, "utf8");
  const [, first = "", second = ""] = exported.split(/\n## Take \d\n/);
  assert.ok(exported.includes("\n## Take 1\n") && exported.includes("\n## Take 2\n"), exported);
  for (const l of lines) assert.ok(first.includes(`> ${l.text}\n`), `${l.text} is not in the first take's part:\n${exported}`);
  assert.ok(!second.includes("> "), exported);

  // Found, and the hit opens the first take.
  word = lines.flatMap((l) => l.text.split(/[^\p{L}]+/u)).find((w) => w.length >= 3);
  assert.ok(word, JSON.stringify(lines));
  const hits = await searchHits(word);
  assert.ok(hits > 0, `no hit of ${word}`);
  await click(await css(".hits li .badge.src-transcript"));
  await statusMatching("the take opened", /^Take 1 of 2, an earlier take/);
});

await check("a second transcription of a take is asked about and replaces the first: one set of hits", async () => {
  assert.ok(word, "the first take was not transcribed");
  const before = await searchHits(word);
  await openLecture();
  await click(await buttonStarting("1 · ", "//div[@class='takes']"));
  await waitFor("the earlier take", async () => (await text(".earlier-take"))?.startsWith("Take 1 of 2"));
  await click(await button("Transcribe Take 1 again"));
  await waitFor("the question", async () => (await text("#confirm-title")) === "Transcribe Take 1 again?");
  await h.desktopShot(path.join(out, "takes-transcribe-again.png"));
  await click(await button("Transcribe again"));
  await statusMatching("the finished transcription", /^Transcription of Take 1 of Resonance finished/);
  const runs = new Set(transcriptLines(1).map((e) => e.run));
  assert.deepEqual([...runs].sort(), [1, 2]);
  const second = transcriptLines(1).filter((e) => e.run === 2);
  assert.equal((await showTranscript()).lines, second.length);
  assert.equal(await searchHits(word), before, `"${word}": the hits counted both transcriptions`);
});

await check("words: an unreadable recording, a model's size, a search of a sign, the Transcription screen after a delete", async () => {
  // A lecture of its own: a short take, then an import of a file whose codec cannot be read.
  await click(await css(`#courses button[data-course="Acoustics"]`));
  const scratch = await createLecture("Scratch");
  await press("r");
  await recordUntil(2);
  await stop();
  await click(await button("Import audio…"));
  await chooseFile(waitFor, "Import an audio file", vorbis);
  const refused = await waitFor("the import's answer", async () => ((await text("#status")) ?? "").startsWith("Couldn't import") ? text("#status") : null);
  assert.equal(refused, "Couldn't import vorbis.wav: unsupported audio codec (the audio track's codec, format 0x674f, cannot be read)");

  // Transcribed with a small model on this computer, then deleted.
  const model = path.join(lib, ".models", "ggml-tiny.en.bin");
  fs.mkdirSync(path.dirname(model), { recursive: true });
  execFileSync(process.env.E2E_TINY_MODEL, [model]);
  await click(await button("Transcribe"));
  await statusMatching("the finished transcription", /^Transcription of Scratch finished/);
  await click(await css(`#sessions li[data-session-id="${scratch}"] .row-actions button.danger`));
  await click(await button("Delete session"));
  await statusMatching("the deleted lecture", /^Deleted “Scratch”/);
  await press([KEY.Alt, "3"]);
  const size = fs.statSync(model).size;
  const shownSize = await waitFor("the model list", () =>
    run(`const r = [...document.querySelectorAll("table.models tbody tr")].find((tr) => tr.cells[0].textContent === "ggml-tiny.en.bin"); return r ? r.cells[1].textContent : null`),
  );
  const expected = size >= 1e6 ? `${(size / 1e6).toFixed(1)} MB` : `${size >= 1e5 ? Math.round(size / 1e3) : (size / 1e3).toFixed(1)} kB`;
  assert.equal(shownSize, expected, `the file has ${size} bytes`);
  const screen = await text(".transcription-screen");
  assert.ok(screen.includes("No transcription is running. The session last transcribed has been deleted."), screen);
  assert.ok(!screen.includes("No transcription has run since the window opened"), screen);
  await screenshot("takes-transcription-screen.png");

  await press([KEY.Alt, "2"]);
  const box = await waitFor("the search box", () => css("input[type=search]"));
  // Emptied as a student empties it (the page's own state follows the keys, so that no drawing
  // of the page meanwhile puts the last query back), then the sign typed.
  await click(box);
  await press(["\uE009", "a"], "\uE003"); // Control+A, Backspace
  await waitFor("the empty search box", () => run(`return document.querySelector("input[type=search]").value === ""`));
  await h.type(box, "☕");
  await waitFor("the sign in the search box", () => run(`return document.querySelector("input[type=search]").value === "☕"`));
  await press(KEY.Enter);
  const nothing = await waitFor("the empty state", async () => ((await text(".nothing")) ?? "").includes("“☕”") ? text(".nothing") : null);
  assert.ok(nothing.includes("“☕” holds no letters or digits"), nothing);
  assert.ok(!nothing.includes("whole words"), nothing);
  await screenshot("takes-search-sign.png");
});

try {
  await wd("DELETE", s(""));
} catch {
  // the browser is gone already
}
stopFeeder();
tally.summary();
process.exit(tally.failed === 0 ? 0 : 1);
