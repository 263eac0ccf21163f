#pragma once
// A library changed at random behind the index, for the tests that hold the answers of every
// search against a fresh rebuild of the library as it stands. Sessions of a few courses whose
// transcript lines, notes, highlights, markers and slide pages are made of a small vocabulary (so
// that each query finds many of them), changed the ways a student, a second computer syncing the
// library or another program change it: lines appended or cut, annotations added, edited and
// deleted, slide text rewritten, a deck listed or no longer listed, sessions added, deleted and
// copied into another course, files written again byte for byte (in place or by a rename over
// them), and courses renamed. A hidden course and a hidden session folder are no sessions of the
// library for any search.
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fixtures.h"

namespace marrowby_lib::index::testing {

class RandomLibrary {
 public:
  static constexpr std::array<const char*, 12> kWords = {"entropy", "heat",  "engine", "carnot",
                                                         "cycle",   "ideal", "gas",    "protein",
                                                         "fold",    "work",  "Wärme",  "reservoir"};
  static constexpr std::array<const char*, 3> kLabels = {"Exam", "Question", "Review"};

  RandomLibrary(std::filesystem::path root, uint32_t seed) : root_(std::move(root)), rng_(seed) {}

  // A first library of `sessions` sessions over three courses.
  void populate(size_t sessions) {
    static const char* const kCourses[] = {"Physics", "Biology", "Chemie Ü"};
    for (size_t k = 0; k < sessions; ++k) add_session(kCourses[k % 3]);
    // Neither is a session of the library: a hidden course, a hidden session folder.
    add_session_at(root_ / ".trash" / "s-hidden-course");
    add_session_at(root_ / "Physics" / ".s-hidden");
  }

  // One change at random; what it did, for a test's trace.
  std::string change() {
    const auto all = sessions();
    if (all.size() < 2) return add_session(pick_course());
    const std::filesystem::path s = all[below(all.size())];
    const std::string where = s.parent_path().filename().string() + "/" + s.filename().string();
    switch (below(16)) {
      case 0:
      case 1:
      case 2:
        append(s, {{"t", "transcript"},
                   {"text", text()},
                   {"timestamp_ms", next_time()},
                   {"end_ms", time_ + 500}});
        return "line in " + where;
      case 3:
        return cut_last_line(s) ? "last line cut in " + where : "nothing to cut in " + where;
      case 4:
      case 5: {
        const char* kind = below(2) ? "text" : "highlight";
        append(s, {{"t", "slide_annotation"},
                   {"annotation_id", "a" + std::to_string(++ids_)},
                   {"kind", kind},
                   {"document_id", "doc_0"},
                   {"slide_page", 1 + below(3)},
                   {"timestamp_ms", next_time()},
                   {"geometry", {{"content", text()}}}});
        return std::string(kind) + " in " + where;
      }
      case 6:
      case 7: {
        const auto ids = annotation_ids(s);
        if (ids.empty()) return "no annotation in " + where;
        const std::string& id = ids[below(ids.size())];
        if (below(2)) {
          append(s, {{"t", "slide_annotation_update"},
                     {"annotation_id", id},
                     {"geometry", {{"content", text()}}}});
          return "annotation " + id + " edited in " + where;
        }
        append(s, {{"t", "slide_annotation_delete"}, {"annotation_id", id}});
        return "annotation " + id + " deleted in " + where;
      }
      case 8:
        append(s, {{"t", "marker"},
                   {"marker", kLabels[below(kLabels.size())]},
                   {"note", text()},
                   {"slide_page", 1 + below(3)},
                   {"timestamp_ms", next_time()}});
        return "marker in " + where;
      case 9:
        write_slides(s);
        return "slide text rewritten in " + where;
      case 10:
        return add_session(below(4) == 0 ? "Course " + std::to_string(++ids_) : pick_course());
      case 11:
        if (all.size() <= 3) return "kept " + where;
        std::filesystem::remove_all(s);
        return "deleted " + where;
      case 12: {
        const std::string to = pick_course();
        const auto copy = root_ / to / s.filename();
        if (std::filesystem::exists(copy)) return "already copied " + where;
        std::filesystem::create_directories(copy.parent_path());
        std::filesystem::copy(s, copy, std::filesystem::copy_options::recursive);
        return "copied " + where + " to " + to;
      }
      case 13: {
        const char* name = below(2) ? "events.jsonl" : "session.json";
        const std::string bytes = read(s / name);
        if (below(2)) {
          marrowby_lib::testing::write_file(s / name, bytes);
        } else {
          marrowby_lib::testing::write_file(s / (std::string(name) + ".tmp"), bytes);
          std::filesystem::rename(s / (std::string(name) + ".tmp"), s / name);
        }
        return std::string(name) + " written again in " + where;
      }
      case 14: {
        const auto course = s.parent_path();
        const auto to = root_ / ("Course " + std::to_string(++ids_));
        std::filesystem::rename(course, to);
        return "renamed " + course.filename().string() + " to " + to.filename().string();
      }
      default: {
        const bool listed = read(s / "session.json").find("deck.pdf") != std::string::npos;
        write_record(s, !listed);
        return std::string(listed ? "deck no longer listed in " : "deck listed again in ") + where;
      }
    }
  }

