/*
 * Turns a tool call's arguments into a ranked or scanned list of hits and writes it as a JSON
 * array. `read_args` cleans the query once, so that the index and the scan search the same words;
 * `bm25_hits` is asked first, and an empty answer from it leads to a scan. A scan opens a
 * `SessionTexts` for one session at a time, lets a gather function fill it with texts and hit
 * makers, matches them together and collects the hits in one `ScanHits` that ends the walk when
 * full. The gathered texts are mostly views into event lists owned by the caller, so those lists
 * must outlive the matching. A blank query has to return before a scan, because only a non-blank
 * one has a parsed form.
 */
#include "mcp/search_tools.h"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/marker_query.h"
#include "index/markers.h"
#include "index/query_limits.h"
#include "library_files/document_walk.h"
#include "library_files/event_lines.h"
#include "library_files/session_documents.h"
#include "library_files/transcript_takes.h"
#include "marrowby_json/utf8.h"
#include "mcp/call_context.h"
#include "mcp/highlights.h"
#include "mcp/index_answer.h"
#include "mcp/library_walk.h"
#include "mcp/marker_walk.h"

namespace marrowby_mcp {

namespace {

namespace library_files = marrowby_lib::library_files;
using marrowby_lib::index::MarkerQuery;
using marrowby_lib::index::ScannedText;

// These two values also stand in the schema that `top_k()` in tool_table.cpp shows to clients, so
// a change here needs the same change there.
constexpr uint64_t kDefaultTopK = 20;
constexpr uint64_t kMaxTopK = 200;

// The names accepted in "include", and the set used when it is absent. The enum for
// `search_sessions` in tool_table.cpp repeats them.
constexpr std::array<std::string_view, 5> kAllSources = {"transcript", "slide", "highlight", "note",
                                                         "marker"};
// What `bm25_hits` may be asked for. "marker" is absent because markers are not in the index;
// `scan_markers` finds them.
constexpr std::array<std::string_view, 4> kIndexedSources = {"transcript", "slide", "highlight",
                                                             "note"};

struct SearchArgs {
  // The query as both tools search it: trimmed, and a query the parser refuses taken as its words
  // (as the window's search takes it); empty when nothing is left to search for.
  std::string query;
  // Set exactly when `query` is not empty. `scan` and `scan_markers` dereference it without a
  // check, so both tools return early on an empty query.
  std::optional<MarkerQuery> parsed;  // the query as the index reads it, when not empty
  std::optional<std::string> course;
  uint64_t top_k = kDefaultTopK;
  // Names as the caller sent them. An unknown name stays in the list and selects nothing, and an
  // empty array sent by the caller leaves no source to search.
  std::vector<std::string> include;

  bool wants(std::string_view source) const {
    return std::find(include.begin(), include.end(), source) != include.end();
  }
};

std::expected<SearchArgs, std::string> read_args(const Json& arguments) {
  SearchArgs args;
  const std::string* query = string_member(arguments, "query");
  if (query == nullptr) return std::unexpected(std::string("missing query"));
  // The limit is tested on the query as sent, before trimming and parsing.
  if (auto refused = marrowby_lib::index::query_too_long(*query)) {
    return std::unexpected(std::move(*refused));
  }
  args.query = marrowby_json::utf8::trim(*query);
  if (!args.query.empty()) {
    auto parsed = MarkerQuery::parse(args.query);
    // Only a syntax error, known by this prefix, leads to a second try with the bare words;
    // another error is returned below. The replaced `query` is also what the index gets. When no
    // words remain, the query counts as blank and the error still held in `parsed` is not looked
    // at.
    if (!parsed && parsed.error().starts_with("parse query: ")) {
      args.query = marrowby_lib::index::query_words(args.query);
      if (!args.query.empty()) parsed = MarkerQuery::parse(args.query);
    }
    if (!args.query.empty()) {
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      args.parsed = std::move(*parsed);
    }
  }
  args.course = string_argument(arguments, "course");
  if (const Json* k = member(arguments, "top_k")) {
    // A number out of range is moved to the nearest bound rather than refused: 0 becomes 1 and 500
    // becomes 200. A value that is not a whole number leaves the default of 20.
    if (auto n = whole_number(*k)) args.top_k = std::clamp<uint64_t>(*n, 1, kMaxTopK);
  }
  const Json* include = member(arguments, "include");
  // An "include" that is not an array counts as absent and selects all sources. Inside an array,
  // items that are not strings are dropped, so ["slide", 3] searches slides alone.
  if (include != nullptr && include->is_array()) {
    for (const Json& item : *include) {
      if (item.is_string()) args.include.push_back(item.get<std::string>());
    }
  } else {
    args.include.assign(kAllSources.begin(), kAllSources.end());
  }
  return args;
}

// Hits of one scan, up to a limit; `full()` stops the walk.
class ScanHits {
 public:
  explicit ScanHits(uint64_t limit) : limit_(limit) {}
  bool full() const { return hits_.size() >= limit_; }
  // Appends a hit; false once the limit is reached.
  bool add(Json hit) {
    // The hit is stored before the limit is tested, so the one that reaches the limit is kept.
    // With a limit of 2, the first call returns true and the second stores its hit and returns
    // false.
    hits_.push_back(std::move(hit));
    return !full();
  }
  // Handed out as a mutable reference so that a finished scan can move the hits out instead of
  // copying them.
  std::vector<Json>& hits() { return hits_; }

