#pragma once
// The comparison as one Markdown table: a row per corpus and engine with documents indexed per
// second, the index's size on disk, p50 / p99 latency of each query kind and how many single-term
// answers were the exact BM25 top k; the lines under it give the settings and every failed check.
#include <string>
#include <vector>

#include "search_vs_peers/comparison.h"

namespace search_vs_peers {

std::string format_table(const std::vector<EngineRun>& runs, const ComparisonOptions& options);

}  // namespace search_vs_peers
