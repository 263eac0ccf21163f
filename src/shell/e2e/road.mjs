// The main road of a student through the window, by clicks and keys only: a course session with a
// PDF chosen in the file chooser, a take recorded through ALSA, a marker, a highlight and a note,
// transcription with a tiny speech model, export, and search. Each screen is kept as a screenshot.
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { slidesPdf, wavDurationMs } from "./fixtures.mjs";

// WebDriver's names of the keys the road presses.
export const KEY = { Alt: "\uE00A", Enter: "\uE007", Escape: "\uE00C", ArrowLeft: "\uE012", ArrowRight: "\uE014" };

const run = (file, args, env) =>
  new Promise((resolve) => {
    execFile(file, args, { env, timeout: 30000 }, (err, stdout, stderr) =>
      resolve({ code: err ? (err.code ?? "killed") : 0, out: String(stdout).trim(), err: String(stderr) }),
    );
  });

export async function road(t) {
  const { wd, s, script, waitFor, check, screenshot, home, work, out, tinyModelTool } = t;
  // The whole display, with the program's own windows (the web view's screenshot has only the page).
  const desktopShot = async (name) => {
    const r = await run("ffmpeg", ["-loglevel", "error", "-y", "-f", "x11grab", "-i", process.env.DISPLAY, "-frames:v", "1", path.join(out, name)]);
    assert.equal(r.code, 0, r.err);
  };
  const lib = path.join(home, "Marrowby");
  const text = (css) => script(`const e = document.querySelector(arguments[0]); return e ? e.textContent : null`, [css]);
  const status = () => text("#status");
  const el = async (using, value) => Object.values(await wd("POST", s("/element"), { using, value }))[0];
  const button = (label, within = "") => el("xpath", `${within}//button[normalize-space(.)='${label}']`);
  const click = async (id) => wd("POST", s(`/element/${id}/click`), {});
  const type = async (id, value) => wd("POST", s(`/element/${id}/value`), { text: value });
  // Keys pressed as a user does, into whatever has the focus.
  const press = async (...keys) => {
    const actions = [];
    for (const k of keys) {
      const chord = Array.isArray(k) ? k : [k];
      for (const c of chord) actions.push({ type: "keyDown", value: c });
      for (const c of [...chord].reverse()) actions.push({ type: "keyUp", value: c });
    }
    await wd("POST", s("/actions"), { actions: [{ type: "key", id: "keyboard", actions }] });
  };
  const pointer = async (actions) => {
    await wd("POST", s("/actions"), {
      actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }],
    });
    await wd("DELETE", s("/actions"));
  };
  // A point of the slide in page fractions, as viewport pixels.
  const slidePoint = async (fx, fy) => {
    const r = await script(`const r = document.querySelector(".slides canvas").getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };`);
    return { x: Math.round(r.x + fx * r.w), y: Math.round(r.y + fy * r.h) };
  };
  const statusMatching = (what, re) =>
    waitFor(what, async () => {
      const now = await status();
      if (/^Couldn't|failed|cannot/i.test(now) && !re.test(now)) throw new Error(`the status says: ${now}`);
      return re.test(now) ? now : null;
    });
  const events = () =>
    fs
      .readFileSync(path.join(lib, "Biology", sessionId, "events.jsonl"), "utf8")
      .split("\n")
      .filter(Boolean)
      .map((l) => JSON.parse(l));
  let sessionId = null;

  const deck = path.join(work, "Protein folding.pdf");
  fs.writeFileSync(
    deck,
    slidesPdf([
      [
        [40, 60, 440, "Protein folding"],
        [24, 60, 360, "Enzymes speed up reactions"],
      ],
      [
        [40, 60, 440, "Chaperones"],
        [24, 60, 360, "Misfolded proteins are broken down"],
      ],
    ]),
  );

  await check("a course session is created with a PDF chosen in the file chooser", async () => {
    const course = await el("css selector", "#course-input");
    await wd("POST", s(`/element/${course}/clear`), {});
    await type(course, "Biology");
    await type(await el("css selector", "#name-input"), "Proteins");
    await click(await button("Add slides…", "//form[@id='create']"));
    // The chooser is a window of the program's own; the path goes in as a user types it.
    const win = await waitFor("the file chooser", async () => {
      const r = await run("xdotool", ["search", "--onlyvisible", "--name", "^Choose slides and documents$"]);
      return r.code === 0 && r.out ? r.out.split("\n")[0] : null;
    });
    await run("xdotool", ["windowfocus", "--sync", win]);
    // Ctrl+L opens the chooser's location field; the path is typed there, then Open is clicked.
    for (const args of [["key", "--clearmodifiers", "ctrl+l"], ["type", "--delay", "20", deck]]) {
      const r = await run("xdotool", args);
      assert.equal(r.code, 0, r.err);
    }
    await desktopShot("file-chooser.png");
    const g = Object.fromEntries(
      (await run("xdotool", ["getwindowgeometry", "--shell", win])).out.split("\n").map((l) => l.split("=")),
    );
    const open = [String(Number(g.X) + Number(g.WIDTH) - 45), String(Number(g.Y) + Number(g.HEIGHT) - 24)];
    const r = await run("xdotool", ["mousemove", "--sync", ...open, "click", "1"]);
    assert.equal(r.code, 0, r.err);
    await waitFor("the chooser to close", async () => (await run("xdotool", ["search", "--onlyvisible", "--name", "^Choose slides and documents$"])).code !== 0);
    await waitFor("the chosen deck", async () => (await text(".picked ul"))?.includes("Protein folding.pdf"));
    await screenshot("library-new-session.png");
    await click(await el("css selector", "#create-button"));
    const created = await statusMatching("the created session", /^Created /);
    sessionId = created.match(/^Created (\S+) in Biology/)[1];
    await waitFor("the first slide", async () => (await text(".slide-tools"))?.includes("Slide 1 of 2"));
    assert.equal(await text(".session-head h2"), "Proteins");
    const folder = path.join(lib, "Biology", sessionId);
    const meta = JSON.parse(fs.readFileSync(path.join(folder, "session.json"), "utf8"));
    assert.equal(meta.documents.length, 1);
    assert.equal(meta.documents[0].viewable, true);
    const sidecar = JSON.parse(fs.readFileSync(path.join(folder, `${meta.documents[0].pdf_filename}.text.json`), "utf8"));
    assert.deepEqual(
      sidecar.pages.map((p) => p.text.replace(/\s+/g, " ").trim()),
      ["Protein folding Enzymes speed up reactions", "Chaperones Misfolded proteins are broken down"],
    );
    // The session is listed in its course with its document.
    await waitFor("the listed session", async () => (await text(`li[data-session-id="${sessionId}"]`))?.includes("1 document"));
    await screenshot("session-slides.png");
  });

  await check("a take is recorded by keys, with a slide change at its audio time", async () => {
    assert.ok(sessionId, "no session");
    await press("r");
    await waitFor("the running take", async () => (await text(".rec-badge"))?.includes("Recording"));
    // The position counts up while the take runs.
    const clock = () => text(".recorder .clock");
    await waitFor("a second of audio", async () => /^0:0[1-9]$/.test((await clock()) ?? ""));
    await press(KEY.ArrowRight);
    await waitFor("the second slide", async () => (await text(".slide-tools"))?.includes("Slide 2 of 2"));
    await waitFor("four seconds of audio", async () => /^0:0[4-9]$/.test((await clock()) ?? ""));
    await screenshot("recording.png");
    await press("s");
    const stopped = await statusMatching("the stopped take", /^Recording stopped at /);
    await waitFor("the recorder at rest", async () => (await text(".recorder"))?.includes("Audio: 0:0"));
    const ms = wavDurationMs(path.join(lib, "Biology", sessionId, "audio.wav"));
    assert.ok(ms >= 4000, `audio.wav holds ${ms} ms; ${stopped}`);
    const log = events();
    const start = log.find((e) => e.t === "recording_start");
    const change = log.find((e) => e.t === "slide_change");
    assert.ok(start, JSON.stringify(log));
    assert.ok(change && change.slide_page === 2, JSON.stringify(log));
    assert.ok(change.timestamp_ms >= 1000 && change.timestamp_ms <= ms, JSON.stringify(change));
    await press(KEY.ArrowLeft);
    await waitFor("the first slide again", async () => (await text(".slide-tools"))?.includes("Slide 1 of 2"));
  });

  await check("a marker, a highlight and a note are added by keys and the mouse", async () => {
    assert.ok(sessionId, "no session");
    // Marker: M asks for a label and a note; what is typed goes into the note, not to the keys.
    await press("m");
    await waitFor("the marker dialog", async () => (await text("#confirm-title"))?.startsWith("Marker at"));
    await press(..."Ask about entropy");
    assert.equal(await script(`return document.querySelector(".modal textarea").value`), "Ask about entropy");
    await screenshot("marker.png");
    await press(KEY.Enter);
    await statusMatching("the marker", /^Marker at /);
    assert.equal(await text(".modal"), null);

    // Highlight: H, then a drag over the title's words.
    await press("h");
    await waitFor("the highlight mode", async () => (await text(".mode-bar"))?.includes("Drag over the slide"));
    const from = await slidePoint(0.06, 0.12);
    const to = await slidePoint(0.62, 0.22);
    await pointer([
      { type: "pointerMove", origin: "viewport", x: from.x, y: from.y },
      { type: "pointerDown", button: 0 },
      { type: "pointerMove", origin: "viewport", x: Math.round((from.x + to.x) / 2), y: to.y, duration: 100 },
      { type: "pointerMove", origin: "viewport", x: to.x, y: to.y, duration: 100 },
      { type: "pointerUp", button: 0 },
    ]);
    const highlighted = await waitFor("the highlight", () =>
      script(`const h = document.querySelector(".overlay button.highlight"); return h ? h.title : null`),
    );
    assert.equal(highlighted, "Protein folding");
    await press(KEY.Escape);

    // Note: N, a click where it goes, the text and Enter.
    await press("n");
    await waitFor("the note mode", async () => (await text(".mode-bar"))?.includes("Click where the note goes"));
    const at = await slidePoint(0.5, 0.8);
    await pointer([
      { type: "pointerMove", origin: "viewport", x: at.x, y: at.y },
      { type: "pointerDown", button: 0 },
      { type: "pointerUp", button: 0 },
    ]);
    await waitFor("the note field", () => script(`return document.activeElement === document.querySelector(".note-draft textarea")`));
    await press(..."Chaperones next week", KEY.Enter);
    await waitFor("the note on the slide", async () => (await text(".overlay .note-pin"))?.includes("Chaperones next week"));
    await press(KEY.Escape);
    await screenshot("annotations.png");

    const log = events();
    const marker = log.find((e) => e.t === "marker");
    assert.equal(marker?.note, "Ask about entropy", JSON.stringify(log));
    const made = log.filter((e) => e.t === "slide_annotation");
    assert.deepEqual(
      made.map((e) => [e.kind, e.slide_page, e.geometry.content]),
      [
        ["highlight", 1, "Protein folding"],
        ["text", 1, "Chaperones next week"],
      ],
    );
    // The event list shows all three.
    await click(await button("Events", "//div[@class='side-tabs']"));
    const listed = await waitFor("the event list", async () => {
      const kinds = await script(`return [...document.querySelectorAll(".events li")].map((li) => li.dataset.kind)`);
      return ["marker", "highlight", "note", "slide"].every((k) => kinds.includes(k)) ? kinds : null;
    });
    assert.ok(listed.includes("recorder"), JSON.stringify(listed));
    await screenshot("events.png");
  });

  await check("the recording is transcribed on this computer with a small speech model", async () => {
    assert.ok(sessionId, "no session");
    fs.mkdirSync(path.join(lib, ".models"), { recursive: true });
    execFileSync(tinyModelTool, [path.join(lib, ".models", "ggml-base.en.bin")]);
    // The transcription screen lists the model as on this computer.
    await press([KEY.Alt, "3"]);
    const row = await waitFor("the model list", () =>
      script(`const r = [...document.querySelectorAll("table.models tr")].find((tr) => tr.cells[0]?.textContent === "ggml-base.en.bin");
        return r ? r.textContent : null`),
    );
    assert.match(row, /Delete$/);
    await screenshot("transcription-screen.png");
    await click(await el("css selector", "nav.tabs button.tab:nth-child(2)"));
    await waitFor("the session screen", async () => (await text(".session-head h2")) === "Proteins");
    await click(await button("Transcribe"));
    await statusMatching("the finished transcription", /^Transcription of Proteins finished/);
    const lines = events().filter((e) => e.t === "transcript");
    await click(await button("Transcript", "//div[@class='side-tabs']"));
    if (lines.length === 0) {
      await waitFor("the empty transcript", async () => (await text(".side .panel-empty"))?.startsWith("No transcript yet"));
    } else {
      const shown = await waitFor("the transcript", async () => {
        const n = await script(`return document.querySelectorAll(".transcript li").length`);
        return n === lines.length ? n : null;
      });
      assert.equal(shown, lines.length);
      assert.equal(await text(".transcript li span"), lines[0].text.trim());
    }
    await waitFor("the session marked as transcribed", async () =>
      lines.length === 0 || (await text(`li[data-session-id="${sessionId}"] .badge`)) === "transcribed",
    );
    await screenshot("transcript.png");
  });

  await check("the session is exported to Markdown and JSON", async () => {
    assert.ok(sessionId, "no session");
    const folder = path.join(lib, "Biology", sessionId);
    await click(await button("Export Markdown"));
    await statusMatching("the Markdown export", /^Exported to .*export\.md/);
    const md = fs.readFileSync(path.join(folder, "export.md"), "utf8");
    const said = events().find((e) => e.t === "transcript");
    for (const part of ["Ask about entropy", "slide change", said?.text.trim() ?? ""]) assert.ok(md.includes(part), `${part} in\n${md}`);
    await waitFor("the reveal link", async () => (await text("#status button"))?.includes("Show in folder"));
    await screenshot("exported.png");
    await click(await button("Export JSON"));
    await statusMatching("the JSON export", /^Exported to .*export\.json/);
    const exported = JSON.parse(fs.readFileSync(path.join(folder, "export.json"), "utf8"));
    assert.ok(JSON.stringify(exported).includes("Ask about entropy"), JSON.stringify(exported));
  });

  await check("search: the index is built and a word opens its slide", async () => {
    assert.ok(sessionId, "no session");
    await press([KEY.Alt, "2"]);
    await waitFor("the search box", () => el("css selector", "input[type=search]"));
    const summary = () => text(".index-panel p");
    // Once the index's status has been read the panel's first line says whether it is built.
    const before = await waitFor("the index state", async () => {
      if (await text(".index-panel .error")) throw new Error(`the index panel says: ${await text(".index-panel .error")}`);
      return (await summary())?.trim() || null;
    });
    await click(await button(/has not been built/.test(before) ? "Build the index" : "Rebuild the index"));
    await statusMatching("the built index", /^The search index is up to date/);
    // The road's session is in: its two slides, its highlight and its note at least.
    const built = await waitFor("the built index's summary", async () => {
      const line = (await summary()) ?? "";
      return /^\d+ passages from [1-9]\d* sessions? · /.test(line) ? line : null;
    });
    const counts = built.match(/(\d+) transcript, (\d+) slide, (\d+) highlight and note/);
    assert.ok(counts && Number(counts[2]) >= 2 && Number(counts[3]) >= 2, built);

    // Slides only: each word below stands on one slide of the deck, so its one hit names that
    // slide, and a click on it shows that slide (the viewer is on the other one before each click).
    for (const label of ["Transcript", "Highlights", "Notes"]) {
      const tick = `//fieldset[contains(@class,'sources')]//label[normalize-space(.)='${label}']/input`;
      if (await script(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.checked`, [tick]))
        await click(await el("xpath", tick));
    }
    for (const [word, slide] of [
      ["misfolded", 2],
      ["enzymes", 1],
    ]) {
      const query = await el("css selector", "input[type=search]");
      await wd("POST", s(`/element/${query}/clear`), {});
      await type(query, word);
      await press(KEY.Enter);
      // The hits of this word: each has it marked (those of the word before stay until the answer).
      const hits = await waitFor(`the hits of ${word}`, () =>
        script(`const hits = [...document.querySelectorAll(".hits li")];
          return hits.length && hits.every((li) => [...li.querySelectorAll("mark")].some((m) => m.textContent.toLowerCase() === arguments[0]))
            ? hits.map((li) => li.querySelector(".where").textContent) : null`, [word]),
      );
      assert.deepEqual(hits, [`Biology · ${sessionId} · Slide ${slide}`]);
      // The hits are in the document; the shot waits until they are drawn.
      await script(`return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))`);
      await screenshot(`search-${word}.png`);
      await click(await el("css selector", ".hits li button.hit"));
      await waitFor(`slide ${slide} of the hit`, async () => (await text(".slide-tools"))?.includes(`Slide ${slide} of 2`));
      assert.equal(await text(".session-head h2"), "Proteins");
      await press([KEY.Alt, "2"]);
      await waitFor("the search screen", () => el("css selector", "input[type=search]"));
    }
  });

  await check("the settings screen shows the version and finds no update", async () => {
    await press([KEY.Alt, "4"]);
    await waitFor("the version", async () => (await text(".main"))?.includes("0.8.4"));
    // This build's update key is the placeholder: the check answers that there is no update.
    await click(await button("Check for updates"));
    const answer = await waitFor("the update check's answer", async () => {
      const row = (await text("section[aria-label='About'] .row")) ?? "";
      return /No update|failed|available/.test(row) ? row : null;
    });
    assert.equal(answer, "Check for updatesNo update: this is the latest version.");
    await screenshot("settings.png");
  });
}
