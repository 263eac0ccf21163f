#pragma once
// One hit of a lecture search and the source of its chunk. The four sources are written as
// "transcript", "slide", "highlight" and "note", in the index's `source` field and in JSON alike.
// An absent doc_id, page or timestamp_ms is stored as "" or 0, so a page 0 or a time 0 never shows.
//
// The source names are header-only so that the assistant server can map hits without linking the
// page's JSON form.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marrowby_lib::index {

enum class ChunkSource : uint8_t { Transcript, Slide, Highlight, Note };

inline constexpr std::array<std::string_view, 4> kChunkSourceNames = {"transcript", "slide",
                                                                      "highlight", "note"};

constexpr std::string_view source_name(ChunkSource source) {
  return kChunkSourceNames[static_cast<size_t>(source)];
}

// The source written exactly (case included) as one of the four names.
constexpr std::optional<ChunkSource> source_from_name(std::string_view name) {
  for (size_t k = 0; k < kChunkSourceNames.size(); ++k) {
    if (kChunkSourceNames[k] == name) return static_cast<ChunkSource>(k);
  }
  return std::nullopt;
}

struct ChunkHit {
  ChunkSource source = ChunkSource::Transcript;
  std::string course;
  std::string session_id;
  std::optional<std::string> doc_id;
  std::optional<uint64_t> page;
  std::optional<uint64_t> timestamp_ms;
  std::string text;
  float score = 0;

  bool operator==(const ChunkHit&) const = default;
};

// The page's form of a score: the double nearest to the float's shortest decimal, which a writer
// of shortest doubles (marrowby_json's) prints as that decimal (1.1f is 1.1), or null when it is
// not finite. nlohmann's own printer gives 17 digits for about one score in a thousand.
nlohmann::ordered_json score_json(float score);

// The page's form of a hit list: an array of objects with the keys in ChunkHit's order, absent
// optionals as null.
nlohmann::ordered_json to_json(const std::vector<ChunkHit>& hits);

}  // namespace marrowby_lib::index
