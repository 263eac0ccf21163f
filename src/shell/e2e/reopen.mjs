// The index across a restart: a note written in a lecture and the window closed at once, before
// the index could take it in, is found by a search after the next launch, without a click. And
// while the window runs: a lecture another writer puts into the library (a second computer
// syncing it) is listed and taken into the index without a click.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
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

await tally.check("a lecture another writer puts into the library is listed and indexed while the window runs", async () => {
  const { s, run, invoke } = await openWindow(wd, process.env.E2E_BINARY);
  await waitFor("the page", pageReady(run));
  // The start's own work on the index ends first.
  const before = await waitFor("the index brought up to date", async () => {
    const r = await invoke("update_search_index");
    if (!r.ok && !/already in progress/.test(String(r.error))) throw new Error(String(r.error));
    return r.ok ? r.value.sessions_indexed : null;
  });
  const id = "Puffins_2026-12-17_090000";
  const folder = path.join(process.env.HOME, "Marrowby", "Seabirds", id);
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(
    path.join(folder, "session.json"),
    JSON.stringify({ session_id: id, course: "Seabirds", date: "2026-12-17", created_at: "2026-12-17T09:00:00+00:00", audio_file: "audio.wav", documents: [] }),
  );
  fs.writeFileSync(path.join(folder, "events.jsonl"), `${JSON.stringify({ t: "transcript", text: "puffins dive for sand eels", timestamp_ms: 1000 })}\n`);
  await waitFor("the course listed", () => run(`return !!document.querySelector('#courses [data-course="Seabirds"]') || null`));
  await waitFor("the index holding the lecture", async () => (ok(await invoke("search_index_status")).sessions_indexed === before + 1 ? true : null));
  const hits = ok(await invoke("search_hybrid", { query: "puffins" }));
  assert.equal(hits.length, 1, JSON.stringify(hits));
  assert.equal(hits[0].course, "Seabirds");
  await close(s);
});

tally.summary();
process.exit(tally.failed === 0 ? 0 : 1);
