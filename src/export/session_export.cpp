/*
 * Builds the two exports of the active session, one JSON and one Markdown, and writes them into
 * the session's own folder. Both start in read_export_input, which opens the folder and keeps the
 * descriptor, so the log read, the record read and the final write all go through the same open
 * folder. The JSON side joins the log lines still in force with a key-sorted copy of the record.
 * The Markdown side turns events into typed entries, sorts them by take and time and prints them.
 * Failures come back as text, and writing starts only after reading and rendering have succeeded.
 */
#include "export/session_export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <marrowby_json/json.h>
#include <marrowby_json/members.h>
#include <marrowby_json/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/atomic_file.h"
#include "common/open_below.h"
#include "common/os_error.h"
#include "events/event_kinds.h"
#include "events/event_log.h"
#include "library_files/event_lines.h"
#include "paths/paths.h"

namespace marrowby_lib::session_export {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stands in as the label of a marker event that has no text under "marker".
constexpr std::string_view kMarkerPin = "\xF0\x9F\x93\x8D";  // U+1F4CD

// The session folder, reached without following links below the library root.
std::expected<marrowby_lib::common::UniqueFd, std::string> open_session_folder(
    const fs::path& dir) {
  auto fd = paths::open_library_folder(dir);
  if (!fd) return std::unexpected(paths::library_error_text(dir, fd.error()));
  return std::move(*fd);
}

// The read goes through the open folder; dir only serves to name the file in an error text. No
// size limit is put on the record.
std::expected<session::SessionMeta, std::string> read_meta_at(int folder, const fs::path& dir) {
  const std::string_view names[] = {session::kSessionFile};
  auto bytes =
      marrowby_lib::common::read_file_below(folder, names, std::numeric_limits<size_t>::max());
  if (!bytes)
    return std::unexpected(paths::library_error_text(dir / session::kSessionFile, bytes.error()));
  return session::read_session_meta(*bytes);
}

// A record written in declared key order, as a free-form value (keys sorted at every level).
json sorted(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      json out = json::object();
      // Plain json keeps object members in a sorted map, so inserting them is what sorts them:
      // {"b":1,"a":2} comes out with "a" first. The recursion does the same for nested objects.
      for (const auto& [key, member] : value.items()) out[key] = sorted(member);
      return out;
    }
    case nlohmann::ordered_json::value_t::array: {
      json out = json::array();
      // Array items keep their order; only the objects inside them are rearranged.
      for (const auto& item : value) out.push_back(sorted(item));
      return out;
    }
    case nlohmann::ordered_json::value_t::string:
      return value.get<std::string>();
    case nlohmann::ordered_json::value_t::boolean:
      return value.get<bool>();
    // Unsigned and signed numbers are copied through their own types, so a value above 2^63 - 1
    // does not turn negative on the way.
    case nlohmann::ordered_json::value_t::number_unsigned:
      return value.get<uint64_t>();
    case nlohmann::ordered_json::value_t::number_integer:
      return value.get<int64_t>();
    case nlohmann::ordered_json::value_t::number_float:
      return value.get<double>();
    // Null lands here, as would any kind of value not listed above.
    default:
      return nullptr;
  }
}

using marrowby_json::string_member;
using marrowby_json::string_member_or;

// "timestamp_ms" when it is an integer from 0 to 2^64 - 1, else 0.
uint64_t audio_time(const json& event) {
  return marrowby_json::whole_member(event, "timestamp_ms").value_or(0);
}

// "slide_page" when it is an integer from -2^63 to 2^63 - 1, else 0.
int64_t slide_number(const json& event) {
  const json* value = marrowby_json::member(event, "slide_page");
  if (value == nullptr) return 0;
  // This test must come before is_number_integer(), which is also true for unsigned values. Read
  // as int64_t, 9223372036854775808 (2^63) would wrap to a negative number; here it gives 0.
  if (value->is_number_unsigned()) {
    const uint64_t n = value->get<uint64_t>();
    return n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(n)
                                                                           : 0;
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return 0;
}

std::optional<fs::path> active_dir(state::AppState& state) { return state.session->active(); }

// Replaces the export inside the open session folder; an export file that is a link is refused,
// never written through.
std::expected<std::string, std::string> write_export(int folder, const fs::path& dir,
                                                     const char* file_name,
                                                     const std::string& bytes) {
  // Used for the error text and the returned path only. The write itself names the file relative
  // to the open folder.
  const fs::path path = dir / file_name;
  if (auto written = marrowby_lib::common::write_file_atomic_at(folder, file_name, bytes);
      !written) {
    return std::unexpected(paths::library_error_text(path, written.error()));
  }
  return paths::path_text(path);
}

}  // namespace

