// What a student does in the window, through the driver: find, click and type into elements,
// press keys, drag the mouse, read what the page shows and wait for the status line's word.
import { runTool } from "./chooser.mjs";

// WebDriver's names of the keys the tests press.
export const KEY = { Alt: "\uE00A", Backspace: "\uE003", Control: "\uE009", Enter: "\uE007", Escape: "\uE00C", Shift: "\uE008", ArrowLeft: "\uE012", ArrowRight: "\uE014" };
// How WebDriver names an element passed to a script.
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export function hands({ wd, s, script, waitFor }) {
  const el = async (using, value) => Object.values(await wd("POST", s("/element"), { using, value }))[0];
  const text = (css) => script(`const e = document.querySelector(arguments[0]); return e ? e.textContent : null`, [css]);
  const status = () => text("#status");
  const h = {
    el,
    text,
    status,
    css: (value) => el("css selector", value),
    // A button by its whole label, within an XPath when given.
    button: (label, within = "") => el("xpath", `${within}//button[normalize-space(.)='${label}']`),
    // A button whose label begins with `start`.
    buttonStarting: (start, within = "") => el("xpath", `${within}//button[starts-with(normalize-space(.), '${start}')]`),
    click: (id) => wd("POST", s(`/element/${id}/click`), {}),
    type: (id, value) => wd("POST", s(`/element/${id}/value`), { text: value }),
    // Puts `value` in a text box as a student does: all of it selected and typed over, so that the
    // page hears every change. (An element's clear does not tell the page: a drawing of the page
    // between the clear and the typing puts the old text back, and the typing goes after it.)
    async fill(id, value) {
      await h.click(id);
      await h.press([KEY.Control, "a"], KEY.Backspace);
      await h.type(id, value);
      await waitFor(`the text box holding “${value}”`, () => script("return arguments[0].value === arguments[1] || null", [{ [ELEMENT]: id }, value]));
    },
    // Keys pressed as a user does, into whatever has the focus; a list is a chord.
    async press(...keys) {
      const actions = [];
      for (const k of keys) {
        const chord = Array.isArray(k) ? k : [k];
        for (const c of chord) actions.push({ type: "keyDown", value: c });
        for (const c of [...chord].reverse()) actions.push({ type: "keyUp", value: c });
      }
      await wd("POST", s("/actions"), { actions: [{ type: "key", id: "keyboard", actions }] });
    },
    async pointer(actions) {
      await wd("POST", s("/actions"), { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }] });
      await wd("DELETE", s("/actions"));
    },
    // A point of the slide in page fractions, as viewport pixels.
    async slidePoint(fx, fy) {
      const r = await script(`const r = document.querySelector(".slides canvas").getBoundingClientRect();
        return { x: r.left, y: r.top, w: r.width, h: r.height };`);
      return { x: Math.round(r.x + fx * r.w), y: Math.round(r.y + fy * r.h) };
    },
    // Waits until the status line says what `re` matches; a failure said there ends the wait.
    statusMatching: (what, re) =>
      waitFor(what, async () => {
        const now = await status();
        if (/^Couldn't|failed|cannot/i.test(now) && !re.test(now)) throw new Error(`the status says: ${now}`);
        return re.test(now) ? now : null;
      }),
    // The whole display, with the program's own windows (the web view's screenshot has only the page).
    async desktopShot(file) {
      const r = await runTool("ffmpeg", ["-loglevel", "error", "-y", "-f", "x11grab", "-i", process.env.DISPLAY, "-frames:v", "1", file]);
      if (r.code !== 0) throw new Error(r.err);
    },
  };
  return h;
}
