#include "mcp/search_tools.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/marker_query.h"
#include "index/markers.h"
#include "index/query_limits.h"
#include "index/text_match.h"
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
using marrowby_lib::index::TextMatcher;

constexpr uint64_t kDefaultTopK = 20;
constexpr uint64_t kMaxTopK = 200;

constexpr std::array<std::string_view, 5> kAllSources = {"transcript", "slide", "highlight", "note",
                                                         "marker"};
constexpr std::array<std::string_view, 4> kIndexedSources = {"transcript", "slide", "highlight",
                                                             "note"};

struct SearchArgs {
  std::string query;
  std::optional<std::string> course;
  uint64_t top_k = kDefaultTopK;
  std::vector<std::string> include;

  bool wants(std::string_view source) const {
    return std::find(include.begin(), include.end(), source) != include.end();
  }
};

std::expected<SearchArgs, std::string> read_args(const Json& arguments) {
  SearchArgs args;
  const std::string* query = string_member(arguments, "query");
  if (query == nullptr) return std::unexpected(std::string("missing query"));
  if (auto refused = marrowby_lib::index::query_too_long(*query)) {
    return std::unexpected(std::move(*refused));
  }
  args.query = *query;
  args.course = string_argument(arguments, "course");
  if (const Json* k = member(arguments, "top_k")) {
    if (auto n = whole_number(*k)) args.top_k = std::clamp<uint64_t>(*n, 1, kMaxTopK);
  }
  const Json* include = member(arguments, "include");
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
    hits_.push_back(std::move(hit));
    return !full();
  }
  std::vector<Json>& hits() { return hits_; }

 private:
  uint64_t limit_;
  std::vector<Json> hits_;
};

