#pragma once
// The session record (library_files::kSessionFile) and the session commands' replies. Keys are
// always written in declaration order and all eight are always present; reading is strict (see
// read_session_meta).
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/local_time.h"
#include "documents/document.h"
#include "library_files/names.h"

namespace marrowby_lib::session {

inline constexpr std::string_view kSessionFile = library_files::kSessionFile;

struct SessionMeta {
  std::string session_id;
  std::string course;
  std::string date;                   // local "%Y-%m-%d" of creation
  marrowby_lib::common::Instant created_at;  // written in the local zone's offset for that instant
  std::string audio_file;             // "audio.wav"
  std::vector<documents::Document> documents;
  std::string uuid;  // "" until assigned
  std::string name;  // cleaned display name, may be ""

  bool operator==(const SessionMeta&) const = default;
};

nlohmann::ordered_json to_ordered_json(const SessionMeta& meta);
std::string to_pretty_bytes(const SessionMeta& meta);   // the session record's form
std::string to_compact_bytes(const SessionMeta& meta);  // the reply form

// Whole-text parse, past a UTF-8 byte-order mark: the JSON reader's error text (with its position)
// on failure. Required: session_id, course, date, created_at, audio_file; null is refused
// everywhere; unknown keys are dropped.
std::expected<SessionMeta, std::string> read_session_meta(std::string_view bytes);

}  // namespace marrowby_lib::session
