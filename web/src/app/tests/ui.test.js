// @vitest-environment happy-dom
// The screens as they are drawn, against the stand-in program: what has the focus in a question,
// what a session without slides or with a broken deck offers, the player's source, the transcript
// drawn a window at a time and the names shown instead of folder names.
import { afterEach, describe, expect, it, vi } from "vitest";
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { ROOT, fakeProgram, meta } from "./fake_program.js";
import { AppContext } from "../ui/hooks.js";
import { createStore } from "../store.js";
import { Confirm } from "../ui/Confirm.jsx";
import { Slides } from "../ui/Slides.jsx";
import { Transcript } from "../ui/Timeline.jsx";
import { App } from "../ui/App.jsx";
import { Search } from "../ui/Search.jsx";

// The PDF viewer: a deck of three pages, or (while `pdf.broken`) one that does not open.
const pdf = vi.hoisted(() => ({ broken: true }));
vi.mock("../pdfviewer.js", () => ({
  openPdf: async () => {
    if (pdf.broken) throw new Error("Invalid PDF structure.");
    return { numPages: 3, loadingTask: { destroy() {} } };
  },
  renderPage: async () => ({ items: [{ text: "Entropy", x: 0.1, y: 0.1, w: 0.3, h: 0.05 }], aspect: 0.75 }),
  stopDrawing: () => {},
}));

let root = null;
async function draw(vnode) {
  root = document.createElement("div");
  document.body.append(root);
  await act(async () => render(vnode, root));
  return root;
}
afterEach(async () => {
  if (root) await act(async () => render(null, root));
  root?.remove();
  root = null;
});
const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));
const within = (p, node) => h(AppContext.Provider, { value: { ...p.app, shell: { version: async () => "0.8.4", checkUpdate: async () => null } } }, node);
const buttons = (el) => [...el.querySelectorAll("button")].map((b) => b.textContent.trim());

// Physics_1 with one deck, "Week 1"; and the slides of the session a program opens, drawn.
const withDeck = meta("Physics", "Physics_1", {
  documents: [{ id: "doc_0", title: "Week 1", original_filename: "w1.pdf", pdf_filename: "w1.pdf", kind: "pdf", viewable: true, error: null }],
});
async function slidesOf(overrides) {
  const p = fakeProgram(overrides);
  await p.app.start();
  await p.app.actions.openSession("Physics", "Physics_1");
  const el = await draw(within(p, h(Slides, {})));
  await settle();
  await settle();
  return { p, el };
}

describe("a question", () => {
  it("starts on its confirming button, and on Cancel when the answer destroys something", async () => {
    for (const [danger, focused] of [
      [false, "Add marker"],
      [true, "Cancel"],
    ]) {
      const el = await draw(h(Confirm, { title: "Sure?", confirmLabel: "Add marker", danger, onConfirm: () => {}, onCancel: () => {} }, "text"));
      expect(document.activeElement?.textContent).toBe(focused);
      await act(async () => render(null, el));
    }
  });

  it("the library's delete question starts on Cancel, so Enter keeps the session", async () => {
    const p = fakeProgram({ delete_session: () => null });
    await p.app.start();
    await draw(within(p, h(App, { app: p.app, shell: {} })));
    await settle();
    await act(async () => p.app.actions.askDelete(meta("Physics", "Physics_1")));
    expect(document.querySelector("#confirm-title").textContent).toBe("Delete Lecture of 2025-03-04 09:05?");
    expect(document.activeElement?.textContent).toBe("Cancel");
    expect(document.querySelector(".modal-body").textContent).not.toContain("Physics_1");
  });
});

describe("the session screen", () => {
  it("a session without slides offers a note and a marker; one with a broken deck draws no slide and no drawing tools, and its error goes with it", async () => {
    const { p, el } = await slidesOf({ open_session: ({ sessionId }) => (sessionId === "Physics_1" ? withDeck : meta("Physics", sessionId)) });
    expect(el.querySelector(".slide-error").textContent).toContain("Week 1 cannot be shown: Invalid PDF structure. Its pages");
    expect(el.querySelector(".page").hidden).toBe(true);
    expect(buttons(el)).not.toContain("Highlight");
    expect(el.querySelector(".overlay")).toBeNull();

    await act(async () => p.app.actions.openSession("Physics", "Physics_2"));
    await settle();
    expect(el.querySelector(".slide-error")).toBeNull();
    expect(el.textContent).toContain("No slides in this session.");
    const note = [...el.querySelectorAll("button")].find((b) => b.textContent === "write a note");
    await act(async () => note.click());
    expect(p.app.store.get().session.markerDraft).toMatchObject({ time: 0 });
  });

  it("the player reads only the header of the file, the recorder bar has the marker, the tab names the lecture", async () => {
    const p = fakeProgram({
      audio_info: () => ({ exists: true, duration_ms: 60000, sample_rate: 48000, channels: 1 }),
      open_session: () => meta("物理学", "---_2026-01-05_090500", { name: "熱力学 第二法則 — a very long name of a lecture that goes on and on" }),
    });
    await p.app.start();
    await p.app.actions.openSession("物理学", "---_2026-01-05_090500");
    p.files.set(`${ROOT}/物理学/---_2026-01-05_090500/audio.wav`, { channels: 1, sampleRate: 16000, bitsPerSample: 16, dataOffset: 44, dataBytes: 32000 * 60, durationMs: 60000 });
    const el = await draw(within(p, h(App, { app: p.app, shell: {} })));
    await settle();
    await settle();
    // The player reads the header of the file, nothing more, and is ready to play.
    expect(el.querySelector(".player time").textContent).toBe("0:00 / 1:00");
    expect(el.querySelector(".player button.play").disabled).toBe(false);
    expect(buttons(el)).not.toContain("Load the recording");
    expect(p.reads.filter(([, path]) => path.endsWith("audio.wav"))).toEqual([]);
    expect(buttons(el)).toContain("Marker / note");
    const tab = el.querySelector(".tab.session-tab");
    expect(tab.textContent).toBe("熱力学 第二法則 — a very long name of a lecture that goes on and on");
    expect(el.querySelector(".session-head").textContent).not.toContain("---_2026");
  });
});

