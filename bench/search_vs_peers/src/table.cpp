/*
 * Turns the collected runs into one Markdown report. format_table() writes the main table with a
 * row per run, then the notes, then the indexing section from rate_lines(), and last the failures,
 * which it gathers while writing the rows. rate_lines() gives nothing when no run has a timed
 * build; otherwise it goes from a summary per engine to a table of rounds per corpus and ends with
 * ratios between engines. Those ratios rest on position: entry i of a run's timing vectors belongs
 * to round i, so the vectors of different runs must be filled in the same round order.
 */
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
    // A comma goes in where the digits still to come make whole groups of three: for 1234567 at i
    // = 1 (six left) and i = 4 (three left). The i > 0 test keeps 123456 from starting with a
    // comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string micros(double us) {
  // One decimal below 100 and none from there on: 42.34 gives 42.3, 1234.6 gives 1235.
  return us < 100 ? fmt::format("{:.1f}", us) : fmt::format("{:.0f}", us);
}

// "median (lowest–highest)" of the values, each shown by `show`.
template <typename Show>
std::string spread(std::vector<double> values, Show show) {
  // The list must not be empty, since both iterators are dereferenced.
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  return fmt::format("{} ({}–{})", show(median(values)), show(*lo), show(*hi));
}

std::string rate(double r) { return grouped(static_cast<uint64_t>(std::llround(r))); }
// Ratios: "2.00× (1.50–3.00)".
std::string times_spread(std::vector<double> ratios) {
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  return fmt::format("{:.2f}× ({:.2f}–{:.2f})", median(ratios), *lo, *hi);
}
std::string load(double l) { return l < 0 ? std::string("?") : fmt::format("{:.1f}", l); }

std::vector<double> per_second(const EngineRun& r, const std::vector<double>& seconds) {
  std::vector<double> out;
  for (double s : seconds) {
    // Times of zero or less are left out, so the result can be shorter than the input and its
    // indexes no longer name rounds.
    if (s > 0) out.push_back(static_cast<double>(r.documents) / s);
  }
  return out;
}

// Same-round ratios: the reference's seconds over the run's (how many times the run's rate).
std::vector<double> same_round_ratios(const std::vector<double>& run,
                                      const std::vector<double>& reference) {
  std::vector<double> ratios;
  // Pairs by index and ignores what the longer list has left over: a run of 5, 4 and 6 s against a
  // reference of 10 and 12 s gives 2.0 and 3.0. Both must have indexed the same documents for a
  // ratio of seconds to be a ratio of rates.
  for (size_t i = 0; i < std::min(run.size(), reference.size()); ++i) {
    if (run[i] > 0) ratios.push_back(reference[i] / run[i]);
  }
  return ratios;
}

