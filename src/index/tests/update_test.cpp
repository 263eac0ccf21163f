// The update of the lecture index, checked against a whole rebuild of the same library: random
// sequences of changes (notes, highlights, deletes of annotations, markers, transcript lines,
// slide text, new and deleted sessions, renamed courses, a session name in two courses, edits of
// the files behind the program's back), each followed by an update. After every update the
// updated index answers every query with the same hits as a fresh rebuild, and once its segments
// are merged (so deleted chunks no longer count in the word statistics) with the same scores in
// the same order; its manifest and record of sources are the rebuild's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "index/engine/engine_seams.h"
#include "index/engine/index_lag.h"
#include "index/engine/index_state.h"
#include "index/engine/kept_index.h"
#include "index/engine/kept_record.h"
#include "index/engine/library_sources.h"
#include "index/engine/open_index.h"
#include "index/engine/rebuild.h"
#include "index/engine/search.h"
#include "index/index_paths.h"
#include "index/lecture_index.h"
#include "index/manifest.h"
#include "kestrow/indexing/indexer/index_writer.h"
#include "library_files/names.h"
#include "library_fixture.h"

namespace marrowby_lib::index {
namespace {

namespace fs = std::filesystem;

const char* const kWords[] = {"entropy", "gradient", "lemma", "proof", "vector", "tensor",
                              "zebra",   "quantum",  "graph", "prime", "limit",  "orbit"};

using HitId =
    std::tuple<std::string, std::string, std::string, std::string, uint64_t, uint64_t, std::string>;

HitId id_of(const ChunkHit& h) {
  return {h.course,
          h.session_id,
          std::string(source_name(h.source)),
          h.doc_id.value_or(""),
          h.page.value_or(0),
          h.timestamp_ms.value_or(0),
          h.text};
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class IndexUpdate : public testing::LibraryFixture {
 protected:
  LibraryIndexState index_state_;

 protected:
  std::string words(std::mt19937& rng, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) {
      if (k) out += ' ';
      out += kWords[rng() % std::size(kWords)];
    }
    return out;
  }

  std::vector<fs::path> sessions() const {
    std::vector<fs::path> out;
    for (const auto& course : fs::directory_iterator(root())) {
      if (!course.is_directory() || course.path().filename().string().starts_with(".")) continue;
      for (const auto& s : fs::directory_iterator(course.path()))
        if (s.is_directory()) out.push_back(s.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> courses() const {
    std::vector<std::string> out;
    for (const auto& c : fs::directory_iterator(root()))
      if (c.is_directory() && !c.path().filename().string().starts_with("."))
        out.push_back(c.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // One random change of the library; what it was, for the failure's message.
  std::string change(std::mt19937& rng) {
    const auto all = sessions();
    const int kind = all.empty() ? 0 : int(rng() % 11);
    const fs::path s = all.empty() ? fs::path() : all[rng() % all.size()];
    const std::string ts = std::to_string(1 + rng() % 100000);
    switch (kind) {
      case 0: {
        const std::string course = "course " + std::to_string(rng() % 3);
        session(course, rng() % 2
                            ? std::vector<std::vector<std::vector<std::string>>>{{{words(rng, 3)},
                                                                                  {words(rng, 2)}}}
                            : std::vector<std::vector<std::vector<std::string>>>{});
        return "new session in " + course;
      }
      case 1:
        event(s,
              (R"({"t":"transcript","timestamp_ms":)" + ts + R"(,"text":")" + words(rng, 4) + "\"}")
                  .c_str());
        return "transcript line in " + s.string();
      case 2:
      case 3: {
        const std::string id = "a" + std::to_string(rng() % 4);
        const char* kind_name = kind == 2 ? "text" : "highlight";
        event(s, (R"({"t":"slide_annotation","annotation_id":")" + id + R"(","kind":")" +
                  kind_name + R"(","document_id":"d","slide_page":1,"timestamp_ms":)" + ts +
                  R"(,"geometry":{"content":")" + words(rng, 2) + "\"}}")
                     .c_str());
        return std::string(kind_name) + " in " + s.string();
      }
      case 4:
        event(s, (R"({"t":"slide_annotation_delete","annotation_id":"a)" +
                  std::to_string(rng() % 4) + "\"}")
                     .c_str());
        return "annotation deleted in " + s.string();
      case 5:
        event(s, (R"({"t":"marker","timestamp_ms":)" + ts + R"(,"marker":"!","note":")" +
                  words(rng, 2) + "\"}")
                     .c_str());
        return "marker in " + s.string();
      case 6: {  // the slide text rewritten behind the program's back
        for (const auto& f : fs::directory_iterator(s)) {
          if (!f.path().string().ends_with(library_files::kSlideTextSuffix)) continue;
          nlohmann::json j = nlohmann::json::parse(read_text(f.path()));
          for (auto& page : j["pages"]) page["text"] = words(rng, 3);
          write_text(f.path(), j.dump());
          return "slide text rewritten in " + s.string();
        }
        return "no slide text in " + s.string();
      }
      case 7:
        fs::remove_all(s);
        return "session deleted: " + s.string();
      case 8: {
        const auto names = courses();
        const std::string from = names[rng() % names.size()];
        const std::string to = from + " renamed";
        if (fs::exists(root() / to)) return "no rename";
        fs::rename(root() / from, root() / to);
        return "course renamed: " + from;
      }
      case 9: {  // the event log edited behind the program's back: its lines shuffled and cut
        std::string log = read_text(s / "events.jsonl");
        std::vector<std::string> lines;
        for (size_t at = 0; at < log.size();) {
          size_t end = log.find('\n', at);
          if (end == std::string::npos) end = log.size();
          lines.push_back(log.substr(at, end - at));
          at = end + 1;
        }
        if (!lines.empty()) lines.erase(lines.begin() + rng() % lines.size());
        std::shuffle(lines.begin(), lines.end(), rng);
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        write_text(s / "events.jsonl", out);
        return "event log edited in " + s.string();
      }
      default: {  // the same session folder name in another course (a copy synced in)
        const auto names = courses();
        const std::string course = names[rng() % names.size()];
        const fs::path copy = root() / course / s.filename();
        if (fs::exists(copy)) return "no copy";
        fs::copy(s, copy, fs::copy_options::recursive);
        return "session copied into " + course;
      }
    }
  }

