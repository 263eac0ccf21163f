#include "kestrow/search/query/block_wand.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace kestrow::search::query {

using formats::query::DocId;
using formats::query::TERMINATED;

void block_wand_single_scorer(TermScorer& scorer, float threshold, PruningCallback callback) {
  DocId doc = scorer.doc();
  for (;;) {
    while (scorer.block_max_score() < threshold) {
      const DocId last = scorer.last_doc_in_block();
      if (last == TERMINATED) return;
      doc = last + 1;
      scorer.shallow_seek(doc);
    }
    doc = scorer.seek(doc);
    if (doc == TERMINATED) return;
    for (;;) {
      const float score = scorer.score();
      if (score > threshold) threshold = callback(doc, score);
      if (doc == scorer.last_doc_in_block()) break;
      doc = scorer.advance();
      if (doc == TERMINATED) return;
    }
    doc = doc + 1;
    scorer.shallow_seek(doc);
  }
}

namespace {

// A term scorer of the disjunction with its whole-list bound, read once. The scorers stay where
// they are; the list orders these small entries.
struct ScorerWithMaxScore {
  TermScorer* scorer;
  float max_score;

  DocId doc() const { return scorer->doc(); }
};

using Entries = std::vector<ScorerWithMaxScore>;

// Stable insertion sort by current document (the list is short and mostly sorted).
void sort_by_doc(Entries& entries) {
  for (size_t i = 1; i < entries.size(); ++i) {
    const ScorerWithMaxScore entry = entries[i];
    const DocId d = entry.doc();
    size_t j = i;
    for (; j > 0 && entries[j - 1].doc() > d; --j) entries[j] = entries[j - 1];
    entries[j] = entry;
  }
}

// Moves entries[i] towards the end past every right neighbour standing on a lower document.
void restore_order_from(Entries& entries, size_t i) {
  const DocId d = entries[i].doc();
  for (; i + 1 < entries.size() && entries[i + 1].doc() < d; ++i) {
    std::swap(entries[i], entries[i + 1]);
  }
}

// Drops entries[i] by moving the last entry into its place.
void swap_remove(Entries& entries, size_t i) {
  entries[i] = entries.back();
  entries.pop_back();
}

// Moves the entry of the pivot range with the largest whole-list bound (the last one among
// equals) past the smallest block end of the range, or to the first document of a later entry
// when that comes sooner.
void move_one_scorer(Entries& entries, size_t pivot_len) {
  size_t candidate = pivot_len - 1;
  float best = entries[candidate].max_score;
  DocId target = entries[candidate].scorer->last_doc_in_block();
  for (size_t i = pivot_len - 1; i-- > 0;) {
    target = std::min(target, entries[i].scorer->last_doc_in_block());
    if (entries[i].max_score > best) {
      best = entries[i].max_score;
      candidate = i;
    }
  }
  if (target != TERMINATED) target = target + 1;
  for (size_t i = pivot_len; i < entries.size(); ++i) target = std::min(target, entries[i].doc());
  entries[candidate].scorer->seek(target);
  restore_order_from(entries, candidate);
}

// The pivot entry stands alone on the pivot document, and the entries before it stand behind it
// in blocks whose bounds, with the pivot's own bound, can beat the threshold. Its documents up to
// the first end of those blocks (and before the next entry's document) hold no other term of the
// pivot range but where those entries may have them, so each one's score plus the bounds of those
// blocks bounds the document's score; the documents where that cannot beat the threshold are
// passed over inside the pivot's decoded block, without seeking the entries behind.
//
// Returns the first document where it can (the new pivot document, the others left as they are),
// or nothing when the pivot entry left that range, with the order of the entries restored.
std::optional<DocId> pass_over_lone_pivot(Entries& entries, size_t pivot, float threshold) {
  TermScorer& lead = *entries[pivot].scorer;
  if (!lead.postings().block_cursor().is_loaded()) return lead.doc();
  // Summed in the order in which the document's score would be: the bound rounds to no less.
  // An entry without the document adds nothing, hence no bound below 0.
  float behind = -0.0f;
  DocId last = pivot + 1 < entries.size() ? entries[pivot + 1].doc() - 1 : TERMINATED;
  for (size_t i = 0; i < pivot; ++i) {
    behind = behind + std::max(entries[i].scorer->block_max_score(), 0.0f);
    last = std::min(last, entries[i].scorer->last_doc_in_block());
  }
  const bool kept = lead.postings().advance_in_block_until([&](DocId doc, uint32_t term_freq) {
    return doc > last || behind + lead.score_of(doc, term_freq) > threshold;
  });
  const DocId doc = lead.doc();
  if (kept && doc <= last) return doc;
  if (doc == TERMINATED) {
    swap_remove(entries, pivot);
    sort_by_doc(entries);
  } else {
    restore_order_from(entries, pivot);
  }
  return std::nullopt;
}

}  // namespace

void block_wand(std::span<TermScorer> scorers, float threshold, PruningCallback callback) {
  Entries entries;
  entries.reserve(scorers.size());
  for (TermScorer& scorer : scorers) entries.push_back({&scorer, scorer.max_score()});
  sort_by_doc(entries);
  while (!entries.empty()) {
    // The pivot: the first entry at which the bounds so far can beat the threshold.
    float max_sum = 0.0f;
    size_t pivot = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
      max_sum = max_sum + entries[i].max_score;
      if (max_sum > threshold) {
        pivot = i;
        break;
      }
    }
    if (pivot == entries.size()) return;
    DocId pivot_doc = entries[pivot].doc();
    if (pivot_doc == TERMINATED) return;
    size_t pivot_len = pivot + 1;
    while (pivot_len < entries.size() && entries[pivot_len].doc() == pivot_doc) ++pivot_len;

    // The bound of the blocks holding the pivot document.
    float block_max_sum = -0.0f;
    for (size_t i = 0; i < pivot_len; ++i) {
      entries[i].scorer->shallow_seek(pivot_doc);
      block_max_sum = block_max_sum + entries[i].scorer->block_max_score();
    }
    if (block_max_sum <= threshold) {
      move_one_scorer(entries, pivot_len);
      continue;
    }
    if (pivot > 0 && pivot_len == pivot + 1) {
      const std::optional<DocId> next = pass_over_lone_pivot(entries, pivot, threshold);
      if (!next) continue;
      pivot_doc = *next;
    }

    // Bring the entries before the pivot onto the pivot document.
    bool aligned = true;
    for (size_t i = pivot; i-- > 0;) {
      const DocId d = entries[i].scorer->seek(pivot_doc);
      if (d > pivot_doc) {
        if (d == TERMINATED) swap_remove(entries, i);
        restore_order_from(entries, i);
        aligned = false;
        break;
      }
    }
    if (!aligned) continue;

    float score = -0.0f;
    for (size_t i = 0; i < pivot_len; ++i) score = score + entries[i].scorer->score();
    if (score > threshold) threshold = callback(pivot_doc, score);

    for (size_t i = 0; i < pivot_len; ++i) entries[i].scorer->advance();
    for (size_t i = 0; i < entries.size();) {
      if (entries[i].doc() == TERMINATED) {
        swap_remove(entries, i);
      } else {
        ++i;
      }
    }
    sort_by_doc(entries);
  }
}

}  // namespace kestrow::search::query
