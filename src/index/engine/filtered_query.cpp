/*
 * Narrows a query to the documents that hold at least one term of every group, leaving the inner
 * query's scores unchanged. FilteredQuery::weight wraps the inner weight; for a segment, that
 * wrapper opens a FilterCursor over the groups' postings and collects hits in one of two ways.
 * Either a FilteredScorer steps the filter and the inner scorer together, or the inner weight does
 * its own pruned walk and the filter is asked about each document it offers. A cursor can't go
 * back, so documents must reach it in increasing order.
 */
#include "index/engine/filtered_query.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "kestrow/formats/postings/segment_postings.h"
#include "kestrow/search/query/scorer.h"
#include "kestrow/search/query/weight.h"
#include "kestrow/segment/index/segment_reader.h"

namespace marrowby_lib::index {

namespace {

using kestrow::Result;
using kestrow::formats::postings::SegmentPostings;
using kestrow::formats::query::DocId;
using kestrow::formats::query::Explanation;
using kestrow::formats::query::TERMINATED;
using kestrow::search::query::BoxedScorer;
using kestrow::search::query::BoxedWeight;
using kestrow::search::query::PruningCallback;
using kestrow::segment::index::SegmentReader;

// The filter leads where its documents are fewer than this share of the segment's.
constexpr uint32_t kFilterLeadsBelowOneIn = 8;

// The documents of one segment that hold a term of every group, in increasing order. It moves
// forward only; a target at or below the current document leaves it where it is.
class FilterCursor {
 public:
  static Result<FilterCursor> open(const SegmentReader& reader, const TermGroups& groups) {
    FilterCursor cursor;
    for (const auto& terms : groups) {
      std::vector<SegmentPostings>& group = cursor.groups_.emplace_back();
      for (const kestrow::documents::schema::Term& term : terms) {
        auto inverted = reader.inverted_index(term.field());
        if (!inverted) return std::unexpected(std::move(inverted.error()));
        auto info = (*inverted)->get_term_info(term);
        if (!info) return std::unexpected(std::move(info.error()));
        // A term that the segment lacks adds no postings. A group left with none stays in groups_
        // as an empty list, for which next_in_group gives TERMINATED, so the segment has no match;
        // dropping the group would widen the filter instead.
        if (!*info) continue;
        // Basic is enough, as the filter uses document ids but no frequencies or positions.
        auto postings = (*inverted)->read_postings_from_terminfo(
            **info, kestrow::documents::schema::IndexRecordOption::Basic);
        if (!postings) return std::unexpected(std::move(postings.error()));
        group.push_back(std::move(*postings));
      }
    }
    // seek(0) would do nothing here, because doc_ is already 0.
    cursor.doc_ = cursor.leapfrog(0);
    return cursor;
  }

  DocId doc() const { return doc_; }
  DocId seek(DocId target) {
    if (target > doc_) doc_ = leapfrog(target);
    return doc_;
  }
  // Moves the cursor: a document below the current one gets false even if the filter holds it.
  bool contains(DocId doc) { return seek(doc) == doc; }
  // At most this many documents: the smallest group's document count.
  uint32_t size_hint() const {
    uint32_t hint = std::numeric_limits<uint32_t>::max();
    for (const auto& group : groups_) {
      uint32_t sum = 0;
      // A document with two of the group's terms counts under both, so the sum may be too high but
      // still works as an upper bound.
      for (const SegmentPostings& p : group) sum += p.size_hint();
      hint = std::min(hint, sum);
    }
    return groups_.empty() ? 0 : hint;
  }

 private:
  FilterCursor() = default;

  // The group's first document at or after target.
  static DocId next_in_group(std::vector<SegmentPostings>& group, DocId target) {
    DocId next = TERMINATED;
    for (SegmentPostings& p : group) {
      next = std::min(next, p.doc() >= target ? p.doc() : p.seek(target));
    }
    return next;
  }

  // The first document at or after target that every group holds.
  DocId leapfrog(DocId target) {
    if (groups_.empty()) return TERMINATED;
    DocId candidate = target;
    // Repeats until a full round leaves the candidate alone. With groups {3, 9} and {5, 9} and
    // target 0, the candidate goes to 3, 5 and 9, and one more round confirms 9.
    for (bool moved = true; moved;) {
      moved = false;
      for (auto& group : groups_) {
        const DocId next = next_in_group(group, candidate);
        if (next == TERMINATED) return TERMINATED;
        if (next > candidate) {
          candidate = next;
          moved = true;
        }
      }
    }
    return candidate;
  }

