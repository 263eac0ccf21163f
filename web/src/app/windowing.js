// A long list drawn a window at a time: only the rows in sight (and a few around them) are in the
// document; the rows above and below are stood in for by their height. Rows keep the height they
// were measured at; rows never drawn count with an estimate.

// offsets[i] is the top of row i, offsets[count] the height of the whole list.
export function rowOffsets(count, heights, estimate) {
  const out = new Array(count + 1);
  out[0] = 0;
  for (let i = 0; i < count; i++) out[i + 1] = out[i] + (heights.get(i) || estimate);
  return out;
}

// The first row whose bottom lies below `y`.
function rowAt(offsets, y) {
  let lo = 0;
  let hi = offsets.length - 2;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return Math.max(0, lo);
}

// [first, end) of the rows to draw for a view from `top` of `height` pixels, with `overscan` rows
// more on each side.
export function visibleRows(offsets, top, height, overscan = 8) {
  const count = offsets.length - 1;
  if (count <= 0) return [0, 0];
  const first = rowAt(offsets, Math.max(0, top));
  const last = rowAt(offsets, Math.max(0, top + Math.max(height, 1) - 1));
  return [Math.max(0, first - overscan), Math.min(count, last + 1 + overscan)];
}
