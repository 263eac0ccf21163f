// The desktop program as the window tests run it: the program itself, with a hold on its index
// rebuilds. While MARROWBY_TEST_REBUILD_GATE names a FIFO, each rebuild waits at its first progress
// report until a writer opens the FIFO and closes it again (testing/rebuild_gate.h); unset, it
// holds nothing.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "commands/commands.h"
#include "run.h"
#include "testing/rebuild_gate.h"

int main() {
  const char* fifo = std::getenv("MARROWBY_TEST_REBUILD_GATE");
  if (fifo == nullptr || *fifo == '\0') marrowby_lib::run();
  marrowby_lib::run([fifo = std::filesystem::path(fifo)](marrowby_lib::commands::Application& app) {
    app.rebuild_progress = [fifo]() -> marrowby_lib::index::ProgressSink {
      auto gate = std::make_shared<marrowby_lib::testing::RebuildGate>(fifo);
      return [gate](const marrowby_lib::index::BuildProgress&) { gate->pass(); };
    };
  });
}
