#pragma once
// One walk over the whole library that writes the slide-text file of every PDF a session lists but
// that has none yet, and reports what it saw. It writes nothing but slide-text files.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "slide_text/slide_text.h"

namespace marrowby_lib::slide_text {

struct BackfillReport {
  uint64_t sessions_scanned = 0;      // folders (not links) inside course folders
  uint64_t docs_scanned = 0;          // document entries with a non-empty string "pdf_filename"
  uint64_t sidecars_created = 0;      // slide-text files written by this run
  uint64_t sidecars_existing = 0;     // PDFs that already had one
  std::vector<std::string> failures;  // "<pdf path>: <message>", in walk order

  bool operator==(const BackfillReport&) const = default;
};

// Keys in declaration order (the command replies with the compact form).
nlohmann::ordered_json to_ordered_json(const BackfillReport& report);

// Command "backfill_slide_text". Fails only when the library root is unknown or a folder listing
// fails. A PDF that could not be read within the limits is never read again: neither one whose
// record says so (the import records it) nor one this program found so before, while the file is
// unchanged. Each is reported among the failures with what was found then. `limits` are the
// product's; tests shrink them.
std::expected<BackfillReport, std::string> backfill_slide_text(const ReadLimits& limits = {});

}  // namespace marrowby_lib::slide_text