describe("the new session form", () => {
  it("creates the lecture in the course chosen in the list after one was typed", async () => {
    const p = fakeProgram({ list_courses: () => ["Chemistry", "Physics"] });
    await p.app.start();
    const el = await draw(within(p, h(App, { app: p.app, shell: {} })));
    await settle();
    const field = el.querySelector("#course-input");
    const typeCourse = async (text) =>
      act(async () => {
        field.value = text;
        field.dispatchEvent(new Event("input", { bubbles: true }));
      });
    const create = () => act(async () => el.querySelector("#create").requestSubmit());
    const pick = (c) => act(async () => el.querySelector(`#courses button[data-course="${c}"]`).click());
    // Typed, then another course chosen; typed, then the course shown chosen again.
    await typeCourse("Biology");
    await pick("Physics");
    await create();
    await settle();
    await typeCourse("Biology");
    await pick("Physics");
    await create();
    await settle();
    // Chosen, then typed: the typed one.
    await pick("Chemistry");
    await typeCourse("Biology");
    await create();
    await settle();
    expect(p.argsOf("create_session").map((a) => a.course)).toEqual(["Physics", "Physics", "Biology"]);
  });
});

describe("adding slides", () => {
  it("says what is done and for how long, and offers no second add meanwhile", async () => {
    let added = null;
    const p = fakeProgram({
      open_session: () => meta("Physics", "Physics_1"),
      add_documents: () => new Promise((resolve) => (added = resolve)),
    });
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    const el = await draw(within(p, h(App, { app: p.app, shell: {} })));
    await settle();
    p.answerDialog(["/home/u/Week 1.pptx"]);
    const adding = p.app.actions.addDocuments();
    await settle();
    const line = () => el.querySelector(".slides .importing")?.textContent;
    expect(line()).toBe("Converting “Week 1.pptx” to PDF with LibreOffice and importing it… 0 s");
    const addButton = [...el.querySelectorAll(".session-actions button")].find((b) => b.textContent === "Add slides…");
    expect(addButton.disabled).toBe(true);
    expect(el.textContent).not.toContain("No slides in this session.");
    // A second add meanwhile does nothing; the time counts up.
    await p.app.actions.addDocuments();
    expect(p.argsOf("add_documents")).toHaveLength(1);
    p.clock.t += 12_000;
    await act(async () => new Promise((r) => setTimeout(r, 1100)));
    expect(line()).toBe("Converting “Week 1.pptx” to PDF with LibreOffice and importing it… 12 s");
    expect(el.querySelector("#status").textContent).toBe("Converting “Week 1.pptx” to PDF with LibreOffice and importing it… 12 s");
    await act(async () => {
      added(meta("Physics", "Physics_1", { documents: [{ id: "doc_0", title: "Week 1", original_filename: "Week 1.pptx", pdf_filename: "Week 1.pdf", kind: "pptx", viewable: true, error: null }] }));
      await adding;
    });
    await settle();
    expect(line()).toBeUndefined();
    expect(addButton.disabled).toBe(false);
    expect(el.querySelector("#status").textContent).toBe("Added 1 document");
  });
});

describe("slides", () => {
  it("opened again, the session's deck can be turned at once", async () => {
    pdf.broken = false;
    try {
      const { p, el } = await slidesOf({ open_session: () => withDeck });
      expect(el.querySelector(".slide-tools").textContent).toContain("Slide 1 of 3");
      await act(async () => p.app.actions.openSession("Physics", "Physics_1"));
      await settle();
      expect(el.querySelector(".slide-tools").textContent).toContain("Slide 1 of 3");
      await act(async () => p.app.actions.stepPage(1));
      expect(p.app.store.get().session.page).toBe(2);
    } finally {
      pdf.broken = true;
    }
  });
});

