// What a student meets in the course of a term, in the real window after the main road: a click on
// an event plays the recording from it, two lectures asked for at once in one course are both made,
// and the slide and the Events column keep their layout when a drawing tool is switched on.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

export async function term(t) {
  const { wd, s, script, waitFor, check, screenshot, home } = t;
  const lib = path.join(home, "Marrowby");
  const el = async (css) => Object.values(await wd("POST", s("/element"), { using: "css selector", value: css }))[0];
  const click = async (css) => wd("POST", s(`/element/${await el(css)}/click`), {});
  const text = (css) => script(`const e = document.querySelector(arguments[0]); return e ? e.textContent : null`, [css]);
  const press = (key) =>
    wd("POST", s("/actions"), {
      actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: key }, { type: "keyUp", value: key }] }],
    });
  const openSession = async (course, id) => {
    await click(`#courses button[data-course="${course}"]`);
    await waitFor(`${id} listed`, () => script(`return !!document.querySelector(arguments[0])`, [`.session-open[data-session-id="${id}"]`]));
    await click(`.session-open[data-session-id="${id}"]`);
    await waitFor(`${id} open`, async () => (await script("return document.querySelector('.session')?.getAttribute('aria-label') || ''")).length > 0);
  };
  const showEvents = async () => {
    const tab = await waitFor("the Events tab", async () => {
      const id = await script(`return [...document.querySelectorAll(".side-tabs button")].findIndex((b) => b.textContent === "Events")`);
      return id >= 0 ? true : null;
    });
    assert.ok(tab);
    await script(`[...document.querySelectorAll(".side-tabs button")].find((b) => b.textContent === "Events").click()`);
    await waitFor("the event list", () => script(`return !!document.querySelector(".events ol")`));
  };

  await check("a click on an event plays the recording from its time", async () => {
    // A lecture of the Physics course has a minute of audio (the playing check put it there); a
    // marker at 0:30 is added to its log as another program would.
    const listed = fs.readdirSync(path.join(lib, "Physics"), { withFileTypes: true }).filter((e) => e.isDirectory());
    const id = listed.map((e) => e.name).find((name) => fs.existsSync(path.join(lib, "Physics", name, "audio.wav")));
    assert.ok(id, "no Physics lecture with audio");
    fs.appendFileSync(path.join(lib, "Physics", id, "events.jsonl"), `${JSON.stringify({ t: "marker", timestamp_ms: 30000, marker: "❓ Question", note: "the half-way point" })}\n`);
    await openSession("Physics", id);
    await waitFor("the player", () => script(`const t = document.querySelector(".player time"); return !!t && t.textContent.endsWith("/ 1:00")`));
    await showEvents();
    await script(`[...document.querySelectorAll(".events li button")].find((b) => b.textContent.includes("half-way point")).click()`);
    const playing = await waitFor("playing from the marker", async () => {
      const e = await text(".player .error");
      if (e) return e;
      const r = await script(`return { label: document.querySelector(".player button.play").textContent, ms: Number(document.querySelector(".player time").dataset.ms) }`);
      return r.label === "❚❚ Pause" && r.ms >= 30000 ? r : null;
    });
    assert.equal(typeof playing, "object", String(playing));
    assert.ok(playing.ms < 45000, `the player is at ${playing.ms} ms`);
    await screenshot("term-event-plays.png");
    await click(".player button.play");
    await waitFor("the paused player", async () => (await text(".player button.play")) === "▶ Play");
  });

  await check("two lectures asked for at once in one course are both made, the second in the next second", async () => {
    const course = "Statistics";
    const input = await el("#course-input");
    // Emptied by keys, so that the page's own state follows (no drawing puts the old text back).
    await wd("POST", s(`/element/${input}/click`), {});
    await wd("POST", s("/actions"), { actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: "\uE009" }, { type: "keyDown", value: "a" }, { type: "keyUp", value: "a" }, { type: "keyUp", value: "\uE009" }, { type: "keyDown", value: "\uE003" }, { type: "keyUp", value: "\uE003" }] }] });
    await waitFor("the emptied course field", () => script(`return document.getElementById("course-input").value === ""`));
    await wd("POST", s(`/element/${input}/value`), { text: course });
    await waitFor("the course typed", () => script(`return document.getElementById("course-input").value === arguments[0]`, [course]));
    // Two submissions of the form in one moment, as a double press of Enter sends them.
    await script(`const f = document.getElementById("create"); f.requestSubmit(); f.requestSubmit();`);
    const folders = await waitFor("two lectures of the course", () => {
      const dir = path.join(lib, course);
      const made = fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => fs.existsSync(path.join(dir, n, "session.json"))) : [];
      return made.length === 2 ? made.sort() : null;
    });
    const status = await waitFor("the window's word", async () => {
      const now = await text("#status");
      return /^Created |^Couldn't/.test(now) && !(await script(`return document.getElementById("create-button").disabled`)) ? now : null;
    });
    assert.match(status, /^Created “Lecture of [^”]+” in Statistics$/);
    assert.notEqual(folders[0], folders[1]);
    await waitFor("both listed", async () => (await script(`return document.querySelectorAll("#sessions .session-open").length`)) === 2);
  });

  await check("a drawing tool leaves the slide where it is; the Events column keeps its links and deck names whole", async () => {
    const biology = fs.readdirSync(path.join(lib, "Biology")).find((n) => fs.existsSync(path.join(lib, "Biology", n, "session.json")));
    await openSession("Biology", biology);
    // Where the slide sits in its column, with the scrolled offsets of the boxes holding it: what a
    // tool can move. (The lecture's header and recorder above the column fill in as their replies
    // come in, which moves the whole column whatever tool is chosen.)
    const place = `const c = document.querySelector(".slides canvas"); const col = document.querySelector(".slides");
      const place = c && col ? Math.round(c.getBoundingClientRect().top - col.getBoundingClientRect().top) + "+" +
        document.querySelector(".main").scrollTop + "+" + document.querySelector(".slide-frame").scrollTop : null;`;
    const slideTop = () => script(`${place} return place`);
    // What lies above the slide, box by box: a move of the slide names the box that moved it.
    const above = () =>
      script(`return [".top", ".main", ".session-head", ".recorder", ".session-body", ".slides", ".doc-tabs", ".slide-tools", ".mode-bar", ".slide-frame"].map((css) => {
        const e = document.querySelector(css); if (!e) return css + " none";
        const r = e.getBoundingClientRect(); return css + " " + Math.round(r.top) + "+" + Math.round(r.height) + (e.scrollTop ? " scrolled " + e.scrollTop : "") + " " + e.textContent.slice(0, 60);
      }).join(" | ")`);
    // The slide drawn and laid out: in the same place two frames apart.
    const stillTop = () =>
      wd("POST", s("/execute/async"), {
        script: `const done = arguments[0];
          const top = () => { ${place} return place; };
          const at = top();
          requestAnimationFrame(() => requestAnimationFrame(() => done(at != null && top() === at ? at : null)));`,
        args: [],
      });
    const before = await waitFor("the slide drawn", async () => {
      const drawn = await script(`const c = document.querySelector(".slides canvas");
        return !!c && c.getBoundingClientRect().width > 0 && ![...document.querySelectorAll(".slide-frame > p")].some((p) => p.textContent.startsWith("Loading"))`);
      return drawn ? stillTop() : null;
    });
    await script(`document.activeElement?.blur?.()`);
    for (const key of ["h", "n"]) {
      const boxes = await above();
      await press(key);
      await waitFor("the tool's bar", () => script(`const b = document.querySelector(".mode-bar"); return !!b && !b.hidden`));
      assert.equal(await slideTop(), before, `the slide moved when ${key} was pressed; above it before: ${boxes}; after: ${await above()}`);
      if (key === "h") await screenshot("term-highlight-mode.png");
      await press("\uE00C");
      await waitFor("the tool off", () => script(`return document.querySelector(".mode-bar").hidden`));
      assert.equal(await slideTop(), before, `the slide moved when the tool went off after ${key}`);
    }
    // The narrowest window the page is made for gives the Events column the least room.
    let size = "1280x800";
    try {
      await wd("POST", s("/window/rect"), { width: 900, height: 600 });
      await waitFor("the window's new size", async () => (await script("return window.innerWidth")) <= 900);
      size = "900x600";
      // The slide drawn again for the narrower window, before anything is looked at.
      await waitFor("the slide at the new size", () =>
        script(`const c = document.querySelector(".slides canvas"); const r = c && c.getBoundingClientRect();
          return !!r && r.width > 0 && r.right <= document.querySelector(".side").getBoundingClientRect().left &&
            ![...document.querySelectorAll(".slide-frame > p")].some((p) => p.textContent.startsWith("Loading"))`),
      );
    } catch (e) {
      console.log(`# the driver cannot size the window (${e.message}); the Events column is looked at as it is`);
    }
    await showEvents();
    const rows = await script(`return [...document.querySelectorAll(".events li")].map((li) => {
        const link = li.querySelector("button.link");
        const where = li.querySelector(".where");
        // The lines its text is set on (the box itself is as tall as the row).
        const range = document.createRange();
        if (where) range.selectNodeContents(where);
        const tops = where ? new Set([...range.getClientRects()].map((r) => Math.round(r.top))) : new Set();
        const wrapped = tops.size > 1;
        return { text: li.textContent, link: link ? { label: link.textContent, cut: link.scrollWidth > link.clientWidth + 1 } : null, wrapped };
      })`);
    const withLinks = rows.filter((r) => r.link);
    assert.ok(withLinks.length >= 2, JSON.stringify(rows));
    for (const r of withLinks) assert.deepEqual(r.link, { label: "Delete", cut: false }, r.text);
    for (const r of rows) assert.equal(r.wrapped, false, `the deck's name of "${r.text}" is wrapped`);
    await screenshot(`term-events-${size}.png`);
    if (size !== "1280x800") await wd("POST", s("/window/rect"), { width: 1280, height: 800 });
  });
}