 private:
  uint64_t limit_;
  std::vector<Json> hits_;
};

// The parts every scan hit of a session starts with.
Json hit_base(const std::string& course, const std::string& session) {
  Json hit = Json::object();
  hit["course"] = course;
  // JSON text has to be valid UTF-8, which a session's name need not be.
  hit["session_id"] = marrowby_json::utf8::to_valid_utf8(session);
  return hit;
}

Json hit_base(const SessionAt& at) { return hit_base(at.course, at.session); }

Json hit_base(const std::string& course, const std::string& session, std::string_view source) {
  Json hit = hit_base(course, session);
  hit["source"] = std::string(source);
  return hit;
}

Json hit_base(const SessionAt& at, std::string_view source) {
  return hit_base(at.course, at.session, source);
}

// Shared by the full scan and `scan_markers`, so a marker looks the same whichever path found it.
// A missing page or time is written as null, a missing note as an empty text.
Json marker_hit(const std::string& course, const std::string& session, const Json& e) {
  Json hit = hit_base(course, session, "marker");
  hit["marker"] = string_member_or(e, "marker", "");
  hit["page"] = member_or_null(e, "slide_page");
  hit["text"] = string_member_or(e, "note", "");
  hit["timestamp_ms"] = member_or_null(e, "timestamp_ms");
  return hit;
}

// The session's parsed event lines; none when the log is missing or cannot be read.
std::vector<Json> session_events(const SessionAt& at) {
  // Failing to open the session or read its log gives an empty list, so one unreadable session
  // adds no hits and does not end the walk with an error.
  auto files = at.files();
  if (!files) return {};
  auto bytes = files->read_event_log();
  if (!bytes) return {};
  // Of a take transcribed twice, only the second transcription's lines are found.
  return library_files::current_lines(library_files::parse_event_lines(
      *bytes, library_files::session_label(at.course, at.session)));
}

bool is_kind(const Json& event, std::string_view t) {
  const std::string* kind = string_member(event, "t");
  return kind != nullptr && *kind == t;
}

// The texts of one session that a scan matches, in the order their hits come, each with the
// making of its hit; matched at once as the index matches its chunks (marker_query.h).
class SessionTexts {
 public:
  // Keeps a reference to the session, which must outlive this object.
  explicit SessionTexts(const SessionAt& at) : at_(at) {}

  // `texts_` and `hits_` grow together, and a position in one is the position in the other. The
  // hit is passed as a function so that its JSON is built only if the text matches. Whatever the
  // text's views and the function refer to must last until `add_matching` has run.
  void add(ScannedText text, std::function<Json()> hit) {
    texts_.push_back(text);
    hits_.push_back(std::move(hit));
  }
  // A text kept here for as long as the session's scan runs.
  std::string_view keep(std::string text) { return kept_.emplace_back(std::move(text)); }

  // The hits of the texts that match, in order, until `hits` is full; false then.
  std::expected<bool, std::string> add_matching(const MarkerQuery& query, ScanHits& hits) {
    // With nothing gathered the query is not run, and true lets the walk go on to the next
    // session.
    if (texts_.empty()) return true;
    auto matching = query.matching_texts(at_.course, at_.session, texts_);
    if (!matching) return std::unexpected(std::move(matching.error()));
    for (size_t k : *matching) {
      // False here is an ordinary end, the limit being reached; a failed match is returned as the
      // error above.
      if (!hits.add(hits_[k]())) return false;
    }
    return true;
  }

