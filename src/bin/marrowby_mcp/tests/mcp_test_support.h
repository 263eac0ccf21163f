#pragma once
// Helpers for the server tests: a library builder inside a temporary HOME and shortcuts for running
// the message loop over string streams.
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "index/lecture_index.h"
#include "index/library_index_state.h"
#include "index/tests/library_folder.h"
#include "mcp/protocol.h"
#include "testing/fixtures.h"

namespace marrowby_mcp::testing {

// The error text of an outcome, or a marker text when it succeeded (never reads an absent error).
template <typename T>
std::string err(const std::expected<T, std::string>& r) {
  return r.has_value() ? std::string("<succeeded>") : r.error();
}

struct LoopResult {
  int status;
  std::string out;
  std::string err;
};

// The index state these tests share, as the server's main makes one for its process: the desktop
// handle builds the index the assistant's search reads.
inline marrowby_lib::index::LibraryIndexState& test_index() {
  static marrowby_lib::index::LibraryIndexState state;
  return state;
}
inline IndexSearch test_index_search() { return lecture_index_search(test_index()); }

inline LoopResult run_loop(const std::string& input,
                           const IndexSearch& index_search = test_index_search()) {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  int status = run(in, out, err, index_search);
  return {status, out.str(), err.str()};
}

// A temporary HOME with helpers to lay out a library below "Marrowby".
using Library = marrowby_lib::index::testing::LibraryFolder;

}  // namespace marrowby_mcp::testing
