// The slide viewer: the session's PDFs page by page, with highlights and notes drawn on the page.
// Pages without a text layer are read by OCR once, and their text is saved beside the PDF.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { deckLabels } from "../decks.js";
import { foldAnnotations } from "../events.js";
import { errorText, inWords, joinSentences } from "../format.js";
import { isTiny, pageText, rectBetween, wordsInRect } from "../geometry.js";
import { useActions, useApp, useElapsed, focusOnMount } from "./hooks.js";
import { openPdf, renderForReading, renderPage, stopDrawing } from "../pdfviewer.js";

export const COLORS = [
  { id: "#ffd84d", label: "Yellow" },
  { id: "#7ee787", label: "Green" },
  { id: "#ff7eb6", label: "Pink" },
  { id: "#79c0ff", label: "Blue" },
];

// Documents being added: what is done to them, and for how long it has run.
function Importing({ work }) {
  const elapsed = useElapsed(work.since);
  return (
    <p class="muted importing" role="status">
      {work.text}… {elapsed}
    </p>
  );
}

function DocumentTabs() {
  const actions = useActions();
  const { meta, documentId, importing } = useApp((s) => s.session);
  const docs = meta.documents || [];
  const labels = deckLabels(docs);
  if (docs.length === 0)
    return importing ? (
      <Importing work={importing} />
    ) : (
      <p class="muted no-slides">
        No slides in this session.{" "}
        <button type="button" class="link" onClick={() => actions.addDocuments()}>
          Add slides…
        </button>{" "}
        Notes go on the time line as markers: press M, or{" "}
        <button type="button" class="link" onClick={() => actions.beginMarker()}>
          write a note
        </button>
        .
      </p>
    );
  return (
    <>
      {importing ? <Importing work={importing} /> : null}
      <div class="doc-tabs" role="tablist" aria-label="Documents">
        {docs.map((d) =>
          d.viewable ? (
            <button
              key={d.id}
              type="button"
              role="tab"
              aria-selected={d.id === documentId}
              class={d.id === documentId ? "tab active" : "tab"}
              onClick={() => actions.showPage(d.id, 1)}
              title={d.error ? `${d.original_filename}: ${d.error}` : d.original_filename}
            >
              {labels.get(d.id)}
            </button>
          ) : (
            <span key={d.id} class="doc-broken" title={d.original_filename}>
              {d.title}: {d.error || "cannot be shown"}
            </span>
          ),
        )}
      </div>
    </>
  );
}

// Reads the page's text by OCR when it has no text layer and no saved text yet: from a rendering
// of its own made for reading (READING_DPI), not from the slide as the window's size draws it.
// `reading` holds the pages being read, so that a page drawn again meanwhile is not read twice.
async function readPageText(actions, doc, pdf, page, reading, setOcr) {
  const pages = await actions.loadSidecar(doc);
  if (pages.some((p) => p.index === page) || reading.has(page)) return;
  reading.add(page);
  setOcr({ page, state: "running", progress: 0 });
  let canvas = null;
  try {
    const { recognize } = await import("../ocr.js");
    canvas = await renderForReading(pdf, page);
    const { text } = await recognize(canvas, (m) => {
      if (m.status === "recognizing text") setOcr({ page, state: "running", progress: m.progress });
    });
    await actions.saveSlideText(doc.id, page, text);
    setOcr({ page, state: "done", text });
  } catch (e) {
    setOcr({ page, state: "failed", message: errorText(e) });
  } finally {
    reading.delete(page);
    if (canvas) canvas.width = canvas.height = 0;
  }
}