describe("the transcript", () => {
  it("draws a window of a long transcript around what is played, not every line", async () => {
    const p = fakeProgram();
    await p.app.start();
    await p.app.actions.openSession("Physics", "Physics_1");
    const events = Array.from({ length: 1800 }, (_, i) => ({ t: "transcript", timestamp_ms: i * 2000, end_ms: i * 2000 + 1900, text: `line ${i}`, source: "whisper" }));
    p.app.store.set((s) => ({ session: { ...s.session, events } }));
    const positions = createStore({ ms: 0 });
    const el = await draw(within(p, h(Transcript, { positions })));
    const drawn = () => [...el.querySelectorAll("li[data-index]")].map((li) => Number(li.dataset.index));
    expect(el.querySelector("ol").dataset.lines).toBe("1800");
    expect(drawn().length).toBeLessThan(60);
    expect(drawn()[0]).toBe(0);
    // Played at line 1,200: that line is drawn and marked, the first ones are not.
    await act(async () => positions.set({ ms: 1200 * 2000 + 500 }));
    await settle();
    expect(el.querySelector("li.current")?.dataset.index).toBe("1200");
    expect(drawn()).not.toContain(0);
    expect(drawn().length).toBeLessThan(60);
  });
});

describe("the search screen", () => {
  const status = (part) => ({
    built: true, total_chunks: 3, sessions_indexed: 1, transcript_chunks: 1, slide_chunks: 1, annotation_chunks: 1,
    last_built_at: "2026-12-16 10:00:00", out_of_date: false, ...part,
  });
  async function searchFor(query, overrides) {
    const p = fakeProgram(overrides);
    await p.app.start();
    const el = await draw(within(p, h(Search, {})));
    await settle();
    await act(async () => p.app.actions.setSearch({ query }));
    await act(async () => p.app.actions.runSearch());
    await settle();
    await settle();
    return { p, el };
  }

  it("shows a marker's label and note, and says an index of an earlier version must be rebuilt", async () => {
    const marker = {
      source: "marker", course: "Physics", session_id: "Physics_1", doc_id: null, page: null, timestamp_ms: 61000,
      text: "second law again", score: null, marker: "Exam",
    };
    const { el } = await searchFor("exam", {
      search_index_status: () => status({ out_of_date: true }),
      search_hybrid: () => [marker],
    });
    const hit = el.querySelector(".hits li");
    expect(hit.querySelector(".badge").textContent).toBe("Markers");
    expect(hit.querySelector(".text").textContent).toBe("Exam second law again");
    expect(hit.querySelector("mark").textContent).toBe("Exam");
    expect(el.textContent).toContain("built by an earlier version of Marrowby and must be rebuilt");
    expect(buttons(el)).toContain("Rebuild now");
  });

  it("offers the rebuild when a search finds nothing in an index older than the library", async () => {
    const { el } = await searchFor("entropy", {
      search_index_status: () => status({ out_of_date: true }),
      search_hybrid: () => [],
    });
    expect(el.querySelector(".nothing").textContent).toContain("Nothing found for");
    expect(el.querySelector(".nothing").textContent).toContain("must be rebuilt");
  });
});

describe("the library column", () => {
  it("brings the opened lecture into sight as the list is drawn, and moves no row while the pointer is over the list", async () => {
    const sessions = Array.from({ length: 30 }, (_, i) => meta("Physics", `Physics_${i + 1}`));
    const p = fakeProgram({ list_sessions: ({ course }) => (course === "Physics" ? sessions : []) });
    const scrolled = [];
    const had = Object.getOwnPropertyDescriptor(Element.prototype, "scrollIntoView");
    Element.prototype.scrollIntoView = function () {
      if (this.dataset.sessionId) scrolled.push(this.dataset.sessionId);
    };
    try {
      await p.app.start();
      await draw(within(p, h(App, { app: p.app, shell: {} })));
      await settle();
      await act(async () => p.app.actions.pickCourse("Physics"));
      await settle();
      // Opened: its row is brought into sight in the drawing that shows it open, not after it
      // (no timer or frame has run yet).
      await p.app.actions.openSession("Physics", "Physics_20");
      for (let i = 0; i < 5; i++) await Promise.resolve();
      expect(scrolled).toEqual(["Physics_20"]);
      await settle();
      const details = (ids) => act(async () => p.app.store.set((s) => ({ library: { ...s.library, details: { ...s.library.details, ...Object.fromEntries(ids.map((id) => [id, { durationMs: 5000, transcribed: true }])) } } })));
      // The pointer over the list: rows that take their sizes are not followed.
      const list = document.getElementById("sessions");
      list.querySelector('li[data-session-id="Physics_3"]').dispatchEvent(new Event("pointerover", { bubbles: true }));
      await details(["Physics_1", "Physics_2"]);
      await settle();
      expect(scrolled).toEqual(["Physics_20"]);
      // Once it has left, the open row is kept in sight as they do.
      list.dispatchEvent(new Event("pointerleave"));
      await details(["Physics_4"]);
      await settle();
      expect(scrolled).toEqual(["Physics_20", "Physics_20"]);
    } finally {
      if (had) Object.defineProperty(Element.prototype, "scrollIntoView", had);
      else delete Element.prototype.scrollIntoView;
    }
  });
});
