// The index across a restart: a note written in a lecture and the window closed at once, before
// the index could take it in, is found by a search after the next launch, without a click.
import assert from "node:assert/strict";
import fs from "node:fs";
import { checks, driverAt, exitStatus, openWindow, waitFor } from "./driver.mjs";

const wd = driverAt(process.env.E2E_DRIVER);
const tally = checks();
const pageReady = (run) => () => run("return document.body.dataset.shell === 'ready' && !!window.__MARROWBY_INTERNALS__");
const close = async (s) => {
  await wd("DELETE", s("/window")).catch(() => {});
  assert.equal(await exitStatus(process.env.E2E_EXIT_STATUS), "0");
  await wd("DELETE", s("")).catch(() => {});
  fs.rmSync(process.env.E2E_EXIT_STATUS, { force: true });
};
const ok = (reply) => {
  assert.ok(reply.ok, JSON.stringify(reply));
  return reply.value;
};
const NOTE = "kittiwake colonies nest on sea cliffs";

await tally.check("a note written just before the window closes is found after the next launch", async () => {
  {
    const { s, run, invoke } = await openWindow(wd, process.env.E2E_BINARY);
    await waitFor("the page", pageReady(run));
    const meta = ok(await invoke("create_session", { course: "Ornithology", documentPaths: [], name: "Seabirds" }));
    // The index brought up to date with the new lecture (asked again while the start's own work on
    // the index still runs, which answers that a build is in progress).
    await waitFor("the index holding the lecture", async () => {
      const r = await invoke("update_search_index");
      if (!r.ok && !/already in progress/.test(String(r.error))) throw new Error(String(r.error));
      return r.ok && r.value.sessions_indexed === 1;
    });
    ok(await invoke("open_session", { course: "Ornithology", sessionId: meta.session_id }));
    ok(
      await invoke("append_event", {
        event: { t: "slide_annotation", timestamp_ms: 4000, annotation_id: "n1", kind: "text", geometry: { content: NOTE } },
      }),
    );
    await close(s);
  }
  const { s, run, invoke } = await openWindow(wd, process.env.E2E_BINARY);
  await waitFor("the page", pageReady(run));
  const hits = await waitFor("the note found", async () => {
    const found = ok(await invoke("search_hybrid", { query: "kittiwake" }));
    return found.length ? found : null;
  });
  assert.equal(hits[0].source, "note");
  assert.equal(hits[0].text, NOTE);
  await close(s);
});

tally.summary();
process.exit(tally.failed === 0 ? 0 : 1);
