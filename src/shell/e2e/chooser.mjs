// The program's file chooser, answered as a user does: its location field opened with Ctrl+L, the
// path typed in, and its Open button clicked.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";

export const runTool = (file, args, env) =>
  new Promise((resolve) => {
    execFile(file, args, { env, timeout: 30000 }, (err, stdout, stderr) =>
      resolve({ code: err ? (err.code ?? "killed") : 0, out: String(stdout).trim(), err: String(stderr) }),
    );
  });

// Picks `file` in the chooser window titled `title`; `beforeOpen` (if given) runs with the path
// typed in, before Open is clicked.
export async function chooseFile(waitFor, title, file, beforeOpen) {
  const search = () => runTool("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`]);
  // The chooser is a window of the program's own; the path goes in as a user types it.
  const win = await waitFor("the file chooser", async () => {
    const r = await search();
    return r.code === 0 && r.out ? r.out.split("\n")[0] : null;
  });
  await runTool("xdotool", ["windowfocus", "--sync", win]);
  // Keys that reach the chooser before its field has the focus are lost (a slow machine lost the
  // path's first "/"): once the field has surely opened, all it holds is typed over once more.
  const typed = [["key", "--clearmodifiers", "ctrl+l"], ["type", "--delay", "20", file]];
  for (const args of [...typed, ["key", "--clearmodifiers", "ctrl+a"], typed[1]]) {
    const r = await runTool("xdotool", args);
    assert.equal(r.code, 0, r.err);
  }
  if (beforeOpen) await beforeOpen();
  const g = Object.fromEntries((await runTool("xdotool", ["getwindowgeometry", "--shell", win])).out.split("\n").map((l) => l.split("=")));
  const open = [String(Number(g.X) + Number(g.WIDTH) - 45), String(Number(g.Y) + Number(g.HEIGHT) - 24)];
  const clickOpen = async () => {
    const r = await runTool("xdotool", ["mousemove", "--sync", ...open, "click", "1"]);
    assert.equal(r.code, 0, r.err);
  };
  await clickOpen();
  // A click that lands while the location field's completion is still showing only closes that:
  // Open is clicked again while the chooser stays.
  let polls = 0;
  try {
    await waitFor("the chooser to close", async () => {
      if ((await search()).code !== 0) return true;
      if (++polls % 10 === 0) await clickOpen();
      return false;
    });
  } catch (e) {
    // What the chooser shows, for the one who reads the failure.
    if (process.env.E2E_OUT)
      await runTool("ffmpeg", ["-loglevel", "error", "-y", "-f", "x11grab", "-i", process.env.DISPLAY, "-frames:v", "1", `${process.env.E2E_OUT}/chooser-left-open.png`]);
    throw e;
  }
}
