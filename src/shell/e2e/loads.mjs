// The page loaded twenty times, with commands and events each time, and then the window left idle
// for longer than WebKit keeps an unused script context: the program must still answer and close
// with status 0. Under the sanitizer build, a report from the program's own code ends it (the
// window tests' UBSan options), so its exit status is the sanitizer's verdict as well.
import assert from "node:assert/strict";
import fs from "node:fs";
import { checks, driverAt, exitStatus, openWindow, sleep, waitFor } from "./driver.mjs";

const LOADS = 20;
const IDLE_MS = 15000;
const wd = driverAt(process.env.E2E_DRIVER);
const tally = checks();
const { s, run, runAsync, invoke } = await openWindow(wd, process.env.E2E_BINARY);
const pageReady = () => run("return document.body.dataset.shell === 'ready' && !!window.__MARROWBY_INTERNALS__ && !window.__loaded");
const running = () => assert.equal(fs.existsSync(process.env.E2E_EXIT_STATUS), false, "the program has ended");

await tally.check(`the page loads ${LOADS} times, each with commands and an event`, async () => {
  for (let n = 1; n <= LOADS; n++) {
    await waitFor(`load ${n}`, pageReady);
    await run("window.__loaded = true; return true");
    running();
    assert.deepEqual(await invoke("plugin:app|version"), { ok: true, value: "0.8.4" }, `load ${n}`);
    const courses = await invoke("list_courses");
    assert.ok(courses.ok, JSON.stringify(courses));
    const event = await runAsync(
      `const [n, done] = arguments;
       const i = window.__MARROWBY_INTERNALS__;
       const cb = i.transformCallback((e) => done(e.payload));
       i.invoke("plugin:event|listen", { event: "e2e-load", handler: cb })
         .then(() => i.invoke("plugin:event|emit", { event: "e2e-load", payload: { n } }))
         .catch((e) => done({ error: String(e) }));`,
      [n],
    );
    assert.deepEqual(event, { n });
    if (n < LOADS) await run("location.reload(); return true");
  }
});

await tally.check("after the loads the window idles, then still answers", async () => {
  await sleep(IDLE_MS);
  running();
  assert.deepEqual(await invoke("plugin:app|version"), { ok: true, value: "0.8.4" });
});

await tally.check("closing the window ends the program with status 0", async () => {
  await wd("DELETE", s("/window")).catch(() => {});
  assert.equal(await exitStatus(process.env.E2E_EXIT_STATUS), "0");
});
await wd("DELETE", s("")).catch(() => {});
tally.summary();
process.exit(tally.failed === 0 ? 0 : 1);
