#pragma once
// A lecture library in a temporary HOME, made with the library's own operations: sessions from
// create_session (real PDFs imported, their slide-text files written from the text layer) and
// events appended through the event log. Also a chunk sink that keeps what it is given.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "events/event_log.h"
#include "index/engine/engine_caches.h"
#include "index/engine/library_walk.h"
#include "index/unsure_stamps.h"
#include "session/session_ops.h"
#include "slide_text/tests/test_pdf.h"
#include "state/app_state.h"
#include "testing/fixtures.h"
#include "testing/settled_files.h"

namespace marrowby_lib::index::testing {

class LibraryFixture : public ::testing::Test {
 protected:
  LibraryFixture() { state_.clock = clock_; }
  std::filesystem::path root() const { return home_.library_root(); }

  // A new session of `course` with one imported PDF per entry (pages of lines); its folder.
  std::filesystem::path session(
      const std::string& course,
      const std::vector<std::vector<std::vector<std::string>>>& pdfs = {}) {
    std::vector<std::string> paths;
    for (size_t k = 0; k < pdfs.size(); ++k) {
      const auto pdf = inputs_.path() / ("deck " + std::to_string(k) + ".pdf");
      marrowby_lib::testing::write_file(pdf, marrowby_lib::slide_text::testing::make_pdf(pdfs[k]));
      paths.push_back(pdf.string());
    }
    clock_->set(clock_->now() + std::chrono::seconds(1));  // a fresh folder name
    auto meta = session::create_session(state_, course, paths, std::nullopt);
    EXPECT_TRUE(meta.has_value()) << meta.error();
    return root() / course / (meta ? meta->session_id : "");
  }

  void event(const std::filesystem::path& folder, const char* json_text) {
    auto r = events::append_event_line(folder, nlohmann::json::parse(json_text));
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  // Waits until every file of the library was last written long enough ago that a stamp taken
  // now is sure of it (index/unsure_stamps.h): what a library left alone for a moment is like.
  void let_files_settle() {
    marrowby_lib::testing::let_files_settle(root(), std::chrono::nanoseconds(kUnsureWithinNs));
  }

  marrowby_lib::testing::TempHome home_;
  marrowby_lib::testing::ScopedTimeZone tz_{"UTC"};
  std::shared_ptr<marrowby_lib::common::FixedClock> clock_ =
      std::make_shared<marrowby_lib::common::FixedClock>(
          std::chrono::sys_days(std::chrono::year(2025) / 3 / 3));
  state::AppState state_;
  marrowby_lib::testing::TempDir inputs_;
  // What the test's searches and updates keep between calls, as a program's index state keeps it.
  EngineCaches caches_;
};

// Keeps every chunk; `on_add` runs before each one is kept and may fail it.
class KeepingSink : public ChunkSink {
 public:
  kestrow::Result<void> add(const Chunk& chunk) override {
    if (on_add) {
      if (auto r = on_add(chunk); !r) return r;
    }
    chunks.push_back(chunk);
    return {};
  }

  std::vector<Chunk> chunks;
  std::function<kestrow::Result<void>(const Chunk&)> on_add;
};

}  // namespace marrowby_lib::index::testing
