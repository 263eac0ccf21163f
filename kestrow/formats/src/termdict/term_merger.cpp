/*
 * Merges several term streams into one pass over their keys, giving for each key the streams that
 * hold it and its ordinal there. The constructor copies out the dictionaries and wraps the
 * streamers for a union, which advance() then steps.
 */
#include "kestrow/formats/termdict/term_merger.h"

#include <algorithm>
#include <memory>

namespace kestrow::formats::termdict {

namespace {

// A term streamer seen as a plain (key, ordinal) stream.
class StreamerSource final : public kestrow_fst::stream::Streamer {
 public:
  explicit StreamerSource(TermMerger::Streamer streamer) : streamer_(std::move(streamer)) {}
  std::optional<kestrow_fst::stream::StreamItem> next() override {
    return streamer_.raw_stream().next();
  }

 private:
  TermMerger::Streamer streamer_;
};

std::vector<TermDictionary> dictionaries_of(const std::vector<TermMerger::Streamer>& streamers) {
  std::vector<TermDictionary> out;
  out.reserve(streamers.size());
  for (const auto& s : streamers) out.push_back(s.dictionary());
  return out;
}

// Pushes in vector order, the order dictionaries_of also keeps, so a position means the same
// streamer in both.
kestrow_fst::raw::ops::Union union_of(std::vector<TermMerger::Streamer> streamers) {
  kestrow_fst::raw::ops::OpBuilder builder;
  for (auto& s : streamers) builder.push(std::make_unique<StreamerSource>(std::move(s)));
  return std::move(builder).into_union();
}

}  // namespace

// dictionaries_ must be initialized before the streamers are moved away; member declaration order
// decides this, not the order written here.
TermMerger::TermMerger(std::vector<Streamer> streamers)
    : dictionaries_(dictionaries_of(streamers)), union_(union_of(std::move(streamers))) {}

bool TermMerger::advance() {
  const auto item = union_.next();
  // At the end, the last key and its matches stay in place.
  if (!item) return false;
  key_.assign(item->key.begin(), item->key.end());
  current_.clear();
  for (const auto& v : item->values) current_.emplace_back(v.index, v.value);
  std::stable_sort(current_.begin(), current_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return true;
}

}  // namespace kestrow::formats::termdict
