// The main road of a student through the window, by clicks and keys only: a course session with a
// PDF chosen in the file chooser, a take recorded through ALSA, a marker, a highlight and a note,
// transcription with a tiny speech model, export, and search. Each screen is kept as a screenshot.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { chooseFile } from "./chooser.mjs";
import { gateWriter } from "./driver.mjs";
import { KEY, hands } from "./hands.mjs";
import { slidesPdf, wavDurationMs } from "./fixtures.mjs";

export async function road(t) {
  const { wd, s, script, scriptAsync, invoke, waitFor, check, screenshot, home, work, out, tinyModelTool } = t;
  const { text, el, button, click, type, press, pointer, slidePoint, statusMatching, desktopShot: shoot } = hands({ wd, s, script, waitFor });
  const desktopShot = (name) => shoot(path.join(out, name));
  // A field's text replaced as a student replaces it: emptied by keys (the page's own state follows
  // them, so that no drawing of the page meanwhile puts the old text back), then typed, and read
  // back before what follows.
  const retype = async (field, value) => {
    await click(field);
    await press(["\uE009", "a"], "\uE003"); // Control+A, Backspace
    await waitFor("the emptied field", () => script("return document.activeElement.value === ''"));
    await type(field, value);
    await waitFor(`“${value}” in the field`, () => script("return document.activeElement.value === arguments[0]", [value]));
  };
  const lib = path.join(home, "Marrowby");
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
    await retype(course, "Biology");
    await type(await el("css selector", "#name-input"), "Proteins");
    await click(await button("Add slides…", "//form[@id='create']"));
    await chooseFile(waitFor, "Choose slides and documents", deck, () => desktopShot("file-chooser.png"));
    await waitFor("the chosen deck", async () => (await text(".picked ul"))?.includes("Protein folding.pdf"));
    await screenshot("library-new-session.png");
    await click(await el("css selector", "#create-button"));
    await statusMatching("the created session", /^Created “Proteins” in Biology/);
    const active = await invoke("current_session");
    assert.ok(active.ok && active.value, JSON.stringify(active));
    sessionId = path.basename(active.value);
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
    // The position counts up while the take runs (read as seconds: a busy machine's poll may
    // see it only well past the second it waits for).
    const clock = async () => {
      const m = /^(\d+):(\d\d)$/.exec((await text(".recorder .clock")) ?? "");
      return m ? Number(m[1]) * 60 + Number(m[2]) : -1;
    };
    await waitFor("a second of audio", async () => (await clock()) >= 1);
    await press(KEY.ArrowRight);
    await waitFor("the second slide", async () => (await text(".slide-tools"))?.includes("Slide 2 of 2"));
    await waitFor("four seconds of audio", async () => (await clock()) >= 4);
    await screenshot("recording.png");
    await press("s");
    const stopped = await statusMatching("the stopped take", /^Recording stopped at /);
    await waitFor("the recorder at rest", async () => /Audio: \d+:\d\d/.test((await text(".recorder")) ?? ""));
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

  await check("a burst of page turns ends on the last page asked for, drawn as a page turned slowly is", async () => {
    assert.ok(sessionId, "no session");
    const picture = () => script(`return document.querySelector(".slides canvas").toDataURL()`);
    const settled = (page) =>
      waitFor(`slide ${page} drawn`, async () => {
        if (await text(".slide-error")) throw new Error(await text(".slide-error"));
        return (await text(".slide-tools"))?.includes(`Slide ${page} of 2`) && !(await text(".slide-frame"))?.includes("Loading the slide");
      });
    // Turned one at a time, each drawn before the next.
    await press(KEY.ArrowRight);
    await settled(2);
    const slow = await picture();
    await press(KEY.ArrowLeft);
    await settled(1);
    // Seven turns in one go, ending on the second slide.
    await press(KEY.ArrowRight, KEY.ArrowLeft, KEY.ArrowRight, KEY.ArrowLeft, KEY.ArrowRight, KEY.ArrowLeft, KEY.ArrowRight);
    await settled(2);
    assert.equal(await text(".slide-error"), null);
    assert.ok((await text(".slide-tools"))?.includes("Highlight"), "the slide tools are there");
    assert.ok((await picture()) === slow, "the slide after the burst is not drawn as it is when turned to slowly");
    await press(KEY.ArrowLeft);
    await settled(1);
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
    // The tool's bar leaves the whole slide free, its title too.
    const covers = await script(`const b = document.querySelector(".mode-bar").getBoundingClientRect();
      const c = document.querySelector(".slides canvas").getBoundingClientRect();
      return b.bottom > c.top && b.top < c.bottom && b.right > c.left && b.left < c.right`);
    assert.equal(covers, false, "the highlight tool's bar covers the slide");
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
        const n = Number(await script(`const ol = document.querySelector(".transcript"); return ol ? ol.dataset.lines : 0`));
        return n === lines.length ? n : null;
      });
      assert.equal(shown, lines.length);
      assert.equal(await text(".transcript li[data-index] span"), lines[0].text.trim());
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
    const was = await invoke("search_index_status");
    const buildStarted = performance.now();
    await click(await button(/has not been built/.test(before) ? "Build the index" : "Rebuild the index", "//section[@aria-label='Search index']"));
    // The index built anew and no work on it running (the status line's word fades, or gives way
    // to the word of an update that follows, while a busy machine is still polling for it).
    await waitFor("the built index", async () => {
      const now = await invoke("search_index_status");
      const working = await script(`return [...document.querySelectorAll(".jobs li")].some((li) => /^(Building|Updating) the search index/.test(li.textContent))`);
      return now.ok && now.value.built && now.value.last_built_at !== (was.value?.last_built_at ?? null) && !working ? now.value : null;
    });
    console.log(`# the first rebuild of the library took ${Math.round(performance.now() - buildStarted)} ms`);
    // The road's session is in: its two slides, its highlight and its note at least.
    const built = await waitFor("the built index's summary", async () => {
      const line = (await summary()) ?? "";
      return /^\d+ passages from [1-9]\d* sessions? · /.test(line) ? line : null;
    });
    const counts = built.match(/(\d+) transcript, (\d+) slide, (\d+) highlight and note/);
    assert.ok(counts && Number(counts[2]) >= 2 && Number(counts[3]) >= 2, built);

    // Every kind of passage is searched until the student says otherwise: a plain search for a
    // word of the marker's note finds the marker.
    const ticked = await script(`return [...document.querySelectorAll("fieldset.sources input")].map((i) => i.checked)`);
    assert.deepEqual(ticked, [true, true, true, true, true]);
    {
      const query = await el("css selector", "input[type=search]");
      await retype(query, "entropy");
      await press(KEY.Enter);
      const marked = await waitFor("the marker's hit", () =>
        script(`const hit = [...document.querySelectorAll(".hits li")].find((li) => li.querySelector(".badge.src-marker"));
          return hit ? hit.querySelector(".text").textContent : null`),
      );
      assert.ok(marked.includes("Ask about entropy"), marked);
      await screenshot("search-marker.png");
    }

    // Slides only: each word below stands on one slide of the deck, so its one hit names that
    // slide, and a click on it shows that slide (the viewer is on the other one before each click).
    for (const label of ["Transcript", "Highlights", "Notes", "Markers"]) {
      const tick = `//fieldset[contains(@class,'sources')]//label[normalize-space(.)='${label}']/input`;
      if (await script(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.checked`, [tick]))
        await click(await el("xpath", tick));
    }
    for (const [word, slide] of [
      ["misfolded", 2],
      ["enzymes", 1],
    ]) {
      const query = await el("css selector", "input[type=search]");
      await retype(query, word);
      await press(KEY.Enter);
      // The hits of this word: each has it marked (those of the word before stay until the answer).
      const hits = await waitFor(`the hits of ${word}`, () =>
        script(`const hits = [...document.querySelectorAll(".hits li")];
          return hits.length && hits.every((li) => [...li.querySelectorAll("mark")].some((m) => m.textContent.toLowerCase() === arguments[0]))
            ? hits.map((li) => li.querySelector(".where").textContent) : null`, [word]),
      );
      assert.deepEqual(hits, [`Biology · Proteins · Slide ${slide}`]);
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

  // What a student types into the search box, syntax or not: nothing of it is an error.
  await check("search as typed: text that is not in the query syntax is searched as its words", async () => {
    await press([KEY.Alt, "2"]);
    const box = await waitFor("the search box", () => el("css selector", "input[type=search]"));
    // Every kind of passage again.
    for (const label of ["Transcript", "Highlights", "Notes", "Markers"]) {
      const tick = `//fieldset[contains(@class,'sources')]//label[normalize-space(.)='${label}']/input`;
      if (!(await script(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.checked`, [tick])))
        await click(await el("xpath", tick));
    }
    const answer = () =>
      script(`const m = document.querySelector(".search");
        if (m.textContent.includes("Searching…")) return null;
        return { error: (m.querySelector("p.error") || {}).textContent || "", hits: [...m.querySelectorAll(".hits li .text")].map((e) => e.textContent),
                 words: (m.querySelector(".as-words") || {}).textContent || "", nothing: (m.querySelector(".nothing") || {}).textContent || "" }`);
    const cases = [
      ["O(n log n)", "o n log n", "sorting takes n log n steps"],
      ["Entropy: what is it", "entropy what is it", "entropy what is it asked the student"],
      ["10:30", "10 30", "we meet again at 10 30 on friday"],
      ['"heat engine', "heat engine", "a heat engine needs two reservoirs"],
      ["entropy AND", "entropy and", "entropy what is it asked the student"],
    ];
    for (const [typed, words, line] of cases) {
      await retype(box, typed);
      await press(KEY.Enter);
      // The answer to this text: the words it was searched as are named.
      const got = await waitFor(`the answer to ${typed}`, async () => {
        const a = await answer();
        if (a?.error) return a;
        return a && a.words.startsWith(`Searched for the words ${words} `) ? a : null;
      });
      assert.equal(got.error, "", `${typed}: ${got.error}`);
      assert.ok(got.hits.includes(line), `${typed}: ${JSON.stringify(got)}`);
    }
    await screenshot("search-as-typed.png");
    // A word's beginning finds nothing in the index; the empty state says how to search one. (A
    // marker is matched by any part of its text: "entr" would find the note "Ask about entropy".)
    await retype(box, "reserv");
    await press(KEY.Enter);
    const none = await waitFor("the empty state", async () => ((await answer())?.nothing ?? "").includes("“reserv”") ? (await answer()).nothing : null);
    assert.match(none, /Nothing found for “reserv”\..*Search finds whole words.*add \*/s);
    await screenshot("search-nothing.png");
  });

  await check("glyphs: emoji labels and a Chinese course name are drawn, not empty boxes", async () => {
    const drawn = await script(`const c = document.createElement("canvas");
      c.width = 80; c.height = 80;
      const g = c.getContext("2d");
      const font = getComputedStyle(document.body).fontFamily;
      const shot = (t) => { g.clearRect(0, 0, 80, 80); g.font = "48px " + font; g.fillStyle = "#fff"; g.fillText(t, 8, 60);
        const d = g.getImageData(0, 0, 80, 80).data; let h = 0; for (let i = 0; i < d.length; i++) h = (h * 31 + d[i]) | 0; return h; };
      const missing = [shot("\\u0378"), shot("\\u0379")];
      return Object.fromEntries(["📍", "⭐", "❓", "物", "学", "熱"].map((t) => [t, !missing.includes(shot(t))]));`);
    assert.deepEqual(drawn, { "📍": true, "⭐": true, "❓": true, 物: true, 学: true, 熱: true });
    // The course of that name is listed with its lecture's name, not its folder's.
    await click(await el("css selector", `#courses button[data-course="物理学"]`));
    await waitFor("the course's session", async () => (await text("#sessions"))?.includes("Lecture of 2026-01-05 09:05"));
    assert.ok(!(await text("#sessions")).includes("---_2026"));
    await screenshot("cjk-course.png");
  });

  await check("a course of twelve sessions: every one can be read and clicked, at 1280×800 and at 900×600", async () => {
    const chemistry = t.chemistry;
    const titles = chemistry.map((c) => c.name || `Lecture of ${c.id.slice(10, 20)} 09:00`);
    const sizes = [
      [1280, 800],
      [900, 600],
    ];
    let sized = true;
    for (const [width, height] of sizes) {
      if (width !== 1280) {
        try {
          await wd("POST", s("/window/rect"), { width, height });
        } catch (e) {
          sized = false;
          console.log(`# the driver cannot size the window (${e.message}); the small size is left out`);
          break;
        }
        await waitFor("the window's new size", async () => (await script("return window.innerWidth")) <= width);
      }
      await click(await el("css selector", `#courses button[data-course="Chemistry"]`));
      await waitFor("the twelve sessions", async () => (await script(`return document.querySelectorAll("#sessions .session-open").length`)) === 12);
      // The list drawn and still: every row holds what it is read for, so none grows under the
      // pointer on its way to a row.
      await waitFor("the twelve sessions' details", () =>
        script(`const rows = [...document.querySelectorAll("#sessions li")]; return rows.length === 12 && rows.every((li) => li.querySelector(".details .badge"))`),
      );
      // Each one, by a click as a user makes it: the driver refuses a click on an element that
      // something else covers.
      for (let i = 0; i < chemistry.length; i++) {
        const css = `.session-open[data-session-id="${chemistry[i].id}"]`;
        const item = await el("css selector", css);
        const covered = await script(`const b = document.querySelector(arguments[0]); b.scrollIntoView({ block: "nearest" });
          const r = b.getBoundingClientRect(); const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return at && b.contains(at) ? "" : (at ? at.outerHTML.slice(0, 80) : "nothing")`, [css]);
        assert.equal(covered, "", `session ${i + 1} at ${width}×${height} is covered`);
        await click(item);
        await waitFor(`session ${i + 1} open`, async () => (await text(".session-head h2")) === titles[i]);
      }
      // The long name is cut, not wrapped: the bar stays one line.
      const bar = await script(`const t = document.querySelector(".top"); return { height: t.getBoundingClientRect().height, tab: document.querySelector(".tab.session-tab").textContent }`);
      assert.equal(bar.tab, titles[titles.length - 1]);
      await click(await el("css selector", `.session-open[data-session-id="${chemistry[3].id}"]`));
      await waitFor("the long-named session", async () => (await text(".tab.session-tab")) === t.longName);
      const long = await script(`return document.querySelector(".top").getBoundingClientRect().height`);
      assert.ok(long <= bar.height + 1, `the bar grew from ${bar.height} to ${long} px`);
      await screenshot(`twelve-sessions-${width}x${height}.png`);
      if (width === 900) {
        // The slide keeps room at the smallest size.
        await click(await el("css selector", `#courses button[data-course="Biology"]`));
        await click(await waitFor("the road's session", () => el("css selector", `.session-open[data-session-id="${sessionId}"]`)));
        const slide = await waitFor("the slide", async () => {
          const w = await script(`const c = document.querySelector(".slides canvas"); return c && c.getBoundingClientRect().width`);
          return w > 0 ? w : null;
        });
        assert.ok(slide >= 300, `the slide is ${slide} px wide at 900×600`);
        await screenshot("slide-900x600.png");
      }
    }
    if (sized) await wd("POST", s("/window/rect"), { width: 1280, height: 800 });
    // A long course: how long its sessions' details take to fill (printed, not judged).
    const started = performance.now();
    await click(await el("css selector", `#courses button[data-course="${t.archive.course}"]`));
    const count = await waitFor("the archive's details", async () => {
      const r = await script(`const items = [...document.querySelectorAll("#sessions li")];
        return items.length > 1 && items.every((li) => li.querySelector(".badge")) ? items.length : 0`);
      return r || null;
    });
    console.log(`# the details of ${count} sessions filled in ${Math.round(performance.now() - started)} ms`);
  });

  await check("a take during a rebuild: keys answer at once and events are logged when pressed", async () => {
    assert.ok(sessionId, "no session");
    const { archive, rebuildGate } = t;
    const building = () => script(`return [...document.querySelectorAll(".jobs li")].some((li) => li.textContent.startsWith("Building the search index"))`);
    // The page's own work on the index: a rebuild, or the update after a change or at start.
    const indexWork = () =>
      script(`return [...document.querySelectorAll(".jobs li")].some((li) => /^(Building|Updating) the search index/.test(li.textContent))`);
    const timed = async (cmd, args = {}) => {
      const r = await scriptAsync(`const done = arguments[2]; const t0 = performance.now();
        window.__MARROWBY_INTERNALS__.invoke(arguments[0], arguments[1]).then(
          (value) => done({ ok: true, value, ms: performance.now() - t0 }), (error) => done({ ok: false, error, ms: performance.now() - t0 }));`, [cmd, args]);
      assert.ok(r.ok, `${cmd}: ${JSON.stringify(r)}`);
      return r;
    };
    // The road's session open with its slide drawn, and no rebuild of the page's own running.
    await click(await el("css selector", `#courses button[data-course="Biology"]`));
    await click(await waitFor("the road's session", () => el("css selector", `.session-open[data-session-id="${sessionId}"]`)));
    await waitFor("the session screen", async () => (await text(".session-head h2")) === "Proteins");
    await waitFor("the first slide", async () => (await text(".slide-tools"))?.includes("Slide 1 of 2"));
    await waitFor("no work on the index running", async () => !(await indexWork()));
    const from = events().length;
    // The take continues the session's audio (the question about it answered with Enter).
    await press("r");
    await waitFor("the question about the take", async () => (await text("#confirm-title")) === "This session already has a recording");
    // Enter answers with the button that has the focus: the question's first one, once it has it.
    await waitFor("the question's focus", () => script(`return document.activeElement && document.activeElement.textContent === "Continue the take"`));
    await press(KEY.Enter);
    await waitFor("the running take", async () => (await text(".rec-badge"))?.includes("Recording"));
    const indexBefore = await invoke("search_index_status");
    assert.ok(indexBefore.ok, JSON.stringify(indexBefore));

    // The rebuild is held at the program's test gate until this test lets it go: it cannot end
    // before the keys below are done, however fast or busy the machine.
    execFileSync("mkfifo", [rebuildGate]);
    let gate = null;
    try {
      // The rebuild started from the search screen, then back to the session by its tab.
      await press([KEY.Alt, "2"]);
      await click(await button("Rebuild the index", "//section[@aria-label='Search index']"));
      // The writing end opens only once the rebuild, at its gate, has the reading end open.
      gate = await waitFor("the rebuild at its gate", () => gateWriter(rebuildGate));
      await waitFor("the rebuild shown as running", building);
      await click(await el("css selector", "nav.tabs button.session-tab"));
      await waitFor("the session screen", async () => (await text(".session-head h2")) === "Proteins");
      const shown = await timed("recording_state");
      assert.equal(shown.value.is_recording, true);
      const before = await timed("current_time_ms");
      await press(KEY.ArrowRight);
      await waitFor("the second slide", async () => (await text(".slide-tools"))?.includes("Slide 2 of 2"));
      await press([KEY.Shift, "M"]);
      await statusMatching("the quick marker", /^Marker at /);
      const after = await timed("current_time_ms");
      await press("p");
      await waitFor("the paused take", async () => (await text(".rec-badge"))?.includes("Paused"));
      await press("r");
      await waitFor("the resumed take", async () => (await text(".rec-badge"))?.includes("Recording"));
      await press("s");
      await statusMatching("the stopped take", /^Recording stopped at /);
      // All of it while the rebuild ran: shown as running, and the index as it was before it.
      assert.ok(await building(), "the rebuild is shown as running");
      assert.deepEqual(await invoke("search_index_status"), indexBefore);
      await screenshot("take-during-rebuild.png");
      console.log(`# during the rebuild: recording_state ${Math.round(shown.ms)} ms, current_time_ms ${Math.round(before.ms)} and ${Math.round(after.ms)} ms`);

      const log = events().slice(from);
      const change = log.find((e) => e.t === "slide_change" && e.slide_page === 2);
      const marker = log.find((e) => e.t === "marker" && e.marker === "📍");
      // Stamped by the recorder's own position when the keys reached the program: within the
      // positions it answered just before and just after the keys, to the millisecond, however
      // far the page's own clock had drifted from the audio.
      for (const e of [change, marker]) {
        assert.ok(e, JSON.stringify(log));
        assert.ok(e.timestamp_ms >= before.value && e.timestamp_ms <= after.value, `${JSON.stringify(e)} not within ${before.value}…${after.value}`);
      }
      assert.ok(change.timestamp_ms <= marker.timestamp_ms, JSON.stringify([change, marker]));
      for (const kind of ["recording_resume", "recording_pause", "recording_stop"])
        assert.ok(log.some((e) => e.t === kind), `${kind} in ${JSON.stringify(log)}`);
    } finally {
      // A rebuild that came to the gate after the wait gave up is let go as well.
      if (gate == null) {
        try {
          gate = fs.openSync(rebuildGate, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
        } catch {
          // no rebuild at the gate
        }
      }
      // Gone before it opens: a later rebuild passes without waiting; closing lets this one go on.
      fs.rmSync(rebuildGate, { force: true });
      if (gate != null) fs.closeSync(gate);
    }
    // The rebuild's end (its word on the status line may have been followed by the take's).
    await waitFor("the finished rebuild", async () => !(await building()));
    const status = await invoke("search_index_status");
    assert.ok(status.ok && status.value.built && status.value.sessions_indexed >= archive.sessions, JSON.stringify(status));
    await press(KEY.ArrowLeft);
    await waitFor("the first slide again", async () => (await text(".slide-tools"))?.includes("Slide 1 of 2"));
  });

  await check("the settings screen shows the version, and an update check that cannot reach the service says so", async () => {
    await press([KEY.Alt, "4"]);
    await waitFor("the version", async () => (await text(".main"))?.includes("0.8.4"));
    await click(await button("Check for updates"));
    const answer = await waitFor("the update check's answer", async () => {
      const row = (await text("section[aria-label='About'] .row")) ?? "";
      return /No update|Couldn't|available/.test(row) ? row : null;
    });
    assert.match(answer, /^Check for updatesCouldn't check for updates: the update service could not be reached \(/);
    // It asked for the feed's host (through the test's proxy, which refused the tunnel).
    assert.ok(t.tunnels.some((line) => /^CONNECT api\.marrowby\.app:443 /.test(line)), JSON.stringify(t.tunnels));
    await screenshot("settings.png");
  });
}