  // The session folders of the library as every search reads it, sorted.
  std::vector<std::filesystem::path> sessions() const {
    std::vector<std::filesystem::path> out;
    if (!std::filesystem::exists(root_)) return out;
    for (const auto& course : std::filesystem::directory_iterator(root_)) {
      if (!course.is_directory() || hidden(course.path())) continue;
      for (const auto& s : std::filesystem::directory_iterator(course.path())) {
        if (s.is_directory() && !hidden(s.path())) out.push_back(s.path());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

 private:
  static bool hidden(const std::filesystem::path& p) {
    return p.filename().string().starts_with(".");
  }

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  uint64_t next_time() { return time_ += 1000; }

  std::string pick_course() {
    std::vector<std::string> courses;
    for (const auto& s : sessions()) courses.push_back(s.parent_path().filename().string());
    std::sort(courses.begin(), courses.end());
    courses.erase(std::unique(courses.begin(), courses.end()), courses.end());
    if (courses.empty()) return "Physics";
    return courses[below(courses.size())];
  }

  std::string text() {
    std::string out;
    const size_t n = 2 + below(4);
    for (size_t k = 0; k < n; ++k) {
      if (k) out += ' ';
      out += kWords[below(kWords.size())];
    }
    return out;
  }

  std::string add_session(const std::string& course) {
    const std::string id = "s" + std::to_string(++ids_);
    add_session_at(root_ / course / id);
    return "added " + course + "/" + id;
  }

  void add_session_at(const std::filesystem::path& s) {
    write_record(s, true);
    write_slides(s);
    for (int k = 0; k < 3; ++k)
      append(s, {{"t", "transcript"}, {"text", text()}, {"timestamp_ms", next_time()}});
    append(s, {{"t", "slide_annotation"},
               {"annotation_id", "a" + std::to_string(++ids_)},
               {"kind", "text"},
               {"document_id", "doc_0"},
               {"slide_page", 1},
               {"geometry", {{"content", text()}}}});
    append(s, {{"t", "marker"}, {"marker", "Exam"}, {"note", text()}, {"timestamp_ms", 1}});
  }

  void write_record(const std::filesystem::path& s, bool deck_listed) {
    nlohmann::json record{{"date", "2025-03-03"}, {"documents", nlohmann::json::array()}};
    if (deck_listed) record["documents"].push_back({{"id", "doc_0"}, {"pdf_filename", "deck.pdf"}});
    marrowby_lib::testing::write_file(s / "session.json", record.dump(2));
  }

  void write_slides(const std::filesystem::path& s) {
    nlohmann::json pages = nlohmann::json::array();
    const size_t n = 1 + below(3);
    for (size_t k = 1; k <= n; ++k) pages.push_back({{"index", k}, {"text", text()}});
    marrowby_lib::testing::write_file(s / "deck.pdf.text.json",
                                      nlohmann::json{{"pages", pages}}.dump());
  }

  static void append(const std::filesystem::path& s, const nlohmann::json& event) {
    std::filesystem::create_directories(s);
    std::ofstream(s / "events.jsonl", std::ios::app | std::ios::binary) << event.dump() << "\n";
  }

  static bool cut_last_line(const std::filesystem::path& s) {
    std::string bytes = read(s / "events.jsonl");
    if (bytes.empty()) return false;
    bytes.pop_back();
    const size_t cut = bytes.rfind('\n');
    bytes.resize(cut == std::string::npos ? 0 : cut + 1);
    marrowby_lib::testing::write_file(s / "events.jsonl", bytes);
    return true;
  }

  static std::vector<std::string> annotation_ids(const std::filesystem::path& s) {
    std::vector<std::string> ids;
    std::istringstream lines(read(s / "events.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      const auto event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_object() && event.value("t", "") == "slide_annotation")
        ids.push_back(event.value("annotation_id", ""));
    }
    return ids;
  }

  std::filesystem::path root_;
  std::mt19937 rng_;
  uint64_t time_ = 0;
  uint64_t ids_ = 0;
};

// A copy of the folder `from` (a library with its index) at `to` as `cp -a` makes it: every file
// a new inode with the bytes and the modification time of the original.
inline void copy_keeping_times(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  fs::create_directories(to);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path there = to / fs::relative(entry.path(), from);
    if (entry.is_directory()) {
      fs::create_directories(there);
    } else if (entry.is_regular_file()) {
      fs::copy_file(entry.path(), there, fs::copy_options::overwrite_existing);
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) == 0) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, there.c_str(), times, 0);
      }
    }
  }
}

// Every file of the library's sessions written again as a sync tool brings it over: the same
// bytes to a temporary file beside it, renamed into its place.
inline void write_again_by_rename(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && !entry.path().string().starts_with((root / ".index").string()))
      files.push_back(entry.path());
  }
  for (const fs::path& file : files) {
    const fs::path partial = file.parent_path() / ("." + file.filename().string() + ".partial");
    marrowby_lib::testing::write_file(partial, RandomLibrary::read(file));
    fs::rename(partial, file);
  }
}

}  // namespace marrowby_lib::index::testing
