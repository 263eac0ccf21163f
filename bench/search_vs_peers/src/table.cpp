#include "search_vs_peers/table.h"

#include <fmt/format.h>

#include <cmath>

namespace search_vs_peers {

namespace {

// 1234567 -> "1,234,567"
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string micros(double us) {
  return us < 100 ? fmt::format("{:.1f}", us) : fmt::format("{:.0f}", us);
}

}  // namespace

std::string format_table(const std::vector<EngineRun>& runs, const ComparisonOptions& options) {
  std::string out = "| corpus | engine | docs/s indexed | index MB |";
  std::string rule = "|---|---|---:|---:|";
  for (auto kind : bench_corpus::kAllKinds) {
    out += fmt::format(" {} |", bench_corpus::kind_name(kind));
    rule += "---:|";
  }
  out += fmt::format(" term top {} = BM25 | checks |\n", options.top_k);
  out += rule + "---:|---|\n";

  std::vector<std::string> failures;
  for (const auto& r : runs) {
    out += fmt::format("| {} ({} docs) | {} | ", r.corpus, grouped(r.documents), r.engine);
    out += r.index_seconds && *r.index_seconds > 0
               ? grouped(static_cast<uint64_t>(
                     std::llround(static_cast<double>(r.documents) / *r.index_seconds)))
               : std::string("–");
    out += fmt::format(" | {:.1f} |", static_cast<double>(r.index_bytes) / 1e6);
    for (const auto& l : r.latency) {
      out +=
          l ? fmt::format(" {} / {} |", micros(l->p50_us), micros(l->p99_us)) : std::string(" – |");
    }
    out += r.term_queries > 0 ? fmt::format(" {}/{} |", r.term_agreed, r.term_queries)
                              : std::string(" – |");
    out += r.failures.empty() ? std::string(" ok |\n")
                              : fmt::format(" {} failed |\n", r.failures.size());
    for (const auto& f : r.failures)
      failures.push_back(fmt::format("{} / {}: {}", r.corpus, r.engine, f));
  }
  out += fmt::format(
      "\n{} queries of each kind (seed {}), top {} by BM25 (k1 1.2, b 0.75), every engine on one "
      "thread; "
      "latency p50 / p99 in µs per query after a warm-up pass; every answer checked against an "
      "exact "
      "reference index.\n",
      options.queries.per_kind, options.queries.seed, options.top_k);
  for (const auto& f : failures) out += "FAILED " + f + "\n";
  return out;
}

}  // namespace search_vs_peers
