#include "index/engine/library_walk.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "index/library_fs.h"
#include "index/live_annotations.h"
#include "library_files/document_walk.h"
#include "library_files/event_lines.h"
#include "library_files/names.h"
#include "library_files/session_documents.h"
#include "library_files/session_files.h"
#include "marrowby_json/json.h"
#include "marrowby_json/members.h"
#include "marrowby_json/utf8.h"

namespace marrowby_lib::index {

namespace {

using library_files::SessionFiles;
using marrowby_json::string_member;
using marrowby_json::utf8::trim;

// One session's share of the walk. `chunk` carries the course and session already; the passes
// fill in the rest and hand it to the sink.
// A transcript line of a log, as much of it as its chunk and its take's fold need.
struct SaidLine {
  std::optional<std::string_view> text;  // "text" when a string (in the log's bytes, or kept)
  uint64_t timestamp_ms = 0;
  uint64_t take = 1;  // the take it stands in, then the one it names
  std::optional<uint64_t> named_take;
  std::optional<uint64_t> run;
};

class SessionPass {
 public:
  SessionPass(int root, const std::string& course, const std::string& session, ChunkSink& sink,
              WalkResult& totals)
      : files_(root, course, session), sink_(sink), totals_(totals) {
    chunk_.course = course;
    chunk_.session_id = session;
    entry_.course = course;
  }

  // The session's entry; none for a folder that the library's listing leaves out.
  std::expected<std::optional<SessionEntry>, std::string> run() {
    // A record that is there but is no file (a link, a FIFO, a device, a folder) makes no session
    // of the folder, in the window's listing or here; one that is missing or is not JSON still
    // lets the folder's events and slides be found.
    sources_.stamped_ns = wall_clock_ns();
    sources_.record = FileStamp::of(files_.status(library_files::kSessionFile));
    sources_.events = FileStamp::of(files_.event_log_status());
    if (files_.record_refused()) return std::nullopt;
    if (auto r = events(); !r) return std::unexpected(r.error());
    if (auto r = slides(); !r) return std::unexpected(r.error());
    return std::move(entry_);
  }

  // What the session's files were when the pass read them (after `run`).
  SessionSources take_sources() { return std::move(sources_); }

 private:
  using Step = std::expected<void, std::string>;

  Step events() {
    auto st = files_.event_log_status();
    if (!st) return {};
    entry_.events_mtime = mtime_secs(*st);
    // A log that cannot be read adds nothing; of one that can, a line that is not UTF-8 or does
    // not parse hides only itself. Lines are parsed one at a time and only what the chunks need is
    // kept (a transcript line's text, time, take and run; the annotation events for their fold),
    // so a large log costs its bytes and its texts, not every line's value at once.
    const auto bytes = files_.read_event_log();
    std::vector<nlohmann::json> annotations;
    std::vector<SaidLine> said;
    std::deque<std::string> kept;  // texts that differ from the bytes of their line (escapes)
    uint64_t begun = 0;            // takes begun so far
    if (bytes) {
      sources_.digests.events = FileDigest::of(*bytes);
      library_files::SkippedLines skipped{
          library_files::session_label(chunk_.course, chunk_.session_id)};
      library_files::EventLines lines(*bytes, &skipped);
      while (auto line = lines.next()) {
        auto event = marrowby_json::parse(*line);
        if (!event) {
          lines.pass_over(library_files::kLineNotJson);
          continue;
        }
        const std::string* t = string_member(*event, "t");
        if (t == nullptr) continue;
        if (*t == "recording_start" || *t == "audio_import") {
          ++begun;
        } else if (*t == "transcript") {
          const std::string* text = string_member(*event, "text");
          // A text written without escapes is found as it is in its line: the log's bytes, held
          // for the whole pass, stand for it, so a large log is not held twice.
          std::optional<std::string_view> said_text;
          if (text != nullptr) {
            const size_t at = line->find(*text);
            said_text = at != std::string_view::npos ? line->substr(at, text->size())
                                                     : std::string_view(kept.emplace_back(*text));
          }
          said.push_back(SaidLine{
              .text = said_text,
              .timestamp_ms = marrowby_json::whole_member(*event, "timestamp_ms").value_or(0),
              .take = std::max<uint64_t>(begun, 1),
              .named_take = marrowby_json::whole_member(*event, "take"),
              .run = marrowby_json::whole_member(*event, "run")});
        } else if (t->starts_with("slide_annotation")) {
          annotations.push_back(std::move(*event));
        }
      }
    }

    // A second transcription of a take replaces the first: of a take's transcript lines only those
    // of the run of its last line are indexed (library_files/transcript_takes.h, the fold every
    // reader follows, here over the lines kept).
    const uint64_t takes = std::max<uint64_t>(begun, 1);
    std::map<uint64_t, std::optional<uint64_t>> current;
    for (SaidLine& line : said) {
      if (line.named_take && *line.named_take >= 1 && *line.named_take <= takes)
        line.take = *line.named_take;
      current[line.take] = line.run;
    }
    for (const SaidLine& line : said) {
      if (!line.text || current[line.take] != line.run) continue;
      auto added = add(ChunkSource::Transcript, "", 0, line.timestamp_ms, *line.text);
      if (!added) return std::unexpected(added.error());
      if (*added) {
        ++totals_.transcript_chunks;
        ++sources_.transcript_chunks;
      }
    }

    for (const ResolvedAnno& a : resolve_live_annotations(annotations)) {
      ChunkSource source;
      if (a.kind == "text") {
        source = ChunkSource::Note;
      } else if (a.kind == "highlight") {
        source = ChunkSource::Highlight;
      } else {
        continue;
      }
      if (!a.content) continue;
      auto added = add(source, a.document_id, a.slide_page, a.timestamp_ms, *a.content);
      if (!added) return std::unexpected(added.error());
      if (*added) {
        ++totals_.annotation_chunks;
        ++sources_.annotation_chunks;
      }
    }
    return {};
  }