  // Every query's hits, in the order given.
  std::map<std::string, std::vector<ChunkHit>> answers() {
    std::map<std::string, std::vector<ChunkHit>> out;
    std::vector<std::string> queries(std::begin(kWords), std::end(kWords));
    queries.push_back("entropy OR proof");
    queries.push_back("\"gradient vector\"");
    queries.push_back("zebra quantum limit");
    for (const std::string& q : queries) {
      // The index on disk alone: what the update made of it.
      auto hits =
          search_hybrid(caches_.indexes, engine_query_runner(), q, std::nullopt, 200, std::nullopt);
      EXPECT_TRUE(hits) << q << ": " << hits.error();
      EXPECT_LT(hits->size(), 200u) << "the library grew past what one answer shows";
      out[q] = hits ? std::move(*hits) : std::vector<ChunkHit>{};
    }
    return out;
  }

  // The index's segments merged into one, so that what the update deleted no longer counts.
  void settle() {
    auto opened = open_or_create_index();
    ASSERT_TRUE(opened) << opened.error();
    auto metas = opened->index.searchable_segment_metas();
    ASSERT_TRUE(metas);
    if (metas->size() > 1 || (metas->size() == 1 && (*metas)[0].has_deletes())) {
      auto writer = opened->index.writer(1, kWriterMemoryBudget);
      ASSERT_TRUE(writer) << writer.error().to_string();
      std::vector<kestrow::segment::index::SegmentId> ids;
      for (const auto& m : *metas) ids.push_back(m.id());
      auto merged = writer->merge(std::move(ids)).wait();
      ASSERT_TRUE(merged) << merged.error().to_string();
      std::move(*writer).wait_merging_threads();
    }
    caches_.indexes.release();
  }

  static std::multiset<HitId> ids(const std::vector<ChunkHit>& hits) {
    std::multiset<HitId> out;
    for (const ChunkHit& h : hits) out.insert(id_of(h));
    return out;
  }
  // Hits with their scores, ties in a fixed order: what two indexes of the same content share.
  static std::vector<std::pair<float, HitId>> scored(const std::vector<ChunkHit>& hits) {
    std::vector<std::pair<float, HitId>> out;
    for (const ChunkHit& h : hits) out.emplace_back(h.score, id_of(h));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    return out;
  }