  std::vector<std::vector<SegmentPostings>> groups_;
  DocId doc_ = 0;
};

// The inner scorer's documents that the filter holds, with the inner scores.
class FilteredScorer final
    : public kestrow::search::query::WithDirectDefaults<FilteredScorer,
                                                        kestrow::search::query::Scorer> {
 public:
  FilteredScorer(BoxedScorer inner, FilterCursor filter)
      : inner_(std::move(inner)), filter_(std::move(filter)) {
    doc_ = align(filter_.doc());
  }

  DocId advance() override {
    if (doc_ != TERMINATED) doc_ = align(doc_ + 1);
    return doc_;
  }
  DocId seek(DocId target) override {
    if (target > doc_) doc_ = align(target);
    return doc_;
  }
  DocId doc() const override { return doc_; }
  uint32_t size_hint() const override { return std::min(inner_->size_hint(), filter_.size_hint()); }
  // align leaves the inner scorer standing on doc_, so its score belongs to the current document.
  float score() override { return inner_->score(); }

 private:
  // The first document at or after target that both hold.
  DocId align(DocId target) {
    // The two sides take turns jumping to each other's document. With filter {4, 10} and inner {7,
    // 10}, the filter offers 4, the inner answers 7, the filter moves to 10 and the inner meets it
    // there.
    for (;;) {
      const DocId wanted = filter_.seek(target);
      if (wanted == TERMINATED) return TERMINATED;
      const DocId at = inner_->doc() < wanted ? inner_->seek(wanted) : inner_->doc();
      if (at == wanted) return at;
      if (at == TERMINATED) return TERMINATED;
      target = at;
    }
  }

  BoxedScorer inner_;
  FilterCursor filter_;
  DocId doc_ = TERMINATED;
};

// Keeps no cursor of its own: each method that needs one opens it afresh, so a call never starts
// from where an earlier one stopped.
class FilteredWeight final : public kestrow::search::query::Weight {
 public:
  FilteredWeight(BoxedWeight inner, TermGroups groups, FilterWalk walk)
      : inner_(std::move(inner)), groups_(std::move(groups)), walk_(walk) {}

  Result<BoxedScorer> scorer(const SegmentReader& reader, float boost) const override {
    auto filter = FilterCursor::open(reader, groups_);
    if (!filter) return std::unexpected(std::move(filter.error()));
    auto inner = inner_->scorer(reader, boost);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::make_unique<FilteredScorer>(std::move(*inner), std::move(*filter));
  }

  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override {
    auto filter = FilterCursor::open(reader, groups_);
    if (!filter) return std::unexpected(std::move(filter.error()));
    if (!filter->contains(doc))
      return std::unexpected(kestrow::search::query::not_matching_error(doc));
    return inner_->explain(reader, doc);
  }

  Result<void> for_each_pruning(float threshold, const SegmentReader& reader,
                                PruningCallback callback) const override {
    auto filter = FilterCursor::open(reader, groups_);
    if (!filter) return std::unexpected(std::move(filter.error()));
    if (filter->doc() == TERMINATED) return {};
    if (filter_leads(*filter, reader)) {
      auto inner = inner_->scorer(reader, 1.0f);
      if (!inner) return std::unexpected(std::move(inner.error()));
      FilteredScorer filtered(std::move(*inner), std::move(*filter));
      kestrow::search::query::for_each_pruned_doc(threshold, filtered, callback);
      return {};
    }
    // Documents outside the filter leave the threshold as it is; once the filter has no document
    // left, an unbeatable threshold ends the walk.
    constexpr float kNothingMore = std::numeric_limits<float>::infinity();
    return inner_->for_each_pruning(threshold, reader, [&](DocId doc, float score) {
      if (!filter->contains(doc)) return filter->doc() == TERMINATED ? kNothingMore : threshold;
      // The new threshold is kept in the captured parameter, because a later document outside the
      // filter has to hand the same value back.
      threshold = callback(doc, score);
      return threshold;
    });
  }

 private:
  bool filter_leads(const FilterCursor& filter, const SegmentReader& reader) const {
    if (walk_ != FilterWalk::Auto) return walk_ == FilterWalk::FilterLeads;
    // Whole-number division: with a max_doc of 1000 the bound is 125, so a hint of 124 lets the
    // filter lead and 125 does not. Below 8 documents the bound is 0 and the inner query leads.
    return filter.size_hint() < reader.max_doc() / kFilterLeadsBelowOneIn;
  }

  BoxedWeight inner_;
  TermGroups groups_;
  FilterWalk walk_;
};

}  // namespace

std::unique_ptr<kestrow::search::query::Query> FilteredQuery::box_clone() const {
  return std::make_unique<FilteredQuery>(inner_->box_clone(), groups_, walk_);
}

std::string FilteredQuery::debug_string() const {
  // Two groups, the first of two terms, come out as "groups: [[a, b], [c]]".
  std::string out = "FilteredQuery { query: " + inner_->debug_string() + ", groups: [";
  for (size_t g = 0; g < groups_.size(); ++g) {
    out += g == 0 ? "[" : ", [";
    for (size_t t = 0; t < groups_[g].size(); ++t) {
      if (t > 0) out += ", ";
      out += groups_[g][t].debug_string();
    }
    out += "]";
  }
  return out + "] }";
}

kestrow::Result<kestrow::search::query::BoxedWeight> FilteredQuery::weight(
    const kestrow::search::query::ScoringMode& mode) const {
  auto inner = inner_->weight(mode);
  if (!inner) return std::unexpected(std::move(inner.error()));
  // The groups are copied, not moved, so the query can make further weights. The scoring mode goes
  // to the inner query alone.
  return std::make_unique<FilteredWeight>(std::move(*inner), groups_, walk_);
}

}  // namespace marrowby_lib::index
