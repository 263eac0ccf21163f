#include "search_vs_peers/table.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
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

// Per corpus, every engine's documents per second over the reference engine's, taken from the
// builds of one round and summarized over the rounds: "median× (lowest–highest)".
std::string rate_lines(const std::vector<EngineRun>& runs, const ComparisonOptions& options) {
  std::string out;
  size_t most_builds = 0;
  for (const auto& r : runs) most_builds = std::max(most_builds, r.index_seconds.size());
  if (most_builds == 0) return out;
  out += fmt::format(
      "Indexing: docs/s is the median of {} timed build(s) per engine, each round building every "
      "engine in turn, each starting on a file system with nothing left to write (syncfs); the "
      "index is settled (FTS5: VACUUM) after the timed build, before its size is taken.\n",
      most_builds);
  // One line per corpus for wall time and, where recorded, one for processor time.
  const auto ratio_line = [&](const EngineRun& ref, const char* what,
                              std::vector<double> EngineRun::*seconds) {
    std::vector<std::string> parts;
    for (const auto& r : runs) {
      if (r.corpus != ref.corpus || r.engine_id == ref.engine_id) continue;
      const size_t rounds = std::min((r.*seconds).size(), (ref.*seconds).size());
      std::vector<double> ratios;
      for (size_t i = 0; i < rounds; ++i) {
        if ((r.*seconds)[i] > 0) ratios.push_back((ref.*seconds)[i] / (r.*seconds)[i]);
      }
      if (ratios.empty()) continue;
      const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
      parts.push_back(
          fmt::format("{} {:.2f}× ({:.2f}–{:.2f})", r.engine, median(ratios), *lo, *hi));
    }
    if (parts.empty()) return;
    out += fmt::format("{}: {} against {}, same-round pairs, median (lowest–highest): {}\n",
                       ref.corpus, what, ref.engine, fmt::join(parts, "; "));
  };
  for (const auto& ref : runs) {
    if (ref.engine_id != options.rate_reference || ref.index_seconds.empty()) continue;
    ratio_line(ref, "docs/s", &EngineRun::index_seconds);
    ratio_line(ref, "docs per second of processor time (all threads)",
               &EngineRun::index_cpu_seconds);
  }
  return out;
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
    const double seconds = r.index_seconds.empty() ? 0 : median(r.index_seconds);
    out += seconds > 0 ? grouped(static_cast<uint64_t>(
                             std::llround(static_cast<double>(r.documents) / seconds)))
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
      "exact reference index, made with a tokenizer of its own (not the engine's).\n",
      options.queries.per_kind, options.queries.seed, options.top_k);
  // The probe of every corpus, once (every engine asks the same terms).
  std::vector<std::string> probed;
  for (const auto& r : runs) {
    if (r.probed == 0 || std::find(probed.begin(), probed.end(), r.corpus) != probed.end())
      continue;
    probed.push_back(r.corpus);
    out += fmt::format(
        "{}: the vocabulary's {} words of 16 bytes or more or beyond ASCII, each asked alone and "
        "checked against the reference (untimed).\n",
        r.corpus, grouped(r.probed));
  }
  out += rate_lines(runs, options);
  for (const auto& f : failures) out += "FAILED " + f + "\n";
  return out;
}

}  // namespace search_vs_peers