  // The record with the moments its stamps were taken left out: the same files read at two times.
  static LibrarySources without_times(LibrarySources sources) {
    for (auto& [course, sessions] : sources.courses)
      for (auto& [session, s] : sessions) s.stamped_ns = 0;
    return sources;
  }

  static Manifest manifest_now() {
    auto m = parse_manifest(read_text(*manifest_path()));
    EXPECT_TRUE(m) << m.error();
    if (!m) return {};
    m->last_built_at.reset();
    return *m;
  }

  std::expected<IndexStatus, std::string> update(IndexLag* lag = nullptr) {
    return update_search_index(engine_writer_factory(), nullptr, *clock_, &caches_, lag);
  }
  std::expected<IndexStatus, std::string> rebuild() {
    return build_search_index(engine_writer_factory(), nullptr, *clock_);
  }

  // The updated index against a rebuild of the same library; the updated one is kept.
  void compare_with_rebuild(const std::string& story) {
    SCOPED_TRACE(story);
    const auto updated = answers();
    const Manifest updated_manifest = manifest_now();
    auto updated_sources = read_library_sources();
    ASSERT_TRUE(updated_sources && *updated_sources);

    const fs::path kept = inputs_.path() / "kept index";
    fs::remove_all(kept);
    fs::copy(root() / ".index", kept, fs::copy_options::recursive);
    settle();
    const auto settled = answers();

    caches_.indexes.release();
    fs::remove_all(root() / ".index");
    ASSERT_TRUE(rebuild());
    const auto rebuilt = answers();
    EXPECT_EQ(updated_manifest, manifest_now());
    auto rebuilt_sources = read_library_sources();
    ASSERT_TRUE(rebuilt_sources && *rebuilt_sources);
    EXPECT_EQ(without_times(**updated_sources), without_times(**rebuilt_sources));

    for (const auto& [q, hits] : rebuilt) {
      EXPECT_EQ(ids(updated.at(q)), ids(hits)) << "query " << q;
      EXPECT_EQ(scored(settled.at(q)), scored(hits)) << "query " << q;
      std::vector<float> settled_order, rebuilt_order;
      for (const ChunkHit& h : settled.at(q)) settled_order.push_back(h.score);
      for (const ChunkHit& h : hits) rebuilt_order.push_back(h.score);
      EXPECT_EQ(settled_order, rebuilt_order) << "query " << q;
    }

    caches_.indexes.release();
    fs::remove_all(root() / ".index");
    fs::rename(kept, root() / ".index");
  }
};

// Each update either by its own whole pass over the library, or told what changed by the lag of
// the program (the window's follower's), which watches the library.
TEST_F(IndexUpdate, RandomChangesGiveWhatARebuildGives) {
  for (const bool told : {false, true})
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE("seed " + std::to_string(seed) +
                   (told ? ", told by the lag" : ", by a whole pass"));
      std::mt19937 rng(seed);
      caches_.indexes.release();
      fs::remove_all(root());
      fs::create_directories(root());
      for (int k = 0; k < 3; ++k) change(rng);
      ASSERT_TRUE(rebuild());
      LibraryWatch watcher;
      IndexLag lag(IndexLag::Options{.watcher = &watcher});
      std::string story;
      for (int round = 0; round < 10; ++round) {
        const int n = 1 + int(rng() % 3);
        for (int k = 0; k < n; ++k) story += change(rng) + "; ";
        auto status = update(told ? &lag : nullptr);
        ASSERT_TRUE(status) << status.error();
        compare_with_rebuild(story);
        if (HasFailure()) return;
      }
    }
}

