// @vitest-environment happy-dom
// The Search screen's index panel while a build runs: its sentence says plainly what searches do
// meanwhile (the first build: they wait for it), and neither build button can be pressed again.
import { afterEach, describe, expect, it } from "vitest";
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { fakeProgram } from "./fake_program.js";
import { AppContext } from "../ui/hooks.js";
import { Search } from "../ui/Search.jsx";

let root = null;
afterEach(async () => {
  if (root) await act(async () => render(null, root));
  root?.remove();
  root = null;
});

const notBuilt = { built: false, schema_version: 0, total_chunks: 0, transcript_chunks: 0, slide_chunks: 0, annotation_chunks: 0, sessions_indexed: 0, last_built_at: null };
const built = { ...notBuilt, built: true, schema_version: 2, total_chunks: 5, transcript_chunks: 5, sessions_indexed: 2, last_built_at: "2025-03-04 10:00:00", out_of_date: false };

describe("the index panel while the index is built", () => {
  it.each([
    ["the first build", notBuilt, "Build the index", "Searches wait until this first build of the index is done. Recording and notes go on as usual."],
    ["a rebuild", built, "Rebuild the index", "While the index is rebuilt, searches answer for the library as it is. Recording and notes go on as usual."],
  ])("%s: says what searches do meanwhile and cannot be started again", async (_, status, label, sentence) => {
    // The build is held: its reply never comes while the test looks.
    const p = fakeProgram({ search_index_status: () => status, update_search_index: () => status, build_search_index: () => new Promise(() => {}) });
    await p.app.start();
    root = document.createElement("div");
    document.body.append(root);
    await act(async () => render(h(AppContext.Provider, { value: { ...p.app, shell: {} } }, h(Search, {})), root));
    const panel = () => root.querySelector(".index-panel");
    const button = () => [...panel().querySelectorAll("button")].find((b) => b.textContent === label);
    expect(button()?.disabled, panel()?.textContent).toBe(false);
    await act(async () => {
      button().click();
      await new Promise((r) => setTimeout(r, 0));
    });
    p.emit("index-build-progress", { done: 1, total: 4, label: "Physics_1" });
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(button().disabled).toBe(true);
    expect(panel().textContent).toContain(sentence);
    expect(panel().textContent).not.toContain("the first build's wait");
    for (const b of root.querySelectorAll("button"))
      if (/^(Re)?[Bb]uild/.test(b.textContent)) expect(b.disabled, b.textContent).toBe(true);
  });
});