  Step slides() {
    // A record or slide-text file that is missing, unreadable or broken adds nothing. Each is read
    // here, so that its digest is of the bytes the chunks come from.
    const auto bytes = files_.read(library_files::kSessionFile);
    if (!bytes) return {};
    sources_.digests.record = FileDigest::of(*bytes);
    const auto record = marrowby_json::parse(library_files::past_byte_order_mark(*bytes));
    if (!record) return {};
    Step step;
    library_files::walk_documents(
        files_, *record,
        [&](const library_files::WalkedDocument& doc) {
          const std::string id(doc.document.id_or_empty());
          const auto& st = *doc.slide_text_status;
          sources_.slides.insert_or_assign(doc.slide_text_file, FileStamp::of(st));
          if (!st) return true;
          if (auto t = mtime_secs(*st)) entry_.docs_mtime.insert_or_assign(id, *t);
          const auto text = files_.read(doc.slide_text_file);
          if (!text) return true;
          sources_.digests.slides.insert_or_assign(doc.slide_text_file, FileDigest::of(*text));
          const auto slide_text = marrowby_json::parse(library_files::past_byte_order_mark(*text));
          if (!slide_text) return true;
          const auto pages = library_files::slide_pages(*slide_text);
          if (!pages) return true;
          for (const library_files::SlidePage& page : *pages) {
            if (page.text == nullptr) continue;
            auto added = add(ChunkSource::Slide, id, page.index.value_or(0), 0, *page.text);
            if (!added) {
              step = std::unexpected(added.error());
              return false;
            }
            if (*added) {
              ++totals_.slide_chunks;
              ++sources_.slide_chunks;
            }
          }
          return true;
        },
        {.slide_text_status = true, .pages = false});
    return step;
  }

  // Adds the chunk when its trimmed text is not empty; tells whether it did.
  std::expected<bool, std::string> add(ChunkSource source, std::string_view doc_id, uint64_t page,
                                       uint64_t timestamp_ms, std::string_view text) {
    text = trim(text);
    if (text.empty()) return false;
    chunk_.source = source;
    chunk_.doc_id.assign(doc_id);
    chunk_.page = page;
    chunk_.timestamp_ms = timestamp_ms;
    chunk_.text.assign(text);
    if (auto r = sink_.add(chunk_); !r) return std::unexpected(r.error().to_string());
    ++entry_.chunk_count;
    return true;
  }

  SessionFiles files_;
  ChunkSink& sink_;
  WalkResult& totals_;
  Chunk chunk_;
  SessionEntry entry_;
  SessionSources sources_;
};

}  // namespace

std::expected<void, std::string> walk_session(int root, const std::string& course,
                                              const std::string& session, ChunkSink& sink,
                                              WalkResult& result) {
  SessionPass pass(root, course, session, sink, result);
  auto entry = pass.run();
  if (!entry) return std::unexpected(entry.error());
  if (*entry) result.sessions.insert_or_assign(session, std::move(**entry));
  result.sources.courses[course].insert_or_assign(session, pass.take_sources());
  return {};
}

std::expected<WalkResult, std::string> walk_library(int root, ChunkSink& sink,
                                                    const ProgressSink& progress) {
  auto courses = list_subdirs_below(root, {});
  if (!courses) return std::unexpected(courses.error());

  WalkResult result;
  for (const std::string& course : *courses) {
    const std::string_view folder[] = {course};
    if (auto sessions = list_subdirs_below(root, folder)) result.total += sessions->size();
  }
  const auto report = [&](std::string label) {
    if (progress) progress(BuildProgress{result.sessions_done, std::move(label), result.total});
  };
  report("starting");

  for (const std::string& course : *courses) {
    const std::string_view folder[] = {course};
    auto sessions = list_subdirs_below(root, folder);
    if (!sessions) return std::unexpected(sessions.error());
    for (const std::string& session : *sessions) {
      if (auto r = walk_session(root, course, session, sink, result); !r)
        return std::unexpected(r.error());
      ++result.sessions_done;
      report(session);
    }
  }
  return result;
}

}  // namespace marrowby_lib::index
