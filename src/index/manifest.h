#pragma once
// "manifest.json": what the last full rebuild indexed. Written whole by every rebuild and read back
// only for the index status; the modification times it records are never used to skip work.
//
// Written form: pretty JSON (two-space indent, no final line feed), keys in declaration order,
// map keys in ascending byte order, an absent optional as null. Reading is strict in the JSON
// reader's wording: unknown keys are skipped, a repeated key fails ("duplicate field `x`"), a
// missing required one names itself ("missing field `slide_chunks` at line L column C"), values
// must fit their types; inside the two maps a repeated key keeps its last value.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace marrowby_lib::index {

// The layout version every rebuild writes.
inline constexpr uint32_t kSchemaVersion = 2;

// The version of what a rebuild puts into the index for the same library: raised whenever a mend
// changes the terms or chunks it makes, so that an index built before is known to be out of date.
// 1: words of every length hold exactly their own bytes. 2: words are folded (NFKC with case
// folding, engine/lecture_schema.h), in the text indexed and in queries. 3: a character the fold
// takes out joins a word rather than parting it, and a word too long to index keeps its place.
// 4: a dotless i carrying a mark above folds as the letter i under it (index/text_match.h).
// A manifest without the key was written before the key existed, and reads as 0.
inline constexpr uint32_t kContentVersion = 4;

struct SessionEntry {
  std::string course;                         // the course folder the session was found in
  std::optional<int64_t> events_mtime;        // the event log, whole seconds since the epoch
  std::map<std::string, int64_t> docs_mtime;  // document id -> its slide-text file's mtime
  uint64_t chunk_count = 0;

  bool operator==(const SessionEntry&) const = default;
};

struct Manifest {
  uint32_t schema_version = kSchemaVersion;
  std::optional<std::string> last_built_at;      // local "%Y-%m-%d %H:%M:%S"
  std::map<std::string, SessionEntry> sessions;  // keyed by session folder name only
  uint64_t total_chunks = 0;
  uint64_t transcript_chunks = 0;
  uint64_t slide_chunks = 0;
  uint64_t annotation_chunks = 0;              // highlights and notes; reads as 0 when missing
  uint32_t content_version = kContentVersion;  // reads as 0 when missing

  // Built by an earlier version of the rebuild: the index must be built again.
  bool out_of_date() const { return content_version < kContentVersion; }

  bool operator==(const Manifest&) const = default;
};

std::string to_pretty_json(const Manifest& manifest);

// Errors are the JSON reader's text with its position.
std::expected<Manifest, std::string> parse_manifest(std::string_view bytes);

// Replaces the file through a temporary file and a rename, so a crash mid-write leaves the old
// manifest or the new one, never a cut one. Errors carry the system's text.
std::expected<void, std::string> write_manifest(const std::filesystem::path& path,
                                                const Manifest& manifest);

}  // namespace marrowby_lib::index
