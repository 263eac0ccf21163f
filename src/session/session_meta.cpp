/*
 * Turns a session's record into JSON and back. Both writers share one field order and differ only
 * in layout, while the reader parses the bytes to a tree and fills a SessionMeta field by field,
 * returning the first stage's error as text.
 */
#include "session/session_meta.h"

#include "library_files/session_files.h"
#include "marrowby_json/record.h"

namespace marrowby_lib::session {

nlohmann::ordered_json to_ordered_json(const SessionMeta& m) {
  nlohmann::ordered_json j;
  j["session_id"] = m.session_id;
  j["course"] = m.course;
  j["date"] = m.date;
  j["created_at"] = marrowby_lib::common::format_rfc3339_local(m.created_at);
  j["audio_file"] = m.audio_file;
  // Set to an array before the loop, so a session without documents is written with [] and not
  // null.
  j["documents"] = nlohmann::ordered_json::array();
  for (const auto& d : m.documents) j["documents"].push_back(documents::to_ordered_json(d));
  j["uuid"] = m.uuid;
  j["name"] = m.name;
  return j;
}

std::string to_pretty_bytes(const SessionMeta& m) { return marrowby_json::dump_pretty(to_ordered_json(m)); }

std::string to_compact_bytes(const SessionMeta& m) {
  return marrowby_json::dump_compact(to_ordered_json(m));
}

std::expected<SessionMeta, std::string> read_session_meta(std::string_view bytes) {
  // A leading byte order mark is stepped over before parsing.
  auto tree = marrowby_json::parse_tree(library_files::past_byte_order_mark(bytes));
  if (!tree) return std::unexpected(tree.error().to_string());
  SessionMeta m;
  marrowby_json::RecordReader r(*tree, "struct SessionMeta");
  r.field("session_id", m.session_id)
      .field("course", m.course)
      .field("date", m.date)
      .custom("created_at", true,
              [&m](const marrowby_json::Node& n) -> marrowby_json::Failure {
                std::string text;
                if (auto f = marrowby_json::read(n, text)) return f;
                auto t = marrowby_lib::common::parse_rfc3339(text);
                // A string that is no valid time is reported at its own node, so the error can
                // point to the place in the input; an empty result means success.
                if (!t) return marrowby_json::error_at(n, t.error());
                m.created_at = *t;
                return std::nullopt;
              })
      .field("audio_file", m.audio_file)
      .field_or_default("documents", m.documents)
      .field_or_default("uuid", m.uuid)
      .field_or_default("name", m.name);
  auto done = r.finish();
  if (!done) return std::unexpected(done.error().to_string());
  return m;
}

}  // namespace marrowby_lib::session
