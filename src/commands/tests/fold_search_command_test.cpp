// The window's search command over real-shaped lecture files: a word is found as the student types
// it, in the transcript (through the index the build command made) and in the markers (through the
// kept marker lists), exactly where a plain fold written from Unicode's data says it is the same
// word (testing/fold_cases.h); a line cut inside a character or a byte-order mark hides nothing
// else, and a session whose record is a FIFO, which the window does not list, gives nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "marrowby_json/json.h"
#include "testing/fixtures.h"
#include "testing/fold_cases.h"

namespace {

using marrowby_lib::commands::Application;
using marrowby_lib::commands::dispatch;
using marrowby_lib::state::AppHandle;
using marrowby_lib::testing::fold_cases;
using nlohmann::json;

// The hits of one search as "source session text" (marker hits with their note).
std::set<std::string> hits_of(Application& app, const json& args) {
  auto r = dispatch(app, "search_hybrid", args);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  std::set<std::string> out;
  if (!r) return out;
  for (const json& hit : *r) {
    out.insert(hit.at("source").get<std::string>() + " " + hit.at("session_id").get<std::string>() +
               " " + hit.at("text").get<std::string>());
  }
  return out;
}

TEST(FoldSearchCommand, WordsAreFoundAsTypedInTranscriptsAndMarkers) {
  marrowby_lib::testing::TempHome home;
  marrowby_lib::testing::write_fold_library(home.library_root());
  Application app{AppHandle([](const std::string&, const json&) {})};
  auto built = dispatch(app, "build_search_index", json::object());
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->at("sessions_indexed"), fold_cases().size()) << "the FIFO's folder is none";
  EXPECT_EQ(built->at("transcript_chunks"), fold_cases().size());

  size_t found = 0;  // cases whose typed word finds something
  for (size_t k = 0; k < fold_cases().size(); ++k) {
    const auto& c = fold_cases()[k];
    SCOPED_TRACE(c.what);
    std::set<std::string> want;
    found += !marrowby_lib::testing::fold_finds(c.typed).empty();
    for (const std::string& session : marrowby_lib::testing::fold_finds(c.typed)) {
      const size_t j = std::stoul(session.substr(1));
      want.insert("transcript " + session + " " + marrowby_lib::testing::fold_line(j));
      want.insert("marker " + session + " " + marrowby_lib::testing::fold_note(j));
    }
    // Every source, as the window searches by default; as typed and as stored.
    EXPECT_EQ(hits_of(app, {{"query", c.typed}}), want) << c.typed;
    const std::set<std::string> as_stored = hits_of(app, {{"query", c.stored}});
    EXPECT_TRUE(as_stored.contains("transcript " + marrowby_lib::testing::fold_session(k) + " " +
                                   marrowby_lib::testing::fold_line(k)))
        << c.stored;
    // The markers alone, where the index is not asked.
    std::set<std::string> markers;
    for (const std::string& hit : want)
      if (hit.starts_with("marker ")) markers.insert(hit);
    EXPECT_EQ(hits_of(app, {{"query", c.typed}, {"include", {"marker"}}}), markers);
  }
  EXPECT_EQ(found, fold_cases().size() - 1) << "all but the word without its accent";
}

}  // namespace
