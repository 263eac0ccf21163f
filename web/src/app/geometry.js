// Rectangles on a slide, in fractions of the page (0..1 from the top left), and the words in them.

const clamp = (v) => Math.min(1, Math.max(0, v));

// The rectangle between two points of a drag, whichever way it went, held within the page.
export function rectBetween(a, b) {
  const x1 = clamp(Math.min(a.x, b.x));
  const y1 = clamp(Math.min(a.y, b.y));
  const x2 = clamp(Math.max(a.x, b.x));
  const y2 = clamp(Math.max(a.y, b.y));
  return { x: x1, y: y1, w: x2 - x1, h: y2 - y1 };
}

// Too small to be meant as a highlight (a click rather than a drag).
export const isTiny = (r) => r.w < 0.01 || r.h < 0.008;

// The words of the text runs (each with its box) whose middle lies inside the rectangle, in
// reading order: top to bottom, then left to right. A run's characters are taken as spread evenly
// over its width, so part of a line can be highlighted.
export function wordsInRect(items, rect) {
  const words = [];
  for (const it of items) {
    if (!(it.w > 0 && it.h > 0)) continue;
    const cy = it.y + it.h / 2;
    if (cy < rect.y || cy > rect.y + rect.h) continue;
    const chars = [...it.text];
    const per = it.w / Math.max(1, chars.length);
    let i = 0;
    for (const part of it.text.split(/(\s+)/)) {
      const n = [...part].length;
      const cx = it.x + (i + n / 2) * per;
      if (part.trim() && cx >= rect.x && cx <= rect.x + rect.w) words.push({ text: part, x: cx, y: it.y, h: it.h });
      i += n;
    }
  }
  words.sort((a, b) => (Math.abs(a.y - b.y) > Math.min(a.h, b.h) / 2 ? a.y - b.y : a.x - b.x));
  return words.map((w) => w.text).join(" ");
}

// The page's text as a whole, to tell whether it has a text layer.
export const pageText = (items) =>
  items
    .map((it) => it.text)
    .join(" ")
    .trim();
