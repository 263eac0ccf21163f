#include "index/chunk_hit.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace marrowby_lib::index {

namespace {

using OJson = nlohmann::ordered_json;

template <class T>
OJson or_null(const std::optional<T>& v) {
  return v ? OJson(*v) : OJson(nullptr);
}

}  // namespace

OJson score_json(float score) {
  if (!std::isfinite(score)) return nullptr;
  // The JSON value holds a double; the double nearest to the float's shortest decimal prints as
  // that decimal again, where the float itself widened would print all its binary digits.
  // from_chars, unlike strtod, does not depend on the process's locale.
  const std::string shortest = fmt::format("{}", score);
  double value = 0;
  std::from_chars(shortest.data(), shortest.data() + shortest.size(), value);
  return value;
}

OJson to_json(const std::vector<ChunkHit>& hits) {
  OJson out = OJson::array();
  for (const ChunkHit& h : hits) {
    OJson hit = OJson::object();
    hit["source"] = source_name(h.source);
    hit["course"] = h.course;
    hit["session_id"] = h.session_id;
    hit["doc_id"] = or_null(h.doc_id);
    hit["page"] = or_null(h.page);
    hit["timestamp_ms"] = or_null(h.timestamp_ms);
    hit["text"] = h.text;
    hit["score"] = score_json(h.score);
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace marrowby_lib::index
