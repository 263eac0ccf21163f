/*
 * Checks which groups of segments a LogMergePolicy proposes. Each test gives segment sizes and
 * deletions, turns them into segment metas and compares the proposed groups by input position,
 * including the order inside a group. The sizes sit close to the policy's limits, so a changed
 * default can change the expected groups.
 */
#include "kestrow/indexing/indexer/log_merge_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrow::indexing::indexer {
namespace {

struct Seg {
  uint32_t max_doc;
  uint32_t deleted = 0;
};

// The candidates as lists of positions in the input.
std::vector<std::vector<size_t>> candidates(const LogMergePolicy& policy,
                                            const std::vector<Seg>& segs) {
  segment::index::SegmentMetaInventory inventory;
  // Ids are random, so a proposed id says nothing by itself. This vector keeps the input order,
  // and the search below turns each id back into its index here.
  std::vector<segment::index::SegmentMeta> metas;
  for (const Seg& s : segs) {
    auto meta = inventory.new_segment_meta(segment::index::SegmentId::generate_random(), 0)
                    .with_max_doc(s.max_doc);
    if (s.deleted) meta = meta.with_delete_meta(s.deleted, 1);
    metas.push_back(meta);
  }
  std::vector<std::vector<size_t>> out;
  for (const auto& c : policy.compute_merge_candidates(metas)) {
    std::vector<size_t> positions;
    for (const auto& id : c.segment_ids) {
      for (size_t i = 0; i < metas.size(); ++i)
        if (metas[i].id() == id) positions.push_back(i);
    }
    out.push_back(positions);
  }
  return out;
}

std::vector<Seg> repeat(size_t n, uint32_t max_doc) { return std::vector<Seg>(n, Seg{max_doc}); }

TEST(LogMergePolicyTest, Levels) {
  const LogMergePolicy policy;
  using C = std::vector<std::vector<size_t>>;
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    C expected;
  };
  // log2(100,000) is about 16.6 and the small segments key at log2(10,000), about 13.3, which is
  // more than 0.75 lower. That gives levels of one and seven, both short of eight.
  std::vector<Seg> big_then_small{{100'000}};
  for (int i = 0; i < 7; ++i) big_then_small.push_back({1'000});
  std::vector<Seg> mixed_small;  // 1 .. 10,000 documents all key at log2(10,000)
  for (uint32_t n : {1u, 10u, 100u, 1000u, 5000u, 9999u, 10000u, 42u}) mixed_small.push_back({n});
  // Ordered by max doc, keyed by live count: the first segment has few live documents, sets a low
  // key, and the later, larger ones join its level.
  std::vector<Seg> deleted_first{{200'000, 199'000}};
  for (int i = 0; i < 7; ++i) deleted_first.push_back({20'000});
  // One document above max_docs_before_merge, so eight equal segments, otherwise a full level,
  // yield nothing.
  std::vector<Seg> too_big = repeat(8, 10'000'001);
  const std::vector<Case> cases{
      {"none", {}, C{}},
      {"eight small, in walk order", mixed_small, C{{6, 5, 4, 3, 2, 7, 1, 0}}},
      {"seven small", repeat(7, 500), C{}},
      {"big then seven small", big_then_small, C{}},
      {"deleted sets a low key", deleted_first, C{{0, 1, 2, 3, 4, 5, 6, 7}}},
      {"too big take no part", too_big, C{}},
      {"all deleted is ratio 1.0, not above", {{10, 10}}, C{}},
  };
  for (const auto& c : cases) EXPECT_EQ(candidates(policy, c.segs), c.expected) << c.name;
}

TEST(LogMergePolicyTest, KeyExactlyLevelSizeBelowStaysInLevel) {
  LogMergePolicy policy;
  // Two segments fill a level here, and a layer size of 1 keeps these small counts from all being
  // raised to one key.
  policy.min_num_segments = 2;
  policy.min_layer_size = 1;
  policy.level_log_size = 1.0;
  // log2(1024) = 10, log2(512) = 9 = 10 - 1.0: same level; log2(256) = 8 starts a new one.
  EXPECT_EQ(candidates(policy, {{512}, {1024}, {256}}), (std::vector<std::vector<size_t>>{{1, 0}}));
}

TEST(LogMergePolicyTest, DeletedRatioAboveLimitProposesALoneSegment) {
  LogMergePolicy policy;
  policy.del_docs_ratio_before_merge = 0.5f;
  // 60 of 100 is 0.6, above the limit, so one segment is enough despite the minimum of eight; 50
  // of 100 is exactly 0.5 and is not proposed.
  EXPECT_EQ(candidates(policy, {{100, 60}}), (std::vector<std::vector<size_t>>{{0}}));
  EXPECT_EQ(candidates(policy, {{100, 50}}), (std::vector<std::vector<size_t>>{}));
}

TEST(LogMergePolicyTest, DebugForm) {
  EXPECT_EQ(LogMergePolicy().debug_string(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, "
            "min_layer_size: 10000, level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }");
}

}  // namespace
}  // namespace kestrow::indexing::indexer