// The timed builds of every engine: rates over wall time and over processor time with their
// spread, the machine's load, the process's peak resident memory; then round by round; then,
// per corpus, every engine's documents per second over the reference engine's and the
// several-thread runs over the one-thread run, each taken from the builds of one round and
// summarized over the rounds: "median× (lowest–highest)".
std::string rate_lines(const std::vector<EngineRun>& runs, const ComparisonOptions& options) {
  std::string out;
  size_t most_builds = 0;
  for (const auto& r : runs) most_builds = std::max(most_builds, r.index_seconds.size());
  if (most_builds == 0) return out;
  out += fmt::format(
      "Indexing: docs/s is the median of {} timed build(s) per engine, each round building every "
      "engine in turn, each starting on a file system with nothing left to write (syncfs); the "
      "index is settled (FTS5: VACUUM) after the timed build, before its size is taken.\n\n",
      most_builds);

  out +=
      "| corpus | engine | builds | docs/s | docs per second of processor time | load average | "
      "peak resident MB (rise during the build) |\n|---|---|---:|---:|---:|---:|---:|\n";
  for (const auto& r : runs) {
    if (r.index_seconds.empty()) continue;
    std::string memory = "–";
    if (!r.index_peak_rss_mb.empty()) {
      std::vector<double> rise;
      // The start list must be at least as long as the peak list, as one index reads both. The
      // rise is taken per build and then its median, not as the difference of two medians.
      for (size_t i = 0; i < r.index_peak_rss_mb.size(); ++i)
        rise.push_back(r.index_peak_rss_mb[i] - r.index_start_rss_mb[i]);
      memory = fmt::format("{:.0f} ({:.0f})", median(r.index_peak_rss_mb), median(rise));
    }
    // Empty when no processor time above zero was recorded; the cell then shows a dash, and
    // spread() is not called.
    const auto cpu = per_second(r, r.index_cpu_seconds);
    out +=
        fmt::format("| {} | {} | {} | {} | {} | {} | {} |\n", r.corpus, r.engine,
                    r.index_seconds.size(), spread(per_second(r, r.index_seconds), rate),
                    cpu.empty() ? std::string("–") : spread(cpu, rate),
                    r.index_loads.empty() ? std::string("–") : spread(r.index_loads, load), memory);
  }
  out +=
      "\nRound by round, docs/s over wall time / over processor time, and the load average as "
      "the round began:\n\n";
  std::vector<std::string> corpora;
  for (const auto& r : runs) {
    if (!r.index_seconds.empty() &&
        std::find(corpora.begin(), corpora.end(), r.corpus) == corpora.end())
      corpora.push_back(r.corpus);
  }
  for (const auto& corpus : corpora) {
    // The columns are the engines that built this corpus, so the header and the rows must walk
    // of_corpus in the same order. The pointers refer into runs, which stays unchanged throughout.
    std::vector<const EngineRun*> of_corpus;
    for (const auto& r : runs) {
      if (r.corpus == corpus && !r.index_seconds.empty()) of_corpus.push_back(&r);
    }
    std::string head = "| corpus | round | load |", rule = "|---|---:|---:|";
    for (const EngineRun* r : of_corpus) {
      head += fmt::format(" {} |", r->engine);
      rule += "---:|";
    }
    out += head + "\n" + rule + "\n";
    size_t rounds = 0;
    for (const EngineRun* r : of_corpus) rounds = std::max(rounds, r->index_seconds.size());
    for (size_t i = 0; i < rounds; ++i) {
      std::string row = fmt::format("| {} | {} | {} |", corpus, i + 1,
                                    i < of_corpus.front()->index_loads.size()
                                        ? load(of_corpus.front()->index_loads[i])
                                        : std::string("?"));
      for (const EngineRun* r : of_corpus) {
        // An engine with fewer builds still needs a cell, or the later columns would shift left.
        if (i >= r->index_seconds.size() || r->index_seconds[i] <= 0) {
          row += " – |";
          continue;
        }
        const double docs = static_cast<double>(r->documents);
        row += i < r->index_cpu_seconds.size() && r->index_cpu_seconds[i] > 0
                   ? fmt::format(" {} / {} |", rate(docs / r->index_seconds[i]),
                                 rate(docs / r->index_cpu_seconds[i]))
                   : fmt::format(" {} |", rate(docs / r->index_seconds[i]));
      }
      out += row + "\n";
    }
    out += "\n";
  }

  // One line per corpus for wall time and, where recorded, one for processor time.
  const auto ratio_line = [&](const EngineRun& ref, const char* what,
                              std::vector<double> EngineRun::*seconds) {
    std::vector<std::string> parts;
    for (const auto& r : runs) {
      if (r.corpus != ref.corpus || r.engine_id == ref.engine_id) continue;
      const auto ratios = same_round_ratios(r.*seconds, ref.*seconds);
      if (ratios.empty()) continue;
      parts.push_back(fmt::format("{} {}", r.engine, times_spread(ratios)));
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
  // The runs with more indexing threads against the one-thread run: how much faster over wall
  // time, and how much more processor time each document takes.
  for (const auto& one : runs) {
    if (one.engine_id != options.thread_reference || one.index_seconds.empty()) continue;
    std::vector<std::string> parts;
    for (const auto& r : runs) {
      // Runs with more threads are recognised by prefix: with "kestrow" as the reference,
      // "kestrow2" passes. Any other id on the same corpus that begins with the reference's counts
      // as one.
      if (r.corpus != one.corpus || r.engine_id == one.engine_id ||
          !r.engine_id.starts_with(options.thread_reference))
        continue;
      const auto faster = same_round_ratios(r.index_seconds, one.index_seconds);
      // The arguments are the other way round from the line above, so the result is a cost and not
      // a gain: 10 s on one thread and 12 s on several gives 12 / 10 = 1.20.
      const auto cpu = same_round_ratios(one.index_cpu_seconds, r.index_cpu_seconds);
      if (faster.empty()) continue;
      std::string part = fmt::format("{}: docs/s {}", r.engine, times_spread(faster));
      if (!cpu.empty()) part += fmt::format(", processor time per document {}", times_spread(cpu));
      parts.push_back(std::move(part));
    }
    if (parts.empty()) continue;
    out += fmt::format(
        "{}: against {} on one thread, same-round pairs, median (lowest–highest): "
        "{}\n",
        one.corpus, one.engine, fmt::join(parts, "; "));
  }
  return out;
}

}  // namespace

std::string format_table(const std::vector<EngineRun>& runs, const ComparisonOptions& options) {
  std::string out = "| corpus | engine | docs/s indexed | index MB |";
  // Built beside the header so that both get one column per kind; a Markdown table needs the two
  // to have equally many cells.
  std::string rule = "|---|---|---:|---:|";
  for (auto kind : bench_corpus::kAllKinds) {
    out += fmt::format(" {} |", bench_corpus::kind_name(kind));
    rule += "---:|";
  }
  out += fmt::format(" term top {} = BM25 | checks |\n", options.top_k);
  out += rule + "---:|---|\n";

  // Held back until the end, as a line between two rows would break the table.
  std::vector<std::string> failures;
  for (const auto& r : runs) {
    out += fmt::format("| {} ({} docs) | {} | ", r.corpus, grouped(r.documents), r.engine);
    // Zero marks a run without a timed build and prints as a dash, which also avoids dividing by
    // it.
    const double seconds = r.index_seconds.empty() ? 0 : median(r.index_seconds);
    out += seconds > 0 ? grouped(static_cast<uint64_t>(
                             std::llround(static_cast<double>(r.documents) / seconds)))
                       : std::string("–");
    out += fmt::format(" | {:.1f} |", static_cast<double>(r.index_bytes) / 1e6);
    // Prints a cell for each entry, so latency must hold one per kind in the order of kAllKinds,
    // with an empty entry where there is no measurement.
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