 private:
  const SessionAt& at_;
  std::vector<ScannedText> texts_;
  std::vector<std::function<Json()>> hits_;
  // A deque, because adding at its end leaves the earlier strings where they are. A vector would
  // move them when it grows, and views of short strings, held inside the string object itself,
  // would then dangle.
  std::deque<std::string> kept_;
};

// The text of an event member as the index takes it: a string, or none.
std::string_view text_member(const Json& event, const char* key) {
  const std::string* text = string_member(event, key);
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

// The zero is used only for the text given to the matcher. The hit copies the original member, so
// a missing timestamp is matched as 0 but reported as null.
uint64_t whole_or_zero(const Json& value, const char* key) {
  const Json* v = member(value, key);
  if (v == nullptr) return 0;
  return whole_number(*v).value_or(0);
}

// The texts of a session for "search_sessions", in the order of its hits: transcripts, then
// highlights and notes, then markers, then slide pages.
struct WantedSources {
  bool transcripts, notes, highlights, markers, slides;
};

// The order of the blocks decides which hits survive, since `top_k` cuts the list from its end.
// The hit makers hold references to `at` and to elements of `events` and `annotations`, so the
// caller must leave these unchanged until the session has been matched.
void gather_session(const SessionAt& at, const std::vector<Json>& events,
                    const std::vector<Json>& annotations, const WantedSources& wanted,
                    SessionTexts& texts) {
  if (wanted.transcripts) {
    for (const Json& e : events) {
      if (!is_kind(e, "transcript") || string_member(e, "text") == nullptr) continue;
      texts.add({.source = "transcript",
                 .timestamp_ms = whole_or_zero(e, "timestamp_ms"),
                 .text = text_member(e, "text")},
                [&at, &e] {
                  Json hit = hit_base(at, "transcript");
                  hit["text"] = string_member_or(e, "text", "");
                  hit["timestamp_ms"] = member_or_null(e, "timestamp_ms");
                  return hit;
                });
    }
  }
  if (wanted.notes || wanted.highlights) {
    for (const Json& a : annotations) {
      // The annotations must carry the keys read in this loop: `operator[]` on a const JSON object
      // requires the key to exist, and `get_ref` requires a string.
      const std::string& kind = a["kind"].get_ref<const std::string&>();
      const bool note = kind == "text";
      // Kind "text" is reported as source "note", and kind "highlight" keeps its name. Other kinds
      // are passed over, as is a "text" annotation when only highlights are wanted.
      if (!(note && wanted.notes) && !(kind == "highlight" && wanted.highlights)) continue;
      const Json* doc_id = member(a, "document_id");
      texts.add({.source = note ? "note" : "highlight",
                 .doc_id = doc_id != nullptr && doc_id->is_string()
                               ? std::string_view(doc_id->get_ref<const std::string&>())
                               : std::string_view(),
                 .page = whole_or_zero(a, "slide_page"),
                 .timestamp_ms = whole_or_zero(a, "timestamp_ms"),
                 .text = a["text"].get_ref<const std::string&>()},
                [&at, &a, note] {
                  Json hit = hit_base(at, note ? "note" : "highlight");
                  hit["color"] = a["color"];
                  hit["doc_id"] = a["document_id"];
                  hit["page"] = a["slide_page"];
                  hit["text"] = a["text"];
                  hit["timestamp_ms"] = a["timestamp_ms"];
                  return hit;
                });
    }
  }
  if (wanted.markers) {
    for (const Json& e : events) {
      const auto marker = marrowby_lib::index::marker_of(e);
      // `searched_text()` below makes the string to match, which is not a member of the event, so
      // it is stored in `texts` for the view to stay valid.
      if (!marker) continue;
      texts.add({.source = marrowby_lib::index::kMarkerSource,
                 .text = texts.keep(marker->searched_text())},
                [&at, &e] { return marker_hit(at.course, at.session, e); });
    }
  }
  if (wanted.slides) {
    auto files = at.files();
    // Slides come last, so returning here loses none of the texts already gathered for this
    // session.
    if (!files) return;
    library_files::walk_documents(*files, [&](const library_files::WalkedDocument& doc) {
      if (!doc.pages) return true;
      // Matching starts after the document walk has ended, so the id and the page texts are copied
      // into `texts`. The id is copied once and shared by the document's pages.
      const std::string_view id = texts.keep(std::string(doc.document.id_or_empty()));
      for (const library_files::SlidePage& page : *doc.pages) {
        if (page.text == nullptr) continue;
        const std::string_view text = texts.keep(*page.text);
        // A page without an index is matched as page 0 but reported as null. The hit maker
        // captures this value by copy, because it is local to one turn of the loop.
        const Json index = page.index ? Json(*page.index) : Json(nullptr);
        texts.add({.source = "slide", .doc_id = id, .page = page.index.value_or(0), .text = text},
                  [&at, id, text, index] {
                    Json hit = hit_base(at, "slide");
                    hit["doc_id"] = std::string(id);
                    hit["page"] = index;
                    hit["text"] = std::string(text);
                    return hit;
                  });
      }
      return true;
    });
  }
}

// The texts of a session that one scan matches (SessionTexts::add).
using SessionGather = std::function<void(const SessionAt&, SessionTexts&)>;

// Walks the library with a hit limit, matching in each session the texts `gather` finds.
std::expected<std::vector<Json>, std::string> scan(const SearchArgs& args,
                                                   const SessionGather& gather) {
  ScanHits hits(args.top_k);
  std::optional<std::string> failed;
  auto walked = for_each_session(
      args.course,
      [&](const SessionAt& at) {
        // Made anew for each session, so the kept strings and hit makers of one session are
        // released before the next is gathered.
        SessionTexts texts(at);
        gather(at, texts);
        auto more = texts.add_matching(*args.parsed, hits);
        if (!more) {
          // The walk's callback can only answer whether to go on, so the error is put aside here
          // and the walk stopped. It is looked at before `walked`, which need not report a stop as
          // a failure.
          failed = std::move(more.error());
          return false;
        }
        return *more && !hits.full();
      },
      SessionRule::Indexed);
  if (failed) return std::unexpected(std::move(*failed));
  if (!walked) return std::unexpected(walked.error());
  // `hits()` returns a reference, so without the move the whole list would be copied.
  return std::move(hits.hits());
}

// The markers alone, from the server's lists kept between calls (watched_markers.h), or lists
// made for this call when none are given, a course's lists matched at once.
std::expected<std::vector<Json>, std::string> scan_markers(const SearchArgs& args,
                                                           ServerMarkers* kept) {
  std::optional<ServerMarkers> own;
  // `own` is filled only when no lists are given, and is declared first so that the reference
  // stays valid to the end of the function.
  ServerMarkers& markers = kept ? *kept : own.emplace();
  ScanHits hits(args.top_k);
  auto walked = marrowby_lib::index::match_course_by_course(
      *args.parsed, markers.segments(),
      [&](const marrowby_lib::index::MarkerSink& sink,
          const marrowby_lib::index::CoursePass& pass) {
        return markers.for_each_session_markers(args.course, sink, pass);
      },
      [&](const std::string& course, const std::string& session, const LogMarkers& markers,
          const std::vector<size_t>& positions) {
        // The positions index this session's own list; the parameter `markers` hides the server's
        // lists of the same name outside. Returning false ends the matching once `top_k` hits are
        // held.
        for (size_t at : positions) {
          if (!hits.add(marker_hit(course, session, (*markers)[at].event))) return false;
        }
        return true;
      });
  if (!walked) return std::unexpected(walked.error());
  return std::move(hits.hits());
}

ToolStatus write_hits(const std::vector<Json>& hits, TextWriter& out) {
  BoundedArray written(out);
  for (const Json& hit : hits) {
    written.add([&](TextWriter& w) { w.value(hit); });
    // Tested after each hit, so writing stops at the first one that goes over the bound. The count
    // in the message is that of all hits found, not of those written.
    if (written.over()) {
      return std::unexpected(too_large_text(
          hits.size(), "hits",
          "Ask for fewer: a smaller `top_k`, `course` for one course, or a narrower query."));
    }
  }
  written.end();
  return {};
}

ToolStatus write_scan(std::expected<std::vector<Json>, std::string> hits, TextWriter& out) {
  if (!hits) return std::unexpected(hits.error());
  return write_hits(*hits, out);
}

}  // namespace

ToolStatus write_search_transcripts(const Json& arguments, TextWriter& out,
                                    const IndexSearch& index) {
  auto args = read_args(arguments);
  if (!args) return std::unexpected(args.error());
  // Must come before the scan, which needs `parsed`. The answer is an empty array, not an error.
  if (args->query.empty()) return write_hits({}, out);

  if (auto indexed = bm25_hits(index, args->query, args->course, args->top_k, {"transcript"},
                               transcript_hit)) {
    return write_hits(*indexed, out);
  }

  // Declared outside the gather function because the hit makers point into it and run after that
  // function has returned. It is overwritten for the next session only when the previous one's
  // texts are gone.
  std::vector<Json> events;
  auto scanned = scan(*args, [&](const SessionAt& at, SessionTexts& texts) {
    auto files = at.files();
    if (!files || !files->event_log_status()) return;
    events = session_events(at);
    for (const Json& e : events) {
      if (!is_kind(e, "transcript") || string_member(e, "text") == nullptr) continue;
      texts.add({.source = "transcript",
                 .timestamp_ms = whole_or_zero(e, "timestamp_ms"),
                 .text = text_member(e, "text")},
                [&at, &e] {
                  // Built without a "source", as this tool searches one kind of text only, and
                  // with "end_ms", which `search_sessions` does not give.
                  Json hit = hit_base(at);
                  hit["end_ms"] = member_or_null(e, "end_ms");
                  hit["text"] = string_member_or(e, "text", "");
                  hit["timestamp_ms"] = member_or_null(e, "timestamp_ms");
                  return hit;
                });
    }
  });
  return write_scan(std::move(scanned), out);
}

ToolStatus write_search_sessions(const Json& arguments, TextWriter& out, const IndexSearch& index,
                                 ServerMarkers* markers) {
  auto args = read_args(arguments);
  if (!args) return std::unexpected(args.error());
  if (args->query.empty()) return write_hits({}, out);

  std::vector<std::string> indexed_sources;
  // Walking the fixed list rather than `include` drops repeats and unknown names: ["note", "note",
  // "transcript"] asks for transcript and note once each.
  for (std::string_view source : kIndexedSources) {
    if (args->wants(source)) indexed_sources.emplace_back(source);
  }
  // Empty when only markers or unknown names were asked for; the index is then not consulted.
  if (!indexed_sources.empty()) {
    if (auto indexed = bm25_hits(index, args->query, args->course, args->top_k, indexed_sources)) {
      std::vector<Json> hits = std::move(*indexed);
      // Markers fill only the places the index left free. With `top_k` 20 and 15 indexed hits, up
      // to 20 markers are fetched and the joined list is cut back to 20, which keeps at most 5
      // markers. With 20 indexed hits the markers are not read.
      if (args->wants("marker") && hits.size() < args->top_k) {
        auto found = scan_markers(*args, markers);
        if (!found) return std::unexpected(found.error());
        for (Json& m : *found) hits.push_back(std::move(m));
      }
      if (hits.size() > args->top_k) hits.resize(args->top_k);
      return write_hits(hits, out);
    }
  }

  const WantedSources wanted{.transcripts = args->wants("transcript"),
                             .notes = args->wants("note"),
                             .highlights = args->wants("highlight"),
                             .markers = args->wants("marker"),
                             .slides = args->wants("slide")};
  // Markers alone need only the lines that can be markers, kept between calls.
  if (wanted.markers && !wanted.transcripts && !wanted.notes && !wanted.highlights &&
      !wanted.slides) {
    return write_scan(scan_markers(*args, markers), out);
  }
  // Both lists live out here for the hit makers of `gather_session`, which run after the gather
  // function returns.
  std::vector<Json> events, annotations;
  auto scanned = scan(*args, [&](const SessionAt& at, SessionTexts& texts) {
    // The event log is not read when slides are the only source wanted.
    const bool lines = wanted.transcripts || wanted.notes || wanted.highlights || wanted.markers;
    events = lines ? session_events(at) : std::vector<Json>{};
    annotations =
        wanted.notes || wanted.highlights ? resolve_live_annotations(events) : std::vector<Json>{};
    gather_session(at, events, annotations, wanted, texts);
  });
  return write_scan(std::move(scanned), out);
}

ToolOutcome search_transcripts_text(const Json& arguments, const IndexSearch& index) {
  return tool_text(
      [&](TextWriter& out) { return write_search_transcripts(arguments, out, index); });
}

// Without the server's lists, a marker search builds lists for this one call.
ToolStatus write_search_sessions(const Json& arguments, TextWriter& out, const IndexSearch& index) {
  return write_search_sessions(arguments, out, index, nullptr);
}

ToolOutcome search_sessions_text(const Json& arguments, const IndexSearch& index) {
  return tool_text(
      [&](TextWriter& out) { return write_search_sessions(arguments, out, index, nullptr); });
}

ToolOutcome search_sessions_text(const Json& arguments, const IndexSearch& index,
                                 ServerMarkers& markers) {
  return tool_text(
      [&](TextWriter& out) { return write_search_sessions(arguments, out, index, &markers); });
}

}  // namespace marrowby_mcp
