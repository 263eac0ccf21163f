#include "kestrow/search/query/phrase_scorer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace kestrow::search::query {

using formats::query::Bm25Weight;
using formats::query::DocId;
using formats::query::TERMINATED;

namespace {

// The two-cursor merge of ascending lists, calling on_equal(index in a) for each equal pair.
template <typename F>
void for_each_equal_position(std::span<const uint32_t> a, std::span<const uint32_t> b,
                             F&& on_equal) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j]) {
      ++i;
    } else if (a[i] > b[j]) {
      ++j;
    } else {
      on_equal(i);
      ++i;
      ++j;
    }
  }
}

}  // namespace

void intersect_positions(std::vector<uint32_t>& a, std::span<const uint32_t> b) {
  size_t out = 0;
  for_each_equal_position(a, b, [&](size_t i) { a[out++] = a[i]; });
  a.resize(out);
}

uint32_t count_equal_positions(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  uint32_t count = 0;
  for_each_equal_position(a, b, [&](size_t) { ++count; });
  return count;
}

namespace {

uint32_t abs_diff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Appends (p, s), or lowers the slop of the last entry when it holds p already. A slop is stored
// as its low eight bits.
void emit(std::vector<uint32_t>& positions, std::vector<uint8_t>& slops, uint32_t p, uint64_t s) {
  if (!positions.empty() && positions.back() == p) {
    if (s < slops.back()) slops.back() = static_cast<uint8_t>(s);
  } else {
    positions.push_back(p);
    slops.push_back(static_cast<uint8_t>(s));
  }
}

}  // namespace

uint32_t intersection_count_with_carrying_slop(std::vector<uint32_t>& head,
                                               std::vector<uint8_t>& head_slops,
                                               std::span<const uint32_t> next, uint32_t slop,
                                               bool keep, std::vector<uint32_t>& spare,
                                               std::vector<uint8_t>& spare_slops) {
  if (next.empty() || head.empty()) {
    if (keep) {
      head.clear();
      head_slops.clear();
    }
    return 0;
  }
  spare.clear();
  spare_slops.clear();
  auto carried = [&](size_t i) -> uint64_t { return i < head_slops.size() ? head_slops[i] : 0; };
  size_t i = 0, k = 0;
  uint32_t count = 0;
  // Distances are summed in 64 bits: a carried slop plus a distance never wraps.
  while (i < head.size() && k < next.size()) {
    const uint64_t c = carried(i);
    const uint32_t h = head[i];
    const uint32_t n = next[k];
    // The lower of the two values, and the list it comes from.
    const bool head_is_lower = h < n;
    const uint32_t lower = head_is_lower ? h : n;
    const uint32_t upper = head_is_lower ? n : h;
    const uint64_t d = uint64_t{upper - lower} + c;
    if (d > slop) {
      ++(head_is_lower ? i : k);
      continue;
    }
    const std::span<const uint32_t> lower_list =
        head_is_lower ? std::span<const uint32_t>(head) : next;
    const size_t a = head_is_lower ? i : k;
    if (keep) emit(spare, spare_slops, lower, d);
    uint64_t s = d;
    for (size_t m = a + 1; m < lower_list.size() && lower_list[m] <= upper; ++m) {
      s = uint64_t{upper - lower_list[m]} + c;
      if (keep) emit(spare, spare_slops, lower_list[m], s);
    }
    if (keep) emit(spare, spare_slops, upper, s);
    ++count;
    ++i;
    ++k;
  }
  if (keep) {
    if (i < head.size()) {
      const uint32_t r = next.back();
      for (size_t m = i; m < head.size(); ++m) {
        const uint64_t d = uint64_t{abs_diff(head[m], r)} + carried(m);
        if (d <= slop) emit(spare, spare_slops, head[m], d);
      }
    } else if (k < next.size()) {
      const uint32_t h = head.back();
      const uint64_t c = head_slops.empty() ? 0 : head_slops.back();
      for (size_t m = k; m < next.size(); ++m) {
        const uint64_t d = uint64_t{abs_diff(h, next[m])} + c;
        if (d <= slop) emit(spare, spare_slops, next[m], d);
      }
    }
    head.swap(spare);
    head_slops.swap(spare_slops);
    spare.clear();
    spare_slops.clear();
  }
  return count;
}

namespace {

// Per field length (fieldnorm id): the largest frequency at which a document of that length
// cannot beat the threshold even if every occurrence of the term were part of the phrase. It is
// worked out in double precision from the weight's own numbers, with room for the rounding of a
// float score and for the margin of the bound check, so that it passes every document that check
// passes; set again whenever the threshold rises, it turns the check per document into a lookup.
class FrequencyCut {
 public:
  FrequencyCut(const Bm25Weight& weight, float threshold) : weight_(weight) { update(threshold); }

