#include "mcp/reading_tools.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "common/open_below.h"
#include "library_files/document_walk.h"
#include "library_files/event_lines.h"
#include "library_files/names.h"
#include "library_files/session_documents.h"
#include "marrowby_json/json.h"
#include "marrowby_json/members.h"
#include "marrowby_json/relay.h"
#include "mcp/call_context.h"
#include "mcp/event_stream.h"
#include "mcp/fs.h"
#include "mcp/library.h"
#include "mcp/library_walk.h"

namespace marrowby_mcp {

namespace {

namespace library_files = marrowby_lib::library_files;
using library::root_dir;
using library::validate_component;

std::expected<std::string, std::string> required(const Json& arguments, std::string_view key) {
  auto v = string_member(arguments, key);
  if (!v) return std::unexpected("missing " + std::string(key));
  return *v;
}

// Required "course" and "session_id", in that order.
std::expected<std::pair<std::string, std::string>, std::string> course_and_session(
    const Json& arguments) {
  auto course = required(arguments, "course");
  if (!course) return std::unexpected(course.error());
  auto session = required(arguments, "session_id");
  if (!session) return std::unexpected(session.error());
  return std::pair{std::move(*course), std::move(*session)};
}

// The session folder itself, opened below the root without following a link: in one step where the
// system can refuse every link on the way (openat2), else level by level.
marrowby_lib::common::LibraryResult<marrowby_lib::common::UniqueFd> session_folder_of(
    const library::SessionFolder& dir) {
  namespace common = marrowby_lib::common;
  auto root = common::open_base_folder(dir.root);
  if (!root) return std::unexpected(root.error());
#if defined(SYS_openat2)
  // The two names are single names (validated), so the path has two levels.
  const std::string path = dir.course + "/" + dir.session_id;
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  const long fd = ::syscall(SYS_openat2, root->get(), path.c_str(), &how, sizeof how);
  if (fd >= 0) return common::UniqueFd(static_cast<int>(fd));
    // Whatever refused it (a missing folder, a link, a system without openat2) is told by the
    // long way.
#endif
  const std::string_view names[] = {dir.course, dir.session_id};
  return common::open_folder_below(root->get(), names);
}

}  // namespace

ToolStatus write_list_courses(const Json&, TextWriter& out) {
  auto root = root_dir();
  if (!root) return std::unexpected(root.error());
  if (!fs::metadata_ok(*root, {})) {
    out.text(
        "No Marrowby data directory found at ~/Marrowby/. Open the Marrowby app and create a "
        "session.");
    return {};
  }
  auto names = library::all_course_dirs(*root);
  if (!names) return std::unexpected(names.error());
  std::stable_sort(names->begin(), names->end());
  out.begin_array();
  for (const auto& name : *names) out.string(name);
  out.end_array();
  return {};
}

ToolStatus write_list_sessions(const Json& arguments, TextWriter& out) {
  std::vector<Json> sessions;
  std::vector<CourseCount> by_course;
  auto walked = for_each_session(string_argument(arguments, "course"), [&](const SessionAt& at) {
    // A session whose record is missing, unreadable or broken is left out.
    auto files = at.files();
    if (!files) return true;
    auto record = files->session_record();
    if (record) {
      sessions.push_back(std::move(*record));
      count_in(by_course, at.course);
    }
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  std::stable_sort(sessions.begin(), sessions.end(), library::newer_session);
  BoundedArray records(out);
  for (const Json& session : sessions) {
    records.add([&](TextWriter& w) { w.value(session); });
    if (records.over()) break;
  }
  if (records.over()) {
    return std::unexpected(too_large_text(
        sessions.size(), "sessions",
        "Narrow the call: pass `course` for one course's sessions (see list_courses).",
        std::move(by_course)));
  }
  records.end();
  return {};
}

namespace {

// What places a line in its take: a take's first line, or a transcript line with the take it
// names and the run that wrote it (library_files/transcript_takes.h).
struct Placing {
  bool begins = false;
  bool transcript = false;
  std::optional<uint64_t> take;
  std::optional<uint64_t> run;
};

Placing placing_of(std::string_view line) {
  Placing out;
  const Json value = Json::parse(line, nullptr, false);
  const std::string* t = value.is_object() ? string_member(value, "t") : nullptr;
  if (t == nullptr) return out;
  out.begins = *t == "recording_start" || *t == "audio_import";
  out.transcript = *t == "transcript";
  if (out.transcript) {
    out.take = marrowby_json::whole_member(value, "take");
    out.run = marrowby_json::whole_member(value, "run");
  }
  return out;
}

}  // namespace

// The log's lines as relay_event_lines writes them, but for the transcript lines a later
// transcription of their take replaced. The log is read twice: first for its takes and, for each
// take a transcript line could belong to, the run of the last such line; then for the lines to
// write. Both reads share one line's room, so the second costs no memory the first did not.
static std::expected<void, std::string> relay_current_lines(int fd, std::string_view session,
                                                            BoundedArray& items, size_t max_line) {
  std::string pending;  // one line's room, for both reads
  const auto each =
      [&](const std::function<bool(std::string_view)>& take) -> std::expected<void, std::string> {
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return library_files::read_event_lines(fd, session, take, max_line, pending);
  };
  // A transcript line's take is the one it names when the log has that take, else the one it
  // stands in; how many takes there are is known only at the end. So the last line of each pair
  // (take named, take stood in) is kept, and the takes are settled once the log is read.
  struct Last {
    uint64_t line = 0;
    std::optional<uint64_t> run;
  };
  std::map<std::pair<uint64_t, uint64_t>, Last> last_of;  // (named or 0, stood in) -> last line
  uint64_t takes = 0;
  uint64_t number = 0;
  if (auto read = each([&](std::string_view line) {
        const Placing p = placing_of(line);
        ++number;
        takes += p.begins ? 1 : 0;
        if (p.transcript) {
          last_of[{p.take.value_or(0), std::max<uint64_t>(takes, 1)}] = {number, p.run};
        }
        return true;
      });
      !read) {
    return read;
  }
  takes = std::max<uint64_t>(takes, 1);
  const auto take_of = [&](std::optional<uint64_t> named, uint64_t begun) {
    return named && *named >= 1 && *named <= takes ? *named : std::max<uint64_t>(begun, 1);
  };
  std::map<uint64_t, Last> last_run;  // take -> its last transcript line
  for (const auto& [key, last] : last_of) {
    Last& kept =
        last_run[take_of(key.first == 0 ? std::nullopt : std::optional(key.first), key.second)];
    if (last.line >= kept.line) kept = last;
  }

  marrowby_json::Relay relay;
  uint64_t begun = 0;
  return each([&](std::string_view line) {
    const Placing p = placing_of(line);
    begun += p.begins ? 1 : 0;
    if (p.transcript && last_run[take_of(p.take, begun)].run != p.run) return true;
    bool kept = false;
    items.add_if([&](TextWriter& w) { return kept = relay.write(line, w); },
                 [&] { return kept = relay.valid(line); });
    return kept;
  });
}

ToolStatus write_get_session(const Json& arguments, TextWriter& out) {
  auto args = course_and_session(arguments);
  if (!args) return std::unexpected(args.error());
  auto dir = library::session_dir(args->first, args->second);
  if (!dir) return std::unexpected(dir.error());
  // The session folder is opened once, and its files are reached from it.
  auto folder = session_folder_of(*dir);
  if (!folder) return std::unexpected("session not found at " + dir->path().string());
  const library_files::SessionFiles files(folder->get());
  if (!files.status(library_files::kSessionFile))
    return std::unexpected("session not found at " + dir->path().string());
  auto session = files.session_record();
  if (!session) return std::unexpected(session.error().message());
  out.begin_object();
  out.key("events");
  BoundedArray written(out);
  // The log is read a buffer at a time, so that what the call holds stays within a few times
  // the reply's limit whatever the log holds: a line longer than a reply can carry is passed over
  // unread.
  auto log = open_checked_event_log(files);
  if (!log) return std::unexpected(log.error());
  if (*log) {
    auto relayed = relay_current_lines((*log)->get(),
                                       library_files::session_label(dir->course, dir->session_id),
                                       written, reply_limit());
    if (!relayed) return std::unexpected(relayed.error());
  }
  if (written.over()) {
    return std::unexpected(too_large_text(
        written.count(), "events in session " + args->first + "/" + args->second,
        "Ask for less of it: search_sessions or search_transcripts with this `course` and a query "
        "find what was said, shown, highlighted, noted or marked; get_highlights with "
        "`session_id` lists its highlights and notes; get_export_markdown gives its export."));
  }
  written.end();
  out.key("session");
  out.value(*session);
  out.end_object();
  return {};
}

ToolStatus write_list_session_documents(const Json& arguments, TextWriter& out) {
  auto args = course_and_session(arguments);
  if (!args) return std::unexpected(args.error());
  auto meta = library::read_session_meta(args->first, args->second);
  if (!meta) return std::unexpected(meta.error());
  auto dir = library::session_dir(args->first, args->second);
  if (!dir) return std::unexpected(dir.error());

  out.begin_array();
  // Every document is listed; only one with a plain file name has its slide text looked up, so a
  // doc record cannot point the reader out of the folder.
  const auto write_document = [&](const library_files::WalkedDocument& walked) {
    const library_files::SessionDocument& doc = walked.document;
    std::optional<size_t> num_pages;
    if (walked.pages) num_pages = walked.pages->size();
    const Json& entry = *doc.entry;
    const Json* viewable = member(entry, "viewable");
    const Json* error = member(entry, "error");
    out.begin_object();
    out.key("error");
    if (error != nullptr && error->is_string()) {
      out.value(*error);
    } else {
      out.null();
    }
    out.key("id");
    out.string(doc.id_or_empty());
    out.key("kind");
    out.string(string_member_or(entry, "kind", "unknown"));
    out.key("num_pages");
    if (num_pages) {
      out.number(static_cast<uint64_t>(*num_pages));
    } else {
      out.null();
    }
    out.key("title");
    out.string(string_member_or(entry, "title", ""));
    out.key("viewable");
    out.boolean(viewable != nullptr && viewable->is_boolean() && viewable->get<bool>());
    out.end_object();
    return true;
  };
  const library_files::DocumentWalkOptions every{.every_document = true};
  if (auto files = dir->files()) {
    library_files::walk_documents(*files, *meta, write_document, every);
  } else {
    library_files::walk_documents(*meta, write_document, every);
  }
  out.end_array();
  return {};
}

ToolStatus write_get_slide_text(const Json& arguments, TextWriter& out) {
  auto args = course_and_session(arguments);
  if (!args) return std::unexpected(args.error());
  auto doc_id = required(arguments, "doc_id");
  if (!doc_id) return std::unexpected(doc_id.error());
  std::optional<uint64_t> page;
  if (const Json* p = member(arguments, "page")) page = whole_number(*p);

  auto meta = library::read_session_meta(args->first, args->second);
  if (!meta) return std::unexpected(meta.error());

  const auto found = library_files::find_session_document(*meta, *doc_id);
  if (!found) return std::unexpected("doc_id " + debug_quoted(*doc_id) + " not found in session");
  if (found->pdf_filename == nullptr)
    return std::unexpected(std::string("doc has no pdf_filename"));

  auto dir = library::session_dir(args->first, args->second);
  if (!dir) return std::unexpected(dir.error());
  auto text = library::load_slide_text(*dir, *found->pdf_filename);
  if (!text) return std::unexpected(text.error());

  // A file without a "pages" array reads as one without pages.
  const std::vector<library_files::SlidePage> pages =
      library_files::slide_pages(*text).value_or(std::vector<library_files::SlidePage>{});

  if (page) {
    for (const library_files::SlidePage& p : pages) {
      if (p.index == *page) {
        out.text(p.text_or_empty());
        return {};
      }
    }
    return std::unexpected(
        fmt::format("page {} not present (document has {} pages)", *page, pages.size()));
  }
  for (const library_files::SlidePage& p : pages) {
    out.text(fmt::format("--- Slide {} ---\n", p.index.value_or(0)));
    out.text(p.text_or_empty());
    out.text("\n\n");
    if (text_over_limit(out)) {
      return std::unexpected(too_large_text(
          pages.size(), "pages in document " + *doc_id,
          "Ask for one slide at a time: pass `page` (its number, as in \"--- Slide N ---\").", {}));
    }
  }
  return {};
}

ToolStatus write_get_export_markdown(const Json& arguments, TextWriter& out) {
  auto args = course_and_session(arguments);
  if (!args) return std::unexpected(args.error());
  auto root = root_dir();
  if (!root) return std::unexpected(root.error());
  auto course = validate_component("course", args->first);
  if (!course) return std::unexpected(course.error());
  auto session = validate_component("session_id", args->second);
  if (!session) return std::unexpected(session.error());
  const fs::Below file = {*course, *session, "export.md"};
  if (!fs::metadata_ok(*root, file)) {
    return std::unexpected("no export.md in " + *course + "/" + *session +
                           " — open the session in Marrowby and click Export ▸ Markdown first");
  }
  auto text = fs::read_text(*root, file);
  if (!text) return std::unexpected(text.error());
  out.text(*text);
  return {};
}

ToolOutcome list_courses_text() { return tool_text(write_list_courses, nullptr); }
ToolOutcome list_sessions_text(const Json& arguments) {
  return tool_text(write_list_sessions, arguments);
}
ToolOutcome get_session_text(const Json& arguments) {
  return tool_text(write_get_session, arguments);
}
ToolOutcome list_session_documents_text(const Json& arguments) {
  return tool_text(write_list_session_documents, arguments);
}
ToolOutcome get_slide_text_text(const Json& arguments) {
  return tool_text(write_get_slide_text, arguments);
}
ToolOutcome get_export_markdown_text(const Json& arguments) {
  return tool_text(write_get_export_markdown, arguments);
}

}  // namespace marrowby_mcp