std::expected<std::vector<json>, std::string> read_events_from_disk(const fs::path& session_dir) {
  return events::read_events_in(session_dir);
}

std::expected<session::SessionMeta, std::string> read_meta(const fs::path& session_dir) {
  auto folder = open_session_folder(session_dir);
  if (!folder) return std::unexpected(folder.error());
  return read_meta_at(folder->get(), session_dir);
}

json build_export_document(const session::SessionMeta& meta, const std::vector<json>& events) {
  json document = json::object();
  // Set before the loop so that a session without events still exports "events": []; otherwise the
  // member would be missing.
  document["events"] = json::array();
  for (json& e : events::current_lines(events)) document["events"].push_back(std::move(e));
  // The record arrives in its declared key order and has to pass through sorted() to match the key
  // order of the rest of the document.
  document["session"] = sorted(session::to_ordered_json(meta));
  return document;
}

std::vector<Entry> entries_from_events(const std::vector<json>& events) {
  // The take data is worked out over the whole log and runs parallel to it: replaced[i] and
  // take[i] describe events[i]. That is why the loop goes by index, and why events must not be
  // filtered before this call.
  const events::LogTakes takes = events::log_takes(events);
  std::vector<Entry> entries;
  for (size_t i = 0; i < events.size(); ++i) {
    const json& event = events[i];
    const std::string* kind = string_member(event, "t");
    if (kind == nullptr || takes.replaced[i]) continue;
    const uint64_t at = audio_time(event);
    const uint64_t take = takes.take[i];
    if (*kind == "slide_change") {
      entries.push_back({at, Slide{slide_number(event)}, take});
    } else if (*kind == "transcript") {
      // A transcript whose text is missing or not a string gives no entry, but an empty string
      // does give one.
      if (const std::string* text = string_member(event, "text"))
        entries.push_back({at, Transcript{*text}, take});
    } else if (*kind == "marker") {
      // A marker is never dropped for its contents: a label or note that is missing or not a
      // string falls back to the pin or to empty text.
      entries.push_back({at,
                         Marker{string_member_or(event, "marker", kMarkerPin),
                                string_member_or(event, "note", "")},
                         take});
    } else if (*kind == "recording_start") {
      entries.push_back({at, RecordingStart{}, take});
    } else if (*kind == "recording_stop") {
      entries.push_back({at, RecordingStop{}, take});
    }
  }
  return entries;
}

namespace {

// "Take 2", or "Take 2 (imported lecture.mp3)" for a take an import began.
std::vector<std::string> take_titles(const std::vector<json>& events, uint64_t count) {
  // Titles are stored from index 0 while takes count from 1, so take k has its title at k - 1.
  std::vector<std::string> titles;
  for (uint64_t k = 1; k <= count; ++k) titles.push_back(fmt::format("Take {}", k));
  uint64_t begun = 0;
  for (const json& event : events) {
    const std::string* kind = string_member(event, "t");
    if (kind == nullptr || (*kind != "recording_start" && *kind != "audio_import")) continue;
    // Counted before the source is looked at, so an import without a source still uses up a take
    // number. With a recording_start followed by an import of talk.mp3, begun is 2 at the import
    // and titles[1] becomes "Take 2 (imported talk.mp3)".
    ++begun;
    const std::string* source = string_member(event, "source");
    // The comparison with count keeps the index below inside the list.
    if (*kind == "audio_import" && source != nullptr && !source->empty() && begun <= count)
      titles[begun - 1] += fmt::format(" (imported {})", *source);
  }
  return titles;
}

}  // namespace

std::string format_audio_time(uint64_t timestamp_ms) {
  // Both divisions round down: 3725000 ms is 62 whole minutes, and 3725 seconds modulo 60 leaves
  // 5, giving "62:05".
  return fmt::format("{}:{:02}", timestamp_ms / 60000, (timestamp_ms / 1000) % 60);
}