  bool passes(uint8_t fieldnorm_id, uint32_t term_freq) const {
    return term_freq > cut_[fieldnorm_id];
  }

  void update(float threshold) {
    if (threshold == threshold_) return;
    threshold_ = threshold;
    // A score rounds to less than 4 units in the last place above weight × tf / (cache + tf), and
    // the check multiplies it by 1.00001f: a document passes it only if tf > cut below.
    constexpr double kRoom = 1.00001 * (1.0 + 1e-6);
    const double t = threshold;
    const double most = static_cast<double>(weight_.weight()) * kRoom;
    for (size_t id = 0; id < cut_.size(); ++id) {
      if (!(t > 0.0)) {
        cut_[id] = 0;
      } else if (most <= t) {
        cut_[id] = UINT32_MAX;
      } else {
        const double x = t * static_cast<double>(weight_.cache()[id]) / (most - t) * (1.0 - 1e-6);
        // A length table that is not a number (no average length) scores nothing: no cut.
        cut_[id] = x < 4294967295.0 ? static_cast<uint32_t>(x) : UINT32_MAX;
      }
    }
  }

 private:
  const Bm25Weight& weight_;
  float threshold_ = std::numeric_limits<float>::quiet_NaN();
  std::array<uint32_t, 256> cut_{};
};

}  // namespace

PhraseScorer::PhraseScorer(PhrasePostings terms, std::optional<Bm25Weight> weight,
                           formats::fieldnorm::FieldNormReader fieldnorm_reader, uint32_t slop,
                           size_t offset)
    : weight_(std::move(weight)), fieldnorm_reader_(std::move(fieldnorm_reader)), slop_(slop) {
  size_t max_offset = offset;
  for (const auto& [o, list] : terms.terms) max_offset = std::max(max_offset, offset + o);
  // The lists rarest first, so that the leapfrog seeks the likeliest misses first.
  std::vector<uint32_t> order(terms.distinct.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return terms.distinct[a].size_hint() < terms.distinct[b].size_hint();
  });
  std::vector<uint32_t> rank(order.size());
  postings_.reserve(order.size());
  for (uint32_t r = 0; r < order.size(); ++r) {
    rank[order[r]] = r;
    postings_.push_back(std::move(terms.distinct[order[r]]));
  }
  members_.reserve(terms.terms.size());
  std::vector<uint32_t> uses(postings_.size(), 0);
  for (const auto& [o, list] : terms.terms) {
    members_.push_back(Member{rank[list], static_cast<uint32_t>(max_offset - o)});
    ++uses[rank[list]];
  }
  std::stable_sort(members_.begin(), members_.end(), [&](const Member& a, const Member& b) {
    return postings_[a.postings].size_hint() < postings_[b.postings].size_hint();
  });
  shared_.resize(postings_.size());
  for (size_t i = 0; i < uses.size(); ++i) shared_[i] = uses[i] > 1;
  shared_positions_.resize(postings_.size());
  read_for_.assign(postings_.size(), TERMINATED);
  for (auto* list : {&head_, &next_, &spare_}) list->reserve(100);
  for (auto* list : {&head_slops_, &spare_slops_}) list->reserve(100);
  const DocId first = align(lead().doc());
  if (first != TERMINATED && !phrase_match()) advance();
}

DocId PhraseScorer::align(DocId candidate) {
  const uint32_t lead_list = members_[0].postings;
  for (;;) {
    if (candidate == TERMINATED) return TERMINATED;
    bool all = true;
    for (uint32_t m = 0; m < postings_.size(); ++m) {
      if (m == lead_list) continue;
      const DocId d = postings_[m].seek(candidate);
      if (d > candidate) {
        candidate = lead().seek(d);
        all = false;
        break;
      }
    }
    if (all) return candidate;
  }
}

void PhraseScorer::read_member(size_t k, std::vector<uint32_t>& out) {
  const Member member = members_[k];
  formats::postings::SegmentPostings& list = postings_[member.postings];
  if (!shared_[member.postings]) {
    list.positions_with_offset(member.shift, out);
    return;
  }
  std::vector<uint32_t>& base = shared_positions_[member.postings];
  if (read_for_[member.postings] != list.doc()) {
    list.positions(base);
    read_for_[member.postings] = list.doc();
  }
  out.resize(base.size());
  for (size_t i = 0; i < base.size(); ++i) out[i] = base[i] + member.shift;
}

