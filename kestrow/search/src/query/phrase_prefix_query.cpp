/*
 * Finds documents where a run of exact terms is followed by a term starting with a given prefix.
 * The query keeps the term with the highest offset as the prefix; with no exact terms left it
 * becomes a range query, otherwise a weight opens, per segment, the exact postings and a capped
 * list of expansions of the prefix. The scorer lets the exact part, its head, choose candidate
 * documents and then compares positions with the expansions. Head positions are shifted onto the
 * place of the prefix, so a match is plain equality.
 */
#include "kestrow/search/query/phrase_prefix_query.h"

#include <algorithm>
#include <optional>

#include "kestrow/search/query/automaton_weight.h"
#include "kestrow/search/query/empty_query.h"
#include "kestrow/search/query/range_query.h"
#include "kestrow/segment/index/segment_reader.h"
#include "kestrow_common/assert.h"
#include "kestrow_common/debug_fmt.h"

namespace kestrow::search::query {

namespace bm25 = formats::query::bm25;
using formats::query::Bm25Weight;
using formats::query::DocId;
using formats::query::Explanation;
using formats::query::TERMINATED;

namespace {

// How far past the last exact term the prefix stands.
uint32_t prefix_distance(size_t prefix_offset, size_t last_exact_offset) {
  // The result is at least 1: exact terms ending at offset 1 with the prefix at 4 give 3, while a
  // prefix at 2, or at 1 as well, gives 1.
  return prefix_offset > last_exact_offset + 1
             ? static_cast<uint32_t>(prefix_offset - last_exact_offset)
             : 1;
}

}  // namespace

PhrasePrefixScorer::PhrasePrefixScorer(SingleTermHead head,
                                       std::vector<formats::postings::SegmentPostings> expansions)
    : head_(std::move(head)), expansions_(std::move(expansions)) {
  // The head may start on a document that no expansion confirms, so the scorer moves on at once.
  // After construction doc() is a match or TERMINATED.
  if (doc() != TERMINATED && !matches_prefix()) advance();
}

PhrasePrefixScorer::PhrasePrefixScorer(PhraseScorer head,
                                       std::vector<formats::postings::SegmentPostings> expansions)
    : head_(std::move(head)), expansions_(std::move(expansions)) {
  if (doc() != TERMINATED && !matches_prefix()) advance();
}

DocId PhrasePrefixScorer::doc() const {
  if (const auto* single = std::get_if<SingleTermHead>(&head_)) return single->postings.doc();
  return std::get<PhraseScorer>(head_).doc();
}

// The estimate is the head's own; the expansions do not narrow it.
uint32_t PhrasePrefixScorer::size_hint() const {
  if (const auto* single = std::get_if<SingleTermHead>(&head_)) return single->postings.size_hint();
  return std::get<PhraseScorer>(head_).size_hint();
}

std::span<const uint32_t> PhrasePrefixScorer::head_positions() {
  if (auto* single = std::get_if<SingleTermHead>(&head_)) {
    // An empty vector means not read yet for this document, so advance() and seek() must clear it
    // whenever the head moves.
    if (single->positions.empty()) {
      single->postings.positions_with_offset(single->shift, single->positions);
    }
    return single->positions;
  }
  PhraseScorer& phrase = std::get<PhraseScorer>(head_);
  // PhraseScorer leaves its last term's positions apart in next_positions(), so the final
  // intersection is done here, in place. Calling it again on the same document changes nothing,
  // since what is left is already in both lists.
  intersect_positions(phrase.head_positions(), phrase.next_positions());
  return phrase.head_positions();
}

// Sums, over the expansions standing on the head's document, the positions they share with the
// head. It also sets skip_to_, which the next advance() reads. With the head on 10 and the
// expansions on 25 and 40, skip_to_ becomes 25; if an expansion is on 10 but no position agrees,
// it becomes 0 and the head just steps on.
bool PhrasePrefixScorer::matches_prefix() {
  const DocId d = doc();
  // The head's positions are read only once an expansion stands on the document.
  std::optional<std::span<const uint32_t>> head;
  uint32_t sum = 0;
  DocId next_expansion_doc = TERMINATED;
  for (formats::postings::SegmentPostings& expansion : expansions_) {
    // Expansions only move forward, so one already past the document stays where it is and serves
    // a later call.
    if (expansion.doc() < d) expansion.seek(d);
    if (expansion.doc() > d) {
      next_expansion_doc = std::min(next_expansion_doc, expansion.doc());
      continue;
    }
    if (!head) head = head_positions();
    // The offset is 0 because the head's positions already carry the shift: with exact terms at
    // offsets 0 and 1 and the prefix at 2, occurrences at 7 and 8 both shift to 9, where the
    // expansion must stand.
    expansion.positions_with_offset(0, scratch_);
    sum += count_equal_positions(*head, scratch_);
  }
  // With no expansion on this document, none can match before the nearest expansion's document.
  skip_to_ = head ? 0 : next_expansion_doc;
  prefix_match_count_ = sum;
  return sum > 0;
}

// Moves the head until a document passes matches_prefix() or the head runs out. Each failed check
// refreshes skip_to_, so the following round can jump again.
DocId PhrasePrefixScorer::advance() {
  for (;;) {
    const DocId current = doc();
    // A target of current + 1 gains nothing over a plain advance. When no expansion has documents
    // left, skip_to_ is TERMINATED and the seek ends the walk.
    const bool skip = skip_to_ != 0 && skip_to_ > current + 1;
    DocId d;
    if (auto* single = std::get_if<SingleTermHead>(&head_)) {
      single->positions.clear();
      d = skip ? single->postings.seek(skip_to_) : single->postings.advance();
    } else {
      PhraseScorer& phrase = std::get<PhraseScorer>(head_);
      d = skip ? phrase.seek(skip_to_) : phrase.advance();
    }
    if (d == TERMINATED || matches_prefix()) return d;
  }
}

DocId PhrasePrefixScorer::seek(DocId target) {
  DocId d;
  if (auto* single = std::get_if<SingleTermHead>(&head_)) {
    // Positions already read stay valid when the target is not ahead of the current document, as
    // the head then has no need to move.
    if (target > single->postings.doc()) single->positions.clear();
    d = single->postings.seek(target);
  } else {
    d = std::get<PhraseScorer>(head_).seek(target);
  }
  if (d == TERMINATED || matches_prefix()) return d;
  return advance();
}

float PhrasePrefixScorer::score() {
  if (auto* single = std::get_if<SingleTermHead>(&head_)) {
    // A head of one exact term gives a flat 1.0. Its positions are filled only when an expansion
    // stood on the document, so empty means there was nothing to compare.
    return single->positions.empty() ? 0.0f : 1.0f;
  }
  return std::get<PhraseScorer>(head_).score();
}

// The initializer needs some value for prefix_, so an empty list gets a placeholder and back() is
// not called on it before the assertion fires. The value taken here is provisional: for offsets 2,
// 0, 1 it is the term at 1, and only after sorting does the term at 2 replace it.
PhrasePrefixQuery::PhrasePrefixQuery(PhraseTerms terms)
    : prefix_(
          terms.empty()
              ? std::pair<size_t, documents::schema::Term>{0,
                                                           documents::schema::Term::with_capacity(
                                                               0)}
              : terms.back()) {
  KESTROW_ASSERT(!terms.empty(), "A phrase prefix query is required to have at least one term.");
  // Puts the highest offset last, where the prefix is taken from. Among equal offsets the one
  // given last becomes the prefix.
  std::stable_sort(terms.begin(), terms.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  field_ = terms[0].second.field();
  for (const auto& [offset, term] : terms) {
    KESTROW_ASSERT(term.field() == field_,
                   "All terms from a phrase query must belong to the same field");
  }
  prefix_ = std::move(terms.back());
  terms.pop_back();
  terms_ = std::move(terms);
}

std::string PhrasePrefixQuery::debug_string() const {
  return kestrow_common::DebugStruct("PhrasePrefixQuery")
      .field("field", field_)
      .field("phrase_terms", terms_)
      .field("prefix", prefix_)
      .field("max_expansions", max_expansions_)
      .finish();
}

Result<BoxedWeight> PhrasePrefixQuery::weight(const ScoringMode& mode) const {
  const documents::schema::Term& prefix = prefix_.second;
  // A lone prefix is the half-open range from the prefix to its upper bound, or an open-ended one
  // if there is no such bound. Field positions are not checked on this path; that check sits in
  // phrase_bm25_weight().
  if (terms_.empty()) {
    auto upper = prefix_upper_bound(prefix.serialized_value_bytes());
    Bound<documents::schema::Term> upper_bound = Bound<documents::schema::Term>::unbounded();
    if (upper) {
      upper_bound = Bound<documents::schema::Term>::excluded(
          documents::schema::Term::with_bytes_and_field_and_payload(prefix.typ(), prefix.field(),
                                                                    *upper));
    }
    RangeQuery range =
        RangeQuery::new_term_bounds(mode.schema().get_field_name(field_), prefix.typ(),
                                    Bound<documents::schema::Term>::included(prefix), upper_bound);
    range.limit(max_expansions_);
    return range.weight(mode);
  }
  auto bm25 = phrase_bm25_weight(mode, field_, terms_);
  if (!bm25) return std::unexpected(std::move(bm25.error()));
  return std::make_unique<PhrasePrefixWeight>(terms_, prefix_, std::move(*bm25), max_expansions_);
}

// Visits the exact terms only; the prefix is not reported.
void PhrasePrefixQuery::query_terms(TermVisitor visitor) const {
  for (const auto& [offset, term] : terms_) visitor(term, true);
}

Result<std::optional<PhrasePrefixScorer>> PhrasePrefixWeight::phrase_scorer(
    const segment::index::SegmentReader& reader, float boost) const {
  KESTROW_ASSERT(!terms_.empty(), "PhrasePrefixScorer must have at least two terms");
  std::optional<Bm25Weight> bm25;
  if (weight_) bm25 = weight_->boost_by(boost);
  const documents::schema::Field field = terms_[0].second.field();
  auto norms = phrase_fieldnorm_reader(reader, field, weight_.has_value());
  if (!norms) return std::unexpected(std::move(norms.error()));
  auto exact = phrase_term_postings(reader, terms_);
  if (!exact) return std::unexpected(std::move(exact.error()));
  // An exact term absent from the segment rules out any match, so the expansions are not even
  // looked up.
  if (!*exact) return std::nullopt;

  const documents::schema::Term& prefix = prefix_.second;
  auto inverted = reader.inverted_index(prefix.field());
  if (!inverted) return std::unexpected(std::move(inverted.error()));
  auto builder = (*inverted)->terms().range();
  builder.ge(prefix.serialized_value_bytes());
  const auto upper = prefix_upper_bound(prefix.serialized_value_bytes());
  if (upper) builder.lt(*upper);
  auto stream = builder.into_stream();
  std::vector<formats::postings::SegmentPostings> expansions;
  expansions.reserve(max_expansions_);
  for (;;) {
    auto more = stream.advance();
    if (!more) return std::unexpected(KestrowError(std::move(more.error())));
    // The cap is tested before postings are opened: with a cap of 50 and 80 terms in the range,
    // the first 50 in stream order are read and the other 30 cannot match. An empty list is
    // allowed, and the scorer then ends during construction.
    if (!*more || expansions.size() >= max_expansions_) break;
    auto postings = (*inverted)->read_postings_from_terminfo(
        stream.value(), documents::schema::IndexRecordOption::WithFreqsAndPositions);
    if (!postings) return std::unexpected(std::move(postings.error()));
    expansions.push_back(std::move(*postings));
  }

  size_t last_exact = 0;
  for (const auto& [offset, term] : terms_) last_exact = std::max(last_exact, offset);
  const uint32_t distance = prefix_distance(prefix_.first, last_exact);
  // This counts phrase members, not distinct postings: a term repeated at two offsets has one list
  // but still needs a PhraseScorer.
  if ((*exact)->terms.size() == 1) {
    PhrasePrefixScorer::SingleTermHead head{std::move((*exact)->distinct[0]), {}, distance};
    head.positions.reserve(100);
    return PhrasePrefixScorer(std::move(head), std::move(expansions));
  }
  // Slop is 0, and distance is passed as the extra offset that moves the phrase's positions onto
  // the prefix.
  return PhrasePrefixScorer(
      PhraseScorer(std::move(**exact), std::move(bm25), std::move(*norms), 0, distance),
      std::move(expansions));
}

Result<BoxedScorer> PhrasePrefixWeight::scorer(const segment::index::SegmentReader& reader,
                                               float boost) const {
  auto scorer = phrase_scorer(reader, boost);
  if (!scorer) return std::unexpected(std::move(scorer.error()));
  if (!*scorer) return std::make_unique<EmptyScorer>();
  return std::make_unique<PhrasePrefixScorer>(std::move(**scorer));
}

Result<Explanation> PhrasePrefixWeight::explain(const segment::index::SegmentReader& reader,
                                                DocId doc) const {
  auto scorer = phrase_scorer(reader, 1.0f);
  if (!scorer) return std::unexpected(std::move(scorer.error()));
  // seek() stops at the first match at or after its target, so landing elsewhere means that doc
  // does not match.
  if (!*scorer || (*scorer)->seek(doc) != doc) return std::unexpected(not_matching_error(doc));
  // The first norm reader was handed to phrase_scorer()'s own work, so explaining needs one of its
  // own.
  auto norms = phrase_fieldnorm_reader(reader, terms_[0].second.field(), weight_.has_value());
  if (!norms) return std::unexpected(std::move(norms.error()));
  Explanation out("Phrase Prefix Scorer", (*scorer)->score());
  if (weight_) {
    out.add_detail(weight_->explain(norms->fieldnorm_id(doc), (*scorer)->prefix_match_count()));
  }
  return out;
}

}  // namespace kestrow::search::query