// The parts every scan hit of a session starts with.
Json hit_base(const std::string& course, const std::string& session) {
  Json hit = Json::object();
  hit["course"] = course;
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

Json marker_hit(const std::string& course, const std::string& session, const Json& e) {
  Json hit = hit_base(course, session, "marker");
  hit["marker"] = string_member_or(e, "marker", "");
  hit["page"] = member_or_null(e, "slide_page");
  hit["text"] = string_member_or(e, "note", "");
  hit["timestamp_ms"] = member_or_null(e, "timestamp_ms");
  return hit;
}

// Which markers of a list match: the positions, ascending, or an engine text.
// How markers are matched: as the index matches text (marker_query.h), when the query parses;
// else by the scans' rule (text_match.h).
struct MarkerMatch {
  const MarkerQuery* query = nullptr;
  const TextMatcher* text = nullptr;
};

MarkerMatch engine_match(const MarkerQuery& query) { return {.query = &query}; }
MarkerMatch substring_match(const TextMatcher& match) { return {.text = &match}; }

// The session's parsed event lines; none when the log is missing or cannot be read.
std::vector<Json> session_events(const SessionAt& at) {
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

// "search_sessions" scans of one session; each returns false once the hits are full.
class SessionScan {
 public:
  SessionScan(const SessionAt& at, const TextMatcher& match, ScanHits& hits)
      : at_(at), match_(match), hits_(hits) {}

  bool transcripts(const std::vector<Json>& events) {
    for (const Json& e : events) {
      if (!is_kind(e, "transcript")) continue;
      const std::string text = string_member_or(e, "text", "");
      if (!match_.matches(text)) continue;
      Json hit = hit_base(at_, "transcript");
      hit["text"] = text;
      hit["timestamp_ms"] = member_or_null(e, "timestamp_ms");
      if (!hits_.add(std::move(hit))) return false;
    }
    return true;
  }

  bool annotations(const std::vector<Json>& events, bool notes, bool highlights) {
    for (const Json& a : resolve_live_annotations(events)) {
      const std::string kind = a["kind"].get<std::string>();
      const bool wanted = (kind == "text" && notes) || (kind == "highlight" && highlights);
      if (!wanted) continue;
      const std::string text = a["text"].get<std::string>();
      if (text.empty() || !match_.matches(text)) continue;
      Json hit = hit_base(at_, kind == "text" ? "note" : "highlight");
      hit["color"] = a["color"];
      hit["doc_id"] = a["document_id"];
      hit["page"] = a["slide_page"];
      hit["text"] = text;
      hit["timestamp_ms"] = a["timestamp_ms"];
      if (!hits_.add(std::move(hit))) return false;
    }
    return true;
  }

  bool markers(const std::vector<Json>& events) {
    for (const Json& e : events) {
      if (!marrowby_lib::index::matching_marker(e, match_)) continue;
      if (!hits_.add(marker_hit(at_.course, at_.session, e))) return false;
    }
    return true;
  }

  bool slides() {
    auto files = at_.files();
    if (!files) return true;
    return library_files::walk_documents(*files, [&](const library_files::WalkedDocument& doc) {
      if (!doc.pages) return true;
      const std::string id(doc.document.id_or_empty());
      for (const library_files::SlidePage& page : *doc.pages) {
        const std::string page_text(page.text_or_empty());
        if (!match_.matches(page_text)) continue;
        Json hit = hit_base(at_, "slide");
        hit["doc_id"] = id;
        hit["page"] = page.index ? Json(*page.index) : Json(nullptr);
        hit["text"] = page_text;
        if (!hits_.add(std::move(hit))) return false;
      }
      return true;
    });
  }

 private:
  const SessionAt& at_;
  const TextMatcher& match_;
  ScanHits& hits_;
};

using SessionVisit = std::function<bool(const SessionAt&, ScanHits&)>;

// Walks the library with a hit limit, running `visit` in each session.
std::expected<std::vector<Json>, std::string> scan(const SearchArgs& args,
                                                   const SessionVisit& visit) {
  ScanHits hits(args.top_k);
  auto walked = for_each_session(
      args.course, [&](const SessionAt& at) { return visit(at, hits) && !hits.full(); },
      SessionRule::Indexed);
  if (!walked) return std::unexpected(walked.error());
  return std::move(hits.hits());
}

// The markers alone, from the lists kept between calls (watched_markers.h).
std::expected<std::vector<Json>, std::string> scan_markers(const SearchArgs& args,
                                                           const MarkerMatch& match) {
  ScanHits hits(args.top_k);
  const auto add = [&](const std::string& course, const std::string& session,
                       const LogMarkers& markers, const std::vector<size_t>& positions) {
    for (size_t at : positions) {
      if (!hits.add(marker_hit(course, session, (*markers)[at].event))) return false;
    }
    return true;
  };
  if (match.query) {
    // A course's lists are matched at once.
    auto walked = marrowby_lib::index::match_course_by_course(
        *match.query,
        [&](const marrowby_lib::index::MarkerSink& sink) {
          return for_each_session_markers(args.course, sink);
        },
        add);
    if (!walked) return std::unexpected(walked.error());
    return std::move(hits.hits());
  }
  auto walked = for_each_session_markers(
      args.course,
      [&](const std::string& course, const std::string& session, const LogMarkers& markers) {
        std::vector<size_t> positions;
        for (size_t k = 0; k < markers->size(); ++k) {
          if (match.text->matches_folded((*markers)[k].folded)) positions.push_back(k);
        }
        return add(course, session, markers, positions);
      });
  if (!walked) return std::unexpected(walked.error());
  return std::move(hits.hits());
}

ToolStatus write_hits(const std::vector<Json>& hits, TextWriter& out) {
  BoundedArray written(out);
  for (const Json& hit : hits) {
    written.add([&](TextWriter& w) { w.value(hit); });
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

  if (auto indexed = bm25_hits(index, args->query, args->course, args->top_k, {"transcript"})) {
    for (Json& hit : *indexed) {
      Json reduced = Json::object();
      for (const char* key : {"course", "score", "session_id", "text", "timestamp_ms"}) {
        reduced[key] = std::move(hit[key]);
      }
      hit = std::move(reduced);
    }
    return write_hits(*indexed, out);
  }

  const TextMatcher match(args->query);
  auto scanned = scan(*args, [&](const SessionAt& at, ScanHits& hits) {
    auto files = at.files();
    if (!files || !files->event_log_status()) return true;
    for (const Json& e : session_events(at)) {
      if (!is_kind(e, "transcript")) continue;
      const std::string text = string_member_or(e, "text", "");
      if (!match.matches(text)) continue;
      Json hit = hit_base(at);
      hit["end_ms"] = member_or_null(e, "end_ms");
      hit["text"] = text;
      hit["timestamp_ms"] = member_or_null(e, "timestamp_ms");
      if (!hits.add(std::move(hit))) return false;
    }
    return true;
  });
  return write_scan(std::move(scanned), out);
}

ToolStatus write_search_sessions(const Json& arguments, TextWriter& out, const IndexSearch& index) {
  auto args = read_args(arguments);
  if (!args) return std::unexpected(args.error());
  const TextMatcher match(args->query);

  std::vector<std::string> indexed_sources;
  for (std::string_view source : kIndexedSources) {
    if (args->wants(source)) indexed_sources.emplace_back(source);
  }
  // The query as the index reads it, for the markers; none when the parser refuses it (or it is
  // empty), and then the scans' rule finds them.
  const std::string_view trimmed = marrowby_json::utf8::trim(args->query);
  std::optional<MarkerQuery> parsed;
  if (!trimmed.empty()) {
    if (auto p = MarkerQuery::parse(trimmed)) parsed = std::move(*p);
  }
  if (!indexed_sources.empty()) {
    if (auto indexed = bm25_hits(index, args->query, args->course, args->top_k, indexed_sources)) {
      std::vector<Json> hits = std::move(*indexed);
      if (args->wants("marker")) {
        auto markers = scan_markers(*args, parsed ? engine_match(*parsed) : substring_match(match));
        if (!markers) return std::unexpected(markers.error());
        for (Json& m : *markers) hits.push_back(std::move(m));
      }
      if (hits.size() > args->top_k) hits.resize(args->top_k);
      return write_hits(hits, out);
    }
  }

  const bool transcripts = args->wants("transcript");
  const bool notes = args->wants("note");
  const bool highlights = args->wants("highlight");
  const bool markers = args->wants("marker");
  const bool slides = args->wants("slide");
  // Markers alone need only the lines that can be markers, kept between calls; they are matched
  // as the index matches text whether or not an index was built.
  if (markers && !transcripts && !notes && !highlights && !slides) {
    return write_scan(scan_markers(*args, parsed ? engine_match(*parsed) : substring_match(match)),
                      out);
  }
  auto scanned = scan(*args, [&](const SessionAt& at, ScanHits& hits) {
    SessionScan session(at, match, hits);
    const bool all_lines = transcripts || notes || highlights || markers;
    std::vector<Json> events;
    if (all_lines) events = session_events(at);
    if (transcripts && !session.transcripts(events)) return false;
    if ((notes || highlights) && !session.annotations(events, notes, highlights)) return false;
    if (markers && !session.markers(events)) return false;
    if (slides && !session.slides()) return false;
    return true;
  });
  return write_scan(std::move(scanned), out);
}

ToolOutcome search_transcripts_text(const Json& arguments, const IndexSearch& index) {
  return tool_text(
      [&](TextWriter& out) { return write_search_transcripts(arguments, out, index); });
}

ToolOutcome search_sessions_text(const Json& arguments, const IndexSearch& index) {
  return tool_text([&](TextWriter& out) { return write_search_sessions(arguments, out, index); });
}

}  // namespace marrowby_mcp