function AnnotationEditor({ annotation, onClose }) {
  const actions = useActions();
  const [content, setContent] = useState(annotation.content);
  const save = async () => {
    if (content !== annotation.content) await actions.updateAnnotation(annotation.id, { content });
    onClose();
  };
  return (
    <div class="anno-editor" role="dialog" aria-label={annotation.kind === "highlight" ? "Highlight" : "Note"}>
      <label>
        {annotation.kind === "highlight" ? "Highlighted words" : "Note"}
        <textarea
          rows={3}
          value={content}
          ref={focusOnMount}
          onInput={(e) => setContent(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              save();
            }
          }}
        />
      </label>
      <div class="colors">
        {COLORS.map((c) => (
          <button
            key={c.id}
            type="button"
            class="swatch"
            style={{ background: c.id }}
            aria-label={c.label}
            aria-pressed={annotation.color === c.id}
            onClick={() => actions.updateAnnotation(annotation.id, { color: c.id })}
          />
        ))}
      </div>
      <div class="modal-actions">
        <button type="button" class="primary" onClick={save}>
          Save
        </button>
        <button
          type="button"
          class="danger"
          onClick={async () => {
            await actions.deleteAnnotation(annotation.id);
            onClose();
          }}
        >
          Delete
        </button>
        <button type="button" onClick={onClose}>
          Close
        </button>
      </div>
    </div>
  );
}

// The drawing tool's bar, above the slide (never on it: it would cover the slide's title). Its
// place is kept while no tool is on, and its size is the same for either tool (both hints are laid
// out in one place, the other one unseen), so that the slide stays where it is when a tool is
// switched on, off or over, however narrow the column.
const HINTS = [
  ["highlight", "Drag over the slide to highlight"],
  ["note", "Click where the note goes"],
];
function ModeBar({ mode, color, setColor }) {
  const actions = useActions();
  const shown = mode === "highlight" ? "highlight" : "note";
  return (
    <div class="mode-bar" hidden={!mode} aria-hidden={mode ? undefined : "true"}>
      <span class="mode-hints">
        {HINTS.map(([m, text]) => (
          <span key={m} class={m === shown ? "hint" : "hint unseen"} aria-hidden={m === shown ? undefined : "true"}>
            {text}
          </span>
        ))}
      </span>
      {COLORS.map((c) => (
        <button key={c.id} type="button" class="swatch" style={{ background: c.id }} aria-label={c.label} aria-pressed={color === c.id} onClick={() => setColor(c.id)} />
      ))}
      <button type="button" class="link" onClick={() => actions.setMode(null)}>
        Done (Esc)
      </button>
    </div>
  );
}

function Overlay({ items, annotations, color }) {
  const actions = useActions();
  const mode = useApp((s) => s.session.mode);
  const [drag, setDrag] = useState(null);
  const [noteAt, setNoteAt] = useState(null);
  const [note, setNote] = useState("");
  const [selected, setSelected] = useState(null);
  const ref = useRef(null);
  const point = (e) => {
    const r = ref.current.getBoundingClientRect();
    return { x: (e.clientX - r.left) / r.width, y: (e.clientY - r.top) / r.height };
  };
  const selectedAnno = annotations.find((a) => a.id === selected);
  return (
    <div
      ref={ref}
      class={mode ? `overlay drawing mode-${mode}` : "overlay"}
      onPointerDown={(e) => {
        // The press must not move the focus: the note's field takes it, and the page's keys stay off.
        if (mode) e.preventDefault();
        if (mode === "highlight") {
          e.currentTarget.setPointerCapture(e.pointerId);
          const p = point(e);
          setDrag({ from: p, to: p });
        } else if (mode === "note") {
          setNoteAt(point(e));
          setNote("");
        }
      }}
      onPointerMove={(e) => drag && setDrag({ ...drag, to: point(e) })}
      onPointerUp={async () => {
        if (!drag) return;
        const rect = rectBetween(drag.from, drag.to);
        setDrag(null);
        if (isTiny(rect)) return;
        const content = wordsInRect(items, rect);
        const id = await actions.addAnnotation("highlight", { ...rect, content }, color);
        if (id && !content) setSelected(id);
      }}
    >
      {annotations.map((a) =>
        a.kind === "highlight" ? (
          <button
            key={a.id}
            type="button"
            class="highlight"
            title={a.content || "Highlight"}
            style={{
              left: `${(a.geometry.x ?? 0) * 100}%`,
              top: `${(a.geometry.y ?? 0) * 100}%`,
              width: `${(a.geometry.w ?? 0) * 100}%`,
              height: `${(a.geometry.h ?? 0) * 100}%`,
              background: a.color || COLORS[0].id,
            }}
            onPointerDown={(e) => e.stopPropagation()}
            onClick={() => setSelected(a.id)}
          />
        ) : (
          <button
            key={a.id}
            type="button"
            class="note-pin"
            title={a.content}
            style={{ left: `${(a.geometry.x ?? 0) * 100}%`, top: `${(a.geometry.y ?? 0) * 100}%`, borderColor: a.color || COLORS[0].id }}
            onPointerDown={(e) => e.stopPropagation()}
            onClick={() => setSelected(a.id)}
          >
            <span>{a.content}</span>
          </button>
        ),
      )}
      {drag ? (
        <div
          class="highlight drawing"
          style={(() => {
            const r = rectBetween(drag.from, drag.to);
            return { left: `${r.x * 100}%`, top: `${r.y * 100}%`, width: `${r.w * 100}%`, height: `${r.h * 100}%`, background: color };
          })()}
        />
      ) : null}
      {noteAt ? (
        <form
          class="note-draft"
          style={{ left: `${noteAt.x * 100}%`, top: `${noteAt.y * 100}%` }}
          onPointerDown={(e) => e.stopPropagation()}
          onSubmit={async (e) => {
            e.preventDefault();
            if (!note.trim()) return setNoteAt(null);
            if (await actions.addAnnotation("text", { x: noteAt.x, y: noteAt.y, content: note }, color)) setNoteAt(null);
          }}
        >
          <textarea
            rows={3}
            ref={focusOnMount}
            aria-label="Note"
            value={note}
            onInput={(e) => setNote(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey) {
                e.preventDefault();
                e.currentTarget.form.requestSubmit();
              } else if (e.key === "Escape") setNoteAt(null);
            }}
          />
          <button type="submit">Add note</button>
        </form>
      ) : null}
      {selectedAnno ? (
        <div onPointerDown={(e) => e.stopPropagation()}>
          <AnnotationEditor key={selectedAnno.id} annotation={selectedAnno} onClose={() => setSelected(null)} />
        </div>
      ) : null}
    </div>
  );
}

