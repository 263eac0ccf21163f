// TermStreamerBuilder and TermStreamer: the terms of a dictionary in increasing byte order, between
// optional bounds and under an automaton (every key matches without one).
//
// The stream walks the dictionary's FST; each step yields a key with its ordinal, and the streamer
// looks the ordinal's TermInfo up. It holds shared copies of the dictionary and the automaton, so
// it may outlive both handles. One thread.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrow/formats/termdict/term_dictionary.h"

namespace kestrow::formats::termdict {

namespace detail {
inline const std::shared_ptr<const kestrow_fst::inner_automaton::AlwaysMatch>& always_match() {
  static const auto automaton = std::make_shared<const kestrow_fst::inner_automaton::AlwaysMatch>();
  return automaton;
}
}  // namespace detail

template <kestrow_fst::inner_automaton::Automaton A>
class TermStreamer {
 public:
  using RawStream = kestrow_fst::raw::StreamWithState<A>;

  TermStreamer(TermDictionary dictionary, std::shared_ptr<const A> automaton,
               kestrow_fst::raw::Bound min, kestrow_fst::raw::Bound max)
      : dictionary_(std::move(dictionary)),
        automaton_(std::move(automaton)),
        stream_(dictionary_.fst(), *automaton_, std::move(min), std::move(max)) {
    key_.reserve(100);
  }

  // Moves to the next term: true when there is one, false at the end (and ever after), an
  // InvalidData error when the dictionary's store cannot describe the ordinal the FST gives.
  kestrow_common::IoResult<bool> advance() {
    const auto item = stream_.next();
    if (!item) return false;
    key_.assign(item->key.begin(), item->key.end());
    term_ord_ = item->output;
    auto info = dictionary_.term_info_from_ord(term_ord_);
    if (!info) return std::unexpected(std::move(info.error()));
    term_info_ = *info;
    return true;
  }

  std::span<const uint8_t> key() const { return key_; }
  uint64_t term_ord() const { return term_ord_; }
  const TermInfo& value() const { return term_info_; }
  const TermDictionary& dictionary() const { return dictionary_; }
  // The FST stream itself ((key, ordinal) pairs without TermInfo lookups), for the term merger.
  RawStream& raw_stream() { return stream_; }

 private:
  TermDictionary dictionary_;
  std::shared_ptr<const A> automaton_;
  RawStream stream_;
  std::vector<uint8_t> key_;
  uint64_t term_ord_ = 0;
  TermInfo term_info_;
};

template <kestrow_fst::inner_automaton::Automaton A>
class TermStreamerBuilder {
 public:
  TermStreamerBuilder(TermDictionary dictionary, std::shared_ptr<const A> automaton)
      : dictionary_(std::move(dictionary)), automaton_(std::move(automaton)) {}

  // Each bound replaces the previous bound on the same side.
  TermStreamerBuilder& ge(std::span<const uint8_t> key) {
    min_ = kestrow_fst::raw::Bound::included(key);
    return *this;
  }
  TermStreamerBuilder& gt(std::span<const uint8_t> key) {
    min_ = kestrow_fst::raw::Bound::excluded(key);
    return *this;
  }
  TermStreamerBuilder& le(std::span<const uint8_t> key) {
    max_ = kestrow_fst::raw::Bound::included(key);
    return *this;
  }
  TermStreamerBuilder& lt(std::span<const uint8_t> key) {
    max_ = kestrow_fst::raw::Bound::excluded(key);
    return *this;
  }

  // A streamer positioned before the first term (opening it cannot fail).
  TermStreamer<A> into_stream() const {
    return TermStreamer<A>(dictionary_, automaton_, min_, max_);
  }

 private:
  TermDictionary dictionary_;
  std::shared_ptr<const A> automaton_;
  kestrow_fst::raw::Bound min_ = kestrow_fst::raw::Bound::unbounded();
  kestrow_fst::raw::Bound max_ = kestrow_fst::raw::Bound::unbounded();
};

inline TermStreamerBuilder<kestrow_fst::inner_automaton::AlwaysMatch> TermDictionary::range()
    const {
  return TermStreamerBuilder<kestrow_fst::inner_automaton::AlwaysMatch>(*this,
                                                                        detail::always_match());
}

template <kestrow_fst::inner_automaton::Automaton A>
TermStreamerBuilder<A> TermDictionary::search(std::shared_ptr<const A> automaton) const {
  return TermStreamerBuilder<A>(*this, std::move(automaton));
}

inline TermStreamer<kestrow_fst::inner_automaton::AlwaysMatch> TermDictionary::stream() const {
  return range().into_stream();
}

}  // namespace kestrow::formats::termdict