// Told by the lag, an update looks at the files of the sessions that changed, not at every
// session's as its own whole pass does, and takes in the same.
TEST_F(IndexUpdate, ToldByTheLagLooksOnlyAtWhatChanged) {
  std::vector<fs::path> all;
  for (int k = 0; k < 30; ++k) {
    all.push_back(session("course " + std::to_string(k % 3)));
    event(all.back(), R"({"t":"transcript","timestamp_ms":5,"text":"limit"})");
  }
  // Settled before the rebuild: its record is sure of every file.
  let_files_settle();
  ASSERT_TRUE(rebuild());
  LibraryWatch watcher;
  IndexLag lag(IndexLag::Options{.watcher = &watcher, .sources = &caches_.sources});
  uint64_t chunks = 30;
  struct Case {
    const char* word;
    bool told;
  };
  uint64_t taken[2] = {0, 0};
  for (const Case c : {Case{"entropy", true}, Case{"gradient", false}}) {
    SCOPED_TRACE(c.told ? "told by the lag" : "by a whole pass");
    auto record = caches_.record.read();
    ASSERT_TRUE(record && record->usable());
    auto lagging = lag.behind(root(), record->sources, std::nullopt);
    ASSERT_TRUE(lagging && lagging->empty());
    const uint64_t seen = lag.generation();
    event(all[7],
          (std::string(R"({"t":"transcript","timestamp_ms":9,"text":")") + c.word + "\"}").c_str());
    ASSERT_TRUE(lag.wait_for_change(seen, 60000));
    let_files_settle();
    const uint64_t before = caches_.sources.file_statuses_taken();
    auto status = update(c.told ? &lag : nullptr);
    ASSERT_TRUE(status) << status.error();
    taken[c.told ? 0 : 1] = caches_.sources.file_statuses_taken() - before;
    EXPECT_EQ(status->transcript_chunks, ++chunks);
    auto hits = index_state_.desktop_index().search({.query = c.word});
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(hits->size(), 1u);
  }
  // The changed session's record and log, looked at by the lag and by the walk that takes it in.
  EXPECT_LE(taken[0], 4u);
  EXPECT_GE(taken[1], 2u * all.size()) << "the whole pass looks at every session";
}

TEST_F(IndexUpdate, FindsNothingToDoAndRewritesNothingWhenNothingChanged) {
  const fs::path s = session("physics");
  event(s, R"({"t":"transcript","timestamp_ms":5,"text":"entropy rises"})");
  let_files_settle();
  ASSERT_TRUE(rebuild());
  const auto meta = fs::last_write_time(root() / ".index" / "kestrow" / "meta.json");
  const auto sources = read_text(root() / ".index" / "sources.json");
  auto status = update();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->total_chunks, 1u);
  EXPECT_EQ(fs::last_write_time(root() / ".index" / "kestrow" / "meta.json"), meta);
  EXPECT_EQ(read_text(root() / ".index" / "sources.json"), sources);
}

TEST_F(IndexUpdate, AsksForARebuildWhereOnlyOneCanHelp) {
  const fs::path s = session("physics");
  // No index at all; then an index without its record of sources (an earlier version's).
  EXPECT_EQ(update(), std::unexpected(std::string(kNeedsRebuildText)));
  ASSERT_TRUE(rebuild());
  fs::remove(root() / ".index" / "sources.json");
  EXPECT_EQ(update(), std::unexpected(std::string(kNeedsRebuildText)));
  ASSERT_TRUE(rebuild());
  write_text(root() / ".index" / "sources.json", "{");
  EXPECT_EQ(update(), std::unexpected(std::string(kNeedsRebuildText)));
}

// A session whose update was begun and not finished is taken in by the next update even though
// its files no longer differ from the record.
TEST_F(IndexUpdate, TakesInAgainWhatAKilledUpdateLeftPending) {
  const fs::path s = session("physics");
  ASSERT_TRUE(rebuild());
  // As if an update had written its pending list, the transcript line had been added and the
  // process had died before the commit.
  event(s, R"({"t":"transcript","timestamp_ms":5,"text":"entropy rises"})");
  auto known = read_library_sources();
  ASSERT_TRUE(known && *known);
  LibrarySources pending = **known;
  pending.pending.insert(s.filename().string());
  auto& entry = pending.courses.at("physics").at(s.filename().string());
  auto base = marrowby_lib::common::open_base_folder(root());
  ASSERT_TRUE(base);
  const SessionSources now =
      stamps_now(caches_.sources, base->get(), "physics", s.filename().string(), entry);
  entry.record = now.record;
  entry.events = now.events;
  ASSERT_TRUE(write_library_sources(pending));

  auto status = update();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->transcript_chunks, 1u);
  auto hits = index_state_.desktop_index().search({.query = "entropy"});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  auto after = read_library_sources();
  ASSERT_TRUE(after && *after);
  EXPECT_TRUE((*after)->pending.empty());
}

}  // namespace
}  // namespace marrowby_lib::index
