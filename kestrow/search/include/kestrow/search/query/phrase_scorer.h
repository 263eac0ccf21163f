// PhraseScorer: the documents of one segment in which a phrase occurs, exactly or within a slop,
// scored with BM25 taking the number of occurrences as the term frequency.
//
// Every term's positions are shifted so that the terms of one exact occurrence land on the same
// number (the position of the term with the largest offset, plus an extra offset). The documents
// holding every term come from a leapfrog over the terms' postings, rarest first (stable by phrase
// order among equal document frequencies); for each such document `phrase_match` reads the shifted
// positions member by member, in that order, and intersects them.
//
// Slop > 0: with three or more terms the head positions carry the slop they used so far, and a
// middle term matches only where that carried slop plus its own distance stays within the slop.
// Counting (scoring enabled) applies that rule to the last term too, and with two terms counts each
// occurrence as a pair within the slop. Existence (scoring disabled: `count` and unscored
// collection) asks only for one head position within the slop of one of the last term's, whatever
// slop the head carries, and stops at the first. A carried slop is one byte: a slop above 255 is
// carried as its low eight bits.
//
// A term that stands in the phrase several times has one postings list: the leapfrog moves each
// distinct term once, and its positions are read once per document, whatever the phrase's length.
// One thread; the position lists are allocated once and reused per document.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrow/formats/fieldnorm/fieldnorm_reader.h"
#include "kestrow/formats/postings/segment_postings.h"
#include "kestrow/formats/query/bm25.h"
#include "kestrow/search/query/block_bound.h"
#include "kestrow/search/query/scorer.h"
#include "kestrow/search/query/weight.h"

namespace kestrow::search::query {

using formats::query::Bm25Weight;
using formats::query::DocId;

// Keeps in `a`, in place, the values that also occur in `b` (both ascending).
void intersect_positions(std::vector<uint32_t>& a, std::span<const uint32_t> b);
// The number of equal pairs of the two-cursor merge of a and b (both ascending).
uint32_t count_equal_positions(std::span<const uint32_t> a, std::span<const uint32_t> b);

// The carrying intersection of head positions (with their carried slops; a missing slop counts
// as 0) and next positions within `slop`. Returns the number of matched (head, next) pairs. With
// `keep`, the head becomes the positions of both lists that took part in a match (each with the
// smallest slop it was reached with) plus the leftovers within reach of the other list's last
// value; `spare` and `spare_slops` are its scratch lists, exchanged with the head's.
uint32_t intersection_count_with_carrying_slop(std::vector<uint32_t>& head,
                                               std::vector<uint8_t>& head_slops,
                                               std::span<const uint32_t> next, uint32_t slop,
                                               bool keep, std::vector<uint32_t>& spare,
                                               std::vector<uint8_t>& spare_slops);

// The postings of a phrase's terms in one segment: one list per distinct term, and for each
// phrase term, in phrase order, its offset and the index of its term's list.
struct PhrasePostings {
  std::vector<formats::postings::SegmentPostings> distinct;
  std::vector<std::pair<size_t, uint32_t>> terms;
};

class PhraseScorer final : public WithDirectDefaults<PhraseScorer, Scorer> {
 public:
  // `terms`: the phrase terms' postings opened with positions, at least two terms. `offset` is
  // added to every aligned position (0 for phrases, 1 for the exact part of a phrase prefix).
  PhraseScorer(PhrasePostings terms, std::optional<Bm25Weight> weight,
               formats::fieldnorm::FieldNormReader fieldnorm_reader, uint32_t slop, size_t offset);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return lead().doc(); }
  // The document frequency of the rarest term.
  uint32_t size_hint() const override { return lead().size_hint(); }
  // BM25 of the occurrence count with a weight, else 1.0.
  float score() override;

  // The pruning walk of top-N collection from the current document on: offers each document whose
  // score is strictly greater than the threshold, in order, and takes the callback's result as the
  // new threshold, as for_each_pruned_doc does. A document whose score could not beat the
  // threshold even if every occurrence of a term were part of the phrase is passed over without
  // reading positions; with an exact phrase or two terms, so is every block of the rarest term
  // whose bound (`bound`, made for its postings and this scorer's weight) cannot beat it.
  void for_each_pruned(float threshold, const BlockBound& bound, PruningCallback callback);

  // Whether the rarest term's postings decode frequencies (its skip entries then carry bounds).
  bool lead_reads_term_freqs() const {
    return lead().block_cursor().freq_reading_option() ==
           formats::postings::FreqReadingOption::ReadFreq;
  }

  // Whether the phrase occurs in the current candidate document (sets match_count when scoring).
  bool phrase_match();
  uint32_t match_count() const { return match_count_; }
  // After phrase_match on an exact phrase: the positions of the members read last.
  std::vector<uint32_t>& head_positions() { return head_; }
  std::vector<uint32_t>& next_positions() { return next_; }

 private:
  // A phrase term in member order: its term's list and the shift added to its positions.
  struct Member {
    uint32_t postings;
    uint32_t shift;
  };

  // The rarest term's list, which leads the leapfrog (member 0's).
  formats::postings::SegmentPostings& lead() { return postings_[members_[0].postings]; }
  const formats::postings::SegmentPostings& lead() const { return postings_[members_[0].postings]; }
  // The first document >= candidate (a document of the lead) that every term holds.
  DocId align(DocId candidate);
  // Replaces out by member k's shifted positions in the current document.
  void read_member(size_t k, std::vector<uint32_t>& out);
  // Existence without scoring: a head position and a position of the last member read that are
  // equal (slop 0) or at most the slop apart.
  bool any_pair_within_slop() const;

  // One list per distinct term, rarest first (stable: first appearance in the phrase among equals).
  std::vector<formats::postings::SegmentPostings> postings_;
  // The phrase terms sorted by their list's size hint, stable (the phrase order among equals).
  std::vector<Member> members_;
  // Per list of a term standing in several members: its positions in the current document,
  // unshifted, read once (`read_for_` is the document they were read for).
  std::vector<std::vector<uint32_t>> shared_positions_;
  std::vector<DocId> read_for_;
  std::vector<bool> shared_;
  std::vector<uint32_t> head_, next_, spare_;
  std::vector<uint8_t> head_slops_, spare_slops_;
  std::optional<Bm25Weight> weight_;
  formats::fieldnorm::FieldNormReader fieldnorm_reader_;
  uint32_t match_count_ = 0;
  uint32_t slop_;
};

}  // namespace kestrow::search::query