bool PhraseScorer::phrase_match() {
  const size_t n = members_.size();
  read_member(0, head_);
  if (slop_ > 0) head_slops_.clear();
  for (size_t k = 1; k + 1 < n; ++k) {
    read_member(k, next_);
    if (slop_ == 0) {
      intersect_positions(head_, next_);
    } else {
      intersection_count_with_carrying_slop(head_, head_slops_, next_, slop_, true, spare_,
                                            spare_slops_);
    }
    if (head_.empty()) {
      match_count_ = 0;
      return false;
    }
  }
  read_member(n - 1, next_);
  if (!weight_) return any_pair_within_slop();
  uint32_t count = 0;
  if (slop_ == 0) {
    count = count_equal_positions(head_, next_);
  } else if (n >= 3) {
    count = intersection_count_with_carrying_slop(head_, head_slops_, next_, slop_, false, spare_,
                                                  spare_slops_);
  } else {
    size_t j = 0, k = 0;
    while (j < head_.size() && k < next_.size()) {
      const uint32_t h = head_[j];
      const uint32_t nx = next_[k];
      if (h < nx && nx - h > slop_) {
        ++j;
      } else if (h >= nx && h - nx > slop_) {
        ++k;
      } else {
        ++count;
        ++k;
        ++j;
        while (j < head_.size() && head_[j] <= nx) ++j;
      }
    }
  }
  match_count_ = count;
  return count > 0;
}

bool PhraseScorer::any_pair_within_slop() const {
  size_t j = 0, k = 0;
  while (j < head_.size() && k < next_.size()) {
    const uint32_t h = head_[j];
    const uint32_t nx = next_[k];
    if (h < nx) {
      if (nx - h <= slop_) return true;
      ++j;
    } else {
      if (h - nx <= slop_) return true;
      ++k;
    }
  }
  return false;
}

DocId PhraseScorer::advance() {
  for (;;) {
    const DocId d = align(lead().advance());
    if (d == TERMINATED || phrase_match()) return d;
  }
}

DocId PhraseScorer::seek(DocId target) {
  const DocId d = align(lead().seek(target));
  if (d == TERMINATED || phrase_match()) return d;
  return advance();
}

void PhraseScorer::for_each_pruned(float threshold, const BlockBound& bound,
                                   PruningCallback callback) {
  if (!weight_ || !(weight_->weight() > 0.0f)) {
    for_each_pruned_doc(threshold, *this, callback);
    return;
  }
  // The occurrence count never exceeds the last member's frequency (each counted occurrence takes
  // one of its positions); with an exact phrase, or two terms, it never exceeds any member's.
  const size_t n = members_.size();
  const bool within_every_member = slop_ == 0 || n == 2;
  const bool skip_blocks = within_every_member && bound.enabled();
  // Bounds are compared with a small margin, so that rounding never passes over a document that
  // would have been offered.
  const auto can_beat = [&](float bound_score) { return bound_score * 1.00001f > threshold; };
  formats::postings::BlockSegmentPostings& lead_blocks = lead().block_cursor();
  FrequencyCut cut(*weight_, threshold);
  const auto offer = [&](DocId doc, float score) {
    threshold = callback(doc, score);
    cut.update(threshold);
  };
  const auto lead_can_beat = [&](DocId doc, uint32_t term_freq) {
    return cut.passes(fieldnorm_reader_.fieldnorm_id(doc), term_freq);
  };

  DocId d = doc();
  // The current document, if any, is a match already.
  if (d != TERMINATED) {
    const float s = score();
    if (s > threshold) offer(d, s);
    d = lead().advance();
  }
  while (d != TERMINATED) {
    if (skip_blocks && !can_beat(bound.block_max_score(lead_blocks, fieldnorm_reader_, *weight_))) {
      const DocId last = lead_blocks.skip_reader().last_doc_in_block();
      if (last == TERMINATED) break;
      d = lead().seek(last + 1);
      continue;
    }
    // The rarest term's own frequency bounds the count already: most of its documents fail on
    // it, and are passed over in its decoded block without moving the other terms' postings.
    if (within_every_member && !lead().advance_in_block_until(lead_can_beat)) {
      d = lead().doc();
      continue;
    }
    d = lead().doc();
    d = align(d);
    if (d == TERMINATED) break;
    uint32_t most = postings_[members_[n - 1].postings].term_freq();
    if (within_every_member) {
      for (const formats::postings::SegmentPostings& list : postings_)
        most = std::min(most, list.term_freq());
    }
    // The cut passes every count whose score the bound check would pass.
    if (cut.passes(fieldnorm_reader_.fieldnorm_id(d), most) && phrase_match()) {
      const float s = score();
      if (s > threshold) offer(d, s);
    }
    d = lead().advance();
  }
}

float PhraseScorer::score() {
  if (!weight_) return 1.0f;
  return weight_->score(fieldnorm_reader_.fieldnorm_id(doc()), match_count_);
}

}  // namespace kestrow::search::query
