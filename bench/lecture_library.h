#pragma once
// The generated lecture library of the lecture-index benchmarks, the size of a four-year degree at
// 2,000 sessions: 20 courses (MARROWBY_BENCH_COURSES sets another number), the sessions dealt to
// them in turn; each session holds 1,000 transcript lines drawn in order from the
// corpus's lines, 20 slide annotations (highlights and notes, some updated, one deleted), 4
// markers with short notes of their own and one 30-page slide deck with its slide-text file.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace bench_lecture {

namespace fs = std::filesystem;

inline constexpr int kDefaultCourses = 20;

// The number of courses: MARROWBY_BENCH_COURSES when it is a positive number, else 20.
inline int course_count() {
  static const int n = [] {
    const char* text = std::getenv("MARROWBY_BENCH_COURSES");
    const int given = text != nullptr ? std::atoi(text) : 0;
    return given > 0 ? given : kDefaultCourses;
  }();
  return n;
}
inline constexpr int kLinesPerSession = 1000;
inline constexpr int kAnnotations = 20;
inline constexpr int kSlidePages = 30;
inline constexpr int kMarkers = 4;

inline std::string course_name(int k) { return "Course " + std::to_string(k); }

inline void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// What the library holds for the lecture index, as the generator wrote it: every transcript line,
// live annotation (with its last content; "note" or "highlight") and slide page, with its source,
// its course number and its text.
using ChunkSink = std::function<void(const char* source, int course, const std::string& text)>;

// Writes a library of `sessions` sessions below `root`, its text drawn in turn from `verses`;
// returns its size in bytes. Each chunk is also handed to `on_chunk` when given; with `write_files`
// false nothing is written (the chunks of a library written earlier with the same arguments).
inline uint64_t make_library(const fs::path& root, int sessions,
                             const std::vector<std::string>& verses, const ChunkSink& on_chunk = {},
                             bool write_files = true) {
  const auto chunk = [&](const char* source, int course, const std::string& text) {
    if (on_chunk) on_chunk(source, course, text);
  };
  const auto write = [&](const fs::path& p, const std::string& bytes) {
    if (write_files) bench_lecture::write(p, bytes);
  };
  uint64_t bytes = 0;
  size_t next = 0;
  const auto verse = [&] { return verses[next++ % verses.size()]; };
  for (int s = 0; s < sessions; ++s) {
    const std::string course = course_name(s % course_count());
    const std::string session = "session-" + std::to_string(s);
    const fs::path folder = root / course / session;
    if (write_files) fs::create_directories(folder);

    std::string log;
    for (int k = 0; k < kLinesPerSession; ++k) {
      const std::string line = verse();
      chunk("transcript", s % course_count(), line);
      log += nlohmann::json{{"t", "transcript"},
                            {"text", line},
                            {"timestamp_ms", k * 3000},
                            {"end_ms", k * 3000 + 2500},
                            {"source", "whisper"}}
                 .dump();
      log += '\n';
    }
    for (int k = 0; k < kAnnotations; ++k) {
      const std::string id = "a" + std::to_string(k);
      std::string content = verse();
      log += nlohmann::json{{"t", "slide_annotation"},
                            {"annotation_id", id},
                            {"kind", k % 2 == 0 ? "highlight" : "text"},
                            {"document_id", "doc_0"},
                            {"slide_page", k + 1},
                            {"timestamp_ms", k * 60000},
                            {"geometry", {{"content", content}}},
                            {"style", {{"color", "#ff0"}}}}
                 .dump();
      log += '\n';
      if (k % 5 == 0) {
        content = verse();
        log += nlohmann::json{{"t", "slide_annotation_update"},
                              {"annotation_id", id},
                              {"geometry", {{"content", content}}}}
                   .dump();
        log += '\n';
      }
      if (k != 3)
        chunk(k % 2 == 0 ? "highlight" : "note", s % course_count(), content);  // a3 is deleted
    }
    log += R"({"annotation_id":"a3","t":"slide_annotation_delete","timestamp_ms":0})"
           "\n";
    for (int k = 0; k < kMarkers; ++k) {
      log += nlohmann::json{{"t", "marker"},
                            {"marker", k % 2 == 0 ? "Exam" : "Important"},
                            {"note", k % 2 == 0 ? "revise this slide" : "ask in office hours"},
                            {"slide_page", k + 1},
                            {"timestamp_ms", k * 600000 + 1000}}
                 .dump();
      log += '\n';
    }
    write(folder / "events.jsonl", log);

    nlohmann::json pages = nlohmann::json::array();
    for (int p = 1; p <= kSlidePages; ++p) {
      std::string text = verse();
      text += "\n" + verse();
      chunk("slide", s % course_count(), text);
      pages.push_back({{"index", p}, {"text", text}});
    }
    const std::string sidecar = nlohmann::ordered_json{
        {"doc_id", "doc_0"},
        {"source_filename", "slides.pdf"},
        {"pages", pages}}.dump(2);
    write(folder / "slides.pdf.text.json", sidecar);
    const std::string meta = nlohmann::ordered_json{
        {"session_id", session},
        {"course", course},
        {"date", "2025-03-03"},
        {"documents",
         {{{"id", "doc_0"},
           {"title", "slides"},
           {"original_filename", "slides.pdf"},
           {"pdf_filename", "slides.pdf"},
           {"kind", "pdf"},
           {"viewable", true},
           {"error", nullptr}}}}}.dump(2);
    write(folder / "session.json", meta);
    bytes += log.size() + sidecar.size() + meta.size();
  }
  return bytes;
}

}  // namespace bench_lecture