export function Slides() {
  const actions = useActions();
  const session = useApp((s) => s.session);
  const { documentId, page, events, meta, dir, mode } = session;
  const doc = (meta.documents || []).find((d) => d.id === documentId && d.viewable) || null;
  const canvas = useRef(null);
  const frame = useRef(null);
  const pdfs = useRef(new Map());
  // The pages being read by OCR, by document.
  const reading = useRef(new Map());
  // What the viewer did with which document and page: a state of another session's, document's or
  // page's is never shown for this one. A page turned to is loading from the drawing that shows its
  // number, before the drawing starts: the canvas and its words still hold the page before.
  const shownKey = doc ? `${dir}/${doc.id}` : null;
  const [loaded, setLoaded] = useState({ key: null, page: 0, loading: false, error: "" });
  const state = loaded.key === shownKey && (loaded.page === page || loaded.error) ? loaded : { key: shownKey, page, loading: !!doc, error: "" };
  const setState = (part) => setLoaded({ key: shownKey, page, ...part });
  const [items, setItems] = useState([]);
  const [width, setWidth] = useState(800);
  const [ocr, setOcr] = useState(null);
  const [color, setColor] = useState(COLORS[0].id);
  const annotations = useMemo(() => foldAnnotations(events).filter((a) => a.documentId === documentId && a.page === page), [events, documentId, page]);

  useEffect(() => {
    if (!frame.current) return;
    const ro = new ResizeObserver(([entry]) => setWidth(Math.max(200, Math.floor(entry.contentRect.width))));
    ro.observe(frame.current);
    return () => ro.disconnect();
  }, []);

  useEffect(() => {
    const drawn = canvas.current;
    if (!doc || !drawn) return;
    let cancelled = false;
    (async () => {
      setState({ loading: true, error: "" });
      try {
        const key = `${dir}/${doc.pdf_filename}`;
        let pdf = pdfs.current.get(key);
        if (!pdf) {
          pdf = actions.pdfBytes(doc).then(openPdf);
          pdfs.current.set(key, pdf);
        }
        const opened = await pdf.catch((e) => {
          pdfs.current.delete(key);
          throw e;
        });
        if (cancelled) return;
        actions.setPageCount(doc.id, opened.numPages);
        const n = Math.min(Math.max(1, page), opened.numPages);
        const rendered = await renderPage(opened, n, drawn, width);
        // Overtaken by a later page (or size): that one draws the canvas.
        if (cancelled || !rendered) return;
        setItems(rendered.items);
        setState({ loading: false, error: "" });
        if (!pageText(rendered.items)) {
          const key = `${dir}/${doc.id}`;
          if (!reading.current.has(key)) reading.current.set(key, new Set());
          // Told for this document's page whatever is drawn meanwhile (the shown state names both).
          readPageText(actions, doc, opened, n, reading.current.get(key), (o) => setOcr({ ...o, key }));
        } else setOcr(null);
      } catch (e) {
        // A render stopped on purpose is no fault of the document.
        if (!cancelled && e?.name !== "RenderingCancelledException") setState({ loading: false, error: inWords(errorText(e)) });
      }
    })();
    return () => {
      cancelled = true;
      stopDrawing(drawn);
    };
  }, [doc?.id, dir, page, width]);

  // The same session opened again starts without its page counts: they come from the document
  // already open, so that the slides can be turned at once.
  const countKnown = doc ? session.pageCounts[doc.id] != null : true;
  useEffect(() => {
    if (countKnown || !doc) return;
    const opened = pdfs.current.get(`${dir}/${doc.pdf_filename}`);
    if (opened) opened.then((d) => actions.setPageCount(doc.id, d.numPages), () => {});
  }, [doc?.id, dir, countKnown]);

  // Another session: the documents of the last one are let go.
  useEffect(
    () => () => {
      for (const p of pdfs.current.values()) p.then((d) => d.loadingTask.destroy(), () => {});
      pdfs.current.clear();
    },
    [dir],
  );

  const count = doc ? session.pageCounts[doc.id] : null;
  const broken = !!state.error;
  return (
    <section class="slides" aria-label="Slides">
      <DocumentTabs />
      {doc && !broken ? (
        <div class="slide-tools">
          <button type="button" onClick={() => actions.stepPage(-1)} disabled={page <= 1} aria-label="Previous slide">
            ‹
          </button>
          <span>
            Slide {page}
            {count ? ` of ${count}` : ""}
          </span>
          <button type="button" onClick={() => actions.stepPage(1)} disabled={count != null && page >= count} aria-label="Next slide">
            ›
          </button>
          <button type="button" class={mode === "highlight" ? "active" : ""} aria-pressed={mode === "highlight"} onClick={() => actions.setMode("highlight")} title="Highlight (H)">
            Highlight
          </button>
          <button type="button" class={mode === "note" ? "active" : ""} aria-pressed={mode === "note"} onClick={() => actions.setMode("note")} title="Note (N)">
            Note
          </button>
          <button type="button" onClick={() => actions.beginMarker()} title="Marker (M)">
            Marker
          </button>
          {ocr && ocr.page === page && ocr.key === shownKey ? (
            <span class={ocr.state === "failed" ? "error" : "muted"}>
              {ocr.state === "running"
                ? `Reading the slide's text… ${Math.round((ocr.progress || 0) * 100)} %`
                : ocr.state === "failed"
                  ? `The slide's text could not be read: ${ocr.message}`
                  : "Slide text read and saved"}
            </span>
          ) : null}
        </div>
      ) : null}
      {doc && !broken ? <ModeBar mode={mode} color={color} setColor={setColor} /> : null}
      <div class="slide-frame" ref={frame}>
        {doc ? (
          <div class="page" hidden={broken}>
            <canvas ref={canvas} aria-label={`Slide ${page} of ${doc.title}`} />
            {!state.loading && !broken ? <Overlay items={items} annotations={annotations} color={color} /> : null}
          </div>
        ) : null}
        {state.loading ? <p class="muted">Loading the slide…</p> : null}
        {broken ? (
          <p class="error slide-error">
            {joinSentences(`${doc.title} cannot be shown: ${state.error}`, "Its pages cannot be highlighted or annotated; markers (M) still go on the time line.")}
          </p>
        ) : null}
      </div>
    </section>
  );
}