std::string render_markdown(const session::SessionMeta& meta, const std::vector<json>& events) {
  std::string out = fmt::format("# {} \u2014 {}\n\n", meta.course, meta.date);
  // Entries arrive in log order, and the stable sort below keeps that order between entries of the
  // same take and time.
  std::vector<Entry> entries = entries_from_events(events);
  // Each take has its own time line from 0:00: takes in the order they were made, each in time.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.take != b.take ? a.take < b.take : a.timestamp_ms < b.timestamp_ms;
  });
  const uint64_t takes = events::log_takes(events).count;
  const std::vector<std::string> titles = take_titles(events, takes);

  bool slide_heading_written = false;
  // Takes count from 1, so 0 matches no entry and the first entry of a lecture with several takes
  // opens a section.
  uint64_t take = 0;
  for (const Entry& entry : entries) {
    // A lecture with a single take gets no take heading. The title lookup relies on each entry's
    // take lying between 1 and the count, as both come from the same log.
    if (takes > 1 && entry.take != take) {
      take = entry.take;
      out += fmt::format("\n## {}\n\n", titles[take - 1]);
      // Each take starts afresh, so a recording start in this take can get its "Pre-slide" heading
      // even if an earlier take had slides.
      slide_heading_written = false;
    }
    const std::string time = format_audio_time(entry.timestamp_ms);
    if (const auto* slide = std::get_if<Slide>(&entry.kind)) {
      out += fmt::format("\n## Slide {}\n_{}_ \u2014 slide change\n\n", slide->number, time);
      slide_heading_written = true;
    } else if (const auto* line = std::get_if<Transcript>(&entry.kind)) {
      out += "> ";
      // Surrounding blanks go only here; the JSON export keeps the text as logged. Text that trims
      // to nothing still leaves a bare "> " line.
      out += marrowby_json::utf8::trim(line->text);
      out += "\n\n";
    } else if (const auto* marker = std::get_if<Marker>(&entry.kind)) {
      out += fmt::format("- {} _{}_ **Note:** {}\n", marker->label, time, marker->note);
    } else if (std::holds_alternative<RecordingStart>(entry.kind)) {
      // Only starts before the first slide change get a heading of their own.
      if (!slide_heading_written) {
        out += fmt::format("\n## Pre-slide\n_{}_ \u2014 recording started\n\n", time);
      }
    } else {
      // Only RecordingStop is left of the variant's kinds at this point. A kind added to the
      // variant without a branch above would be printed as a stop.
      out += fmt::format("\n_{}_ \u2014 recording stopped\n", time);
    }
  }
  return out;
}

namespace {

// What both exports read: the active session's folder, its events and its record, in that order.
struct ExportInput {
  // Stays open past the reads because write_export creates the new file through this same
  // descriptor.
  marrowby_lib::common::UniqueFd folder;
  std::filesystem::path dir;
  std::vector<nlohmann::json> events;
  session::SessionMeta meta;
};

std::expected<ExportInput, std::string> read_export_input(state::AppState& state) {
  const auto dir = active_dir(state);
  if (!dir) return std::unexpected(std::string("no active session"));
  // A session folder reached through a link is not read, and nothing is written into it.
  auto folder = open_session_folder(*dir);
  if (!folder) return std::unexpected(folder.error());
  // The log is read before the record, so when both are unreadable the caller gets the log's
  // message.
  auto events = events::read_events_at(folder->get(), library_files::session_label(*dir));
  if (!events) return std::unexpected(events.error());
  auto meta = read_meta_at(folder->get(), *dir);
  if (!meta) return std::unexpected(meta.error());
  return ExportInput{std::move(*folder), *dir, std::move(*events), std::move(*meta)};
}

}  // namespace

std::expected<std::string, std::string> export_json(state::AppState& state) {
  auto in = read_export_input(state);
  if (!in) return std::unexpected(in.error());
  std::string bytes;
  // An exception from building or dumping the document becomes the error text, and since
  // write_export comes afterwards, an earlier export.json is left alone.
  try {
    bytes = marrowby_json::dump_pretty(build_export_document(in->meta, in->events));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return write_export(in->folder.get(), in->dir, kExportJsonFile, bytes);
}

std::expected<std::string, std::string> export_markdown(state::AppState& state) {
  auto in = read_export_input(state);
  if (!in) return std::unexpected(in.error());
  return write_export(in->folder.get(), in->dir, kExportMarkdownFile,
                      render_markdown(in->meta, in->events));
}

}  // namespace marrowby_lib::session_export
