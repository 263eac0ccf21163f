// The desktop program as the window tests run it: the program itself, with a hold on its index
// rebuilds and a bound of its own on its end. While MARROWBY_TEST_REBUILD_GATE names a FIFO, each
// rebuild waits at its first progress report until a writer opens the FIFO and closes it again
// (testing/rebuild_gate.h); unset, it holds nothing. MARROWBY_TEST_END_BOUND_MS, a number of
// milliseconds, is how long the end may take before what still runs is dropped (unset: the
// program's own bound).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "commands/commands.h"
#include "run.h"
#include "testing/rebuild_gate.h"

int main() {
  marrowby_lib::startup::RunOptions options;
  if (const char* bound = std::getenv("MARROWBY_TEST_END_BOUND_MS"); bound != nullptr && *bound)
    options.end_bound = std::chrono::milliseconds(std::strtoll(bound, nullptr, 10));
  const char* fifo = std::getenv("MARROWBY_TEST_REBUILD_GATE");
  if (fifo != nullptr && *fifo != '\0') {
    options.setup_application =
        [fifo = std::filesystem::path(fifo)](marrowby_lib::commands::Application& app) {
          app.rebuild_progress = [fifo]() -> marrowby_lib::index::ProgressSink {
            auto gate = std::make_shared<marrowby_lib::testing::RebuildGate>(fifo);
            return [gate](const marrowby_lib::index::BuildProgress&) { gate->pass(); };
          };
        };
  }
  marrowby_lib::run(options);
}
