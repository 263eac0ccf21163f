// Reading the text of every slide deck of the library: after the core has read the text layer of
// every PDF that had no slide-text file, each page that still has no text (a scan, a photographed
// handout) is read by OCR here, as a page shown on screen is, and its text stored beside the PDF
// through the core. A deck is done only when every one of its pages has its text: a page read by
// OCR counts even when it holds no words, a page that could not be read leaves its deck undone.

import { joinPath, sessionDir } from "./files.js";

// The pages of a slide-text file that hold an entry (OCR stores a page without words as "").
function pagesWithText(sidecar) {
  const have = new Set();
  for (const p of Array.isArray(sidecar?.pages) ? sidecar.pages : []) if (Number.isInteger(p?.index)) have.add(p.index);
  return have;
}

// Whether pdf.js finds words on the page: a text layer that the core's reader left out is no
// scan, and is not read again by OCR.
async function hasTextLayer(pdf, n) {
  const page = await pdf.getPage(n);
  const content = await page.getTextContent();
  return content.items.some((it) => typeof it.str === "string" && it.str.trim());
}

// `io`: listCourses(), listSessions(course), root, files (jsonOrNull, bytes), openPdf(bytes),
// readPage(pdf, n, onPageProgress) → text, persist({course, sessionId, documentId, page, text}),
// onLook({deck, at, decks}) as it looks a deck over, and onProgress({deck, page, pages, done,
// total}) while it reads one. Resolves with what it did:
// decks done before (already), decks whose pages it read (read, with the pages), decks left undone
// (failures, one line each: "<course> / <deck>: page 3: <why>").
export async function readEveryDeck(io) {
  const out = { decks: 0, already: 0, read: 0, pages: 0, failures: [] };
  const decks = [];
  for (const course of await io.listCourses()) {
    let sessions;
    try {
      sessions = await io.listSessions(course);
    } catch (e) {
      out.failures.push(`${course}: ${message(e)}`);
      continue;
    }
    for (const meta of sessions) {
      const sessionId = meta?.session_id;
      if (typeof sessionId !== "string") continue;
      for (const doc of Array.isArray(meta.documents) ? meta.documents : []) {
        if (!doc?.viewable || typeof doc.pdf_filename !== "string" || !doc.pdf_filename || typeof doc.id !== "string") continue;
        decks.push({ course, sessionId, doc, dir: sessionDir(io.root, course, sessionId) });
      }
    }
  }
  out.decks = decks.length;
  for (const [at, { course, sessionId, doc, dir }] of decks.entries()) {
    const name = `${course} / ${doc.title || doc.pdf_filename}`;
    io.onLook?.({ deck: name, at: at + 1, decks: decks.length });
    let pdf = null;
    try {
      const have = pagesWithText(await io.files.jsonOrNull(joinPath(dir, `${doc.pdf_filename}.text.json`)));
      pdf = await io.openPdf(await io.files.bytes(joinPath(dir, doc.pdf_filename)));
      const missing = [];
      for (let n = 1; n <= pdf.numPages; n++) if (!have.has(n) && !(await hasTextLayer(pdf, n))) missing.push(n);
      if (missing.length === 0) {
        out.already++;
        continue;
      }
      let failed = null;
      let read = 0;
      for (const [k, n] of missing.entries()) {
        const told = (share) => io.onProgress?.({ deck: name, page: n, pages: missing.length, done: k + share, total: missing.length });
        told(0);
        try {
          const text = await io.readPage(pdf, n, (share) => told(Math.max(0, Math.min(1, share))));
          await io.persist({ course, sessionId, documentId: doc.id, page: n, text });
          read++;
        } catch (e) {
          failed ??= `${name}: page ${n}: ${message(e)}`;
        }
      }
      out.pages += read;
      if (failed) out.failures.push(failed);
      else out.read++;
    } catch (e) {
      out.failures.push(`${name}: ${message(e)}`);
    } finally {
      pdf?.loadingTask?.destroy?.();
    }
  }
  return out;
}

const message = (e) => (e instanceof Error ? e.message : String(e ?? "unknown error"));

// The status line's account of a whole reading: how many decks now have the text of every page,
// how (the core's text layers, the pages read here by OCR), and what could not be read.
export function deckTextSummary(core, ocr) {
  const n = (k, one, many = `${one}s`) => `${k} ${k === 1 ? one : many}`;
  const whole = ocr.decks - ocr.failures.length;
  const how = [];
  if (core?.sidecars_created) how.push(`${core.sidecars_created} read from their text layer`);
  if (ocr.pages) how.push(`${n(ocr.pages, "page")} of ${n(ocr.read, "deck")} read by OCR`);
  let text = `${whole} of ${n(ocr.decks, "deck has", "decks have")} the text of every page`;
  if (how.length) text += ` (${how.join(", ")})`;
  if (ocr.failures.length) text += `; ${ocr.failures.length} could not be read whole`;
  if (core?.failures?.length) text += `; the text layer of ${n(core.failures.length, "document")} could not be read`;
  return text;
}

export const deckTextSaid = (core, ocr) => `Slide text: ${deckTextSummary(core, ocr)}`;
