// The names a session's decks are shown by. A deck is named by its title; decks of one title (a
// .pptx, an .odp and a .ppt of one talk) are told apart as their files in the session folder are,
// by the stem of the copy's name ("talk", "talk (1)", "talk (2)"), and, where even those agree, by
// their place among them.

const stemOf = (name) => {
  const s = String(name ?? "");
  const dot = s.lastIndexOf(".");
  return dot > 0 ? s.slice(0, dot) : s;
};

// Map from document id to the label of its tab.
export function deckLabels(documents = []) {
  const docs = documents.filter((d) => d && typeof d.id === "string");
  const count = (labels) => {
    const n = new Map();
    for (const l of labels.values()) n.set(l, (n.get(l) ?? 0) + 1);
    return n;
  };
  const labels = new Map(docs.map((d) => [d.id, String(d.title ?? "")]));
  const byTitle = count(labels);
  for (const d of docs) if (byTitle.get(labels.get(d.id)) > 1 && d.original_filename) labels.set(d.id, stemOf(d.original_filename));
  const left = count(labels);
  const seen = new Map();
  for (const d of docs) {
    const l = labels.get(d.id);
    if (left.get(l) <= 1) continue;
    const k = seen.get(l) ?? 0;
    seen.set(l, k + 1);
    if (k > 0) labels.set(d.id, `${l} (${k})`);
  }
  return labels;
}
