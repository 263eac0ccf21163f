// Builds the lecture search index of the library in $HOME the way the desktop program's "Build
// search index" does, so that the interoperability test can run the assistant's search tools over
// a built index. Prints each progress payload and then the status, one compact JSON line each;
// exits 1 with the error text on standard error when the rebuild fails.
#include <cstdio>

#include "common/clock.h"
#include "index/lecture_index.h"
#include "index/library_index_state.h"
#include "marrowby_json/json.h"

int main() {
  namespace index = marrowby_lib::index;
  const index::LibraryIndexState state;
  auto status = state.desktop_index().rebuild(
      [](const index::BuildProgress& p) {
        std::puts(marrowby_json::dump_compact(index::progress_payload(p)).c_str());
      },
      *marrowby_lib::common::shared_system_clock());
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().c_str());
    return 1;
  }
  std::puts(marrowby_json::dump_compact(index::to_json(*status)).c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}
