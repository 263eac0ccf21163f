#include "index/marker_query.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/mutex.h"
#include "index/engine/chunk.h"
#include "index/engine/lecture_schema.h"
#include "index/engine/memory_segment.h"
#include "index/markers.h"
#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/handle/index/index.h"
#include "kestrow/search/query/boolean_query.h"
#include "kestrow/search/query/boost_query.h"
#include "kestrow/search/query/phrase_prefix_query.h"
#include "kestrow/search/query/phrase_query.h"
#include "kestrow/search/query/query_parser/query_parser.h"
#include "kestrow/search/query/scoring_mode.h"
#include "kestrow/search/query/term_query.h"
#include "kestrow/search/query/weight.h"
#include "marrowby_json/utf8.h"

namespace marrowby_lib::index {

namespace {

using kestrow::documents::schema::KestrowDocument;
using kestrow::formats::query::TERMINATED;

// The text a marker is searched by.
std::string marker_text(const LogMarker& marker) {
  const auto m = marker_of(marker.event);
  return m ? m->searched_text() : std::string(" ");
}

// The marker's document: the searched text in the text field, the source "marker".
KestrowDocument marker_document(std::string text) {
  const IndexFields fields;
  KestrowDocument doc;
  doc.add_text(fields.source, "marker");
  doc.add_text(fields.text, std::move(text));
  return doc;
}

using Words = std::unordered_set<std::string>;

// The segment of the markers of some lists, the lists taken in ascending order of their
// addresses (so that the same lists asked in another order find it), and where each list's
// markers begin.
struct Combined {
  std::vector<const void*> addresses;  // ascending
  std::vector<std::weak_ptr<const std::vector<LogMarker>>> lists;
  std::vector<uint32_t> starts;  // the first document of each list, then the end
  std::shared_ptr<const MemorySegment> segment;
  // Every word of its markers' texts, as the index splits and folds them: a query that needs one
  // of some words none of which is here matches nothing, told without a scorer. Never null.
  std::shared_ptr<const Words> words;
  // The lists in the order they were asked in when it was made, each by its position here: a walk
  // that meets the same lists in the same order again checks each as it comes.
  std::vector<uint32_t> in_asked_order;
  // The version of a course's lists (CoursePass) that a walk met exactly these lists at, once one
  // did (0: none).
  mutable std::atomic<uint64_t> version{0};

  // Whether `list` is the one asked for at `k` when it was made, and still there.
  bool asked_at(size_t k, const LogMarkers& list) const {
    if (k >= in_asked_order.size()) return false;
    const uint32_t j = in_asked_order[k];
    return addresses[j] == list.get() && (list == nullptr || !lists[j].expired());
  }

  // Whether all its lists are still there.
  bool alive() const {
    for (size_t j = 0; j < lists.size(); ++j) {
      if (addresses[j] != nullptr && lists[j].expired()) return false;
    }
    return true;
  }
};

// A kept segment and, for this ask, which asked list each of its lists is.
struct Asked {
  std::shared_ptr<const Combined> combined;
  std::vector<size_t> asked;  // by the segment's list, the position in the lists asked
};

// One segment for each slot (a course: the lists of its sessions), kept while its lists are the
// ones asked for and all still there. A slot asked with other lists gets a new segment in place of
// its old one, so what is kept is never more than one segment of each course's current lists;
// slots whose lists were freed are let go when a segment is made. Lists are told apart by address
// and checked by a weak pointer, so a list freed and another made at its address is never taken
// for it.
class CombinedSegments {
 public:
  kestrow::Result<Asked> of(const std::vector<LogMarkers>& lists, const std::string& slot) {
    Asked out;
    out.asked.resize(lists.size());
    for (size_t k = 0; k < lists.size(); ++k) out.asked[k] = k;
    std::stable_sort(out.asked.begin(), out.asked.end(), [&](size_t a, size_t b) {
      return std::less<const void*>()(lists[a].get(), lists[b].get());
    });
    {
      common::MutexLock lock(mutex_);
      if (auto it = kept_.find(slot); it != kept_.end() && holds(*it->second, lists, out.asked)) {
        out.combined = it->second;
        return out;
      }
    }
    auto made = std::make_shared<Combined>();
    auto words = std::make_shared<Words>();
    std::vector<KestrowDocument> documents;
    auto analyzer = lecture_analyzer();
    for (size_t k : out.asked) {
      const LogMarkers& list = lists[k];
      made->addresses.push_back(list.get());
      made->lists.emplace_back(list);
      made->starts.push_back(static_cast<uint32_t>(documents.size()));
      if (!list) continue;
      for (const LogMarker& m : *list) {
        std::string text = marker_text(m);
        auto stream = analyzer.token_stream(text);
        while (const auto* token = stream.next()) words->insert(token->text);
        documents.push_back(marker_document(std::move(text)));
      }
    }
    made->starts.push_back(static_cast<uint32_t>(documents.size()));
    made->words = std::move(words);
    made->in_asked_order.resize(lists.size());
    for (size_t j = 0; j < out.asked.size(); ++j)
      made->in_asked_order[out.asked[j]] = static_cast<uint32_t>(j);
    if (!documents.empty()) {
      auto segment =
          MemorySegment::build(kept_lecture_schema(), kept_lecture_tokenizers(), documents);
      if (!segment) return std::unexpected(std::move(segment.error()));
      made->segment = std::move(*segment);
    }

    common::MutexLock lock(mutex_);
    ++made_;
    std::erase_if(kept_, [](const auto& entry) { return !entry.second->alive(); });
    kept_[slot] = made;
    out.combined = std::move(made);
    return out;
  }

  size_t made() {
    common::MutexLock lock(mutex_);
    return made_;
  }

  // The words of all the markers a walk of every course brought at `version` (CoursePass::library),
  // kept for the last few versions told; none when no walk at that version was kept. They are kept
  // as each course's words (shared with its segment) and put together when a walk is told the same
  // version again: a library that changes between walks (a session being recorded) costs each walk
  // a pointer a course, not a copy of every word.
  std::shared_ptr<const Words> walked(uint64_t version) {
    std::vector<std::shared_ptr<const Words>> parts;
    {
      common::MutexLock lock(mutex_);
      auto it = std::find_if(walks_.begin(), walks_.end(),
                             [&](const Walk& walk) { return walk.version == version; });
      if (it == walks_.end()) return nullptr;
      if (it->all) return it->all;
      parts = it->parts;
    }
    auto all = std::make_shared<Words>();
    for (const auto& part : parts) all->insert(part->begin(), part->end());
    common::MutexLock lock(mutex_);
    auto it = std::find_if(walks_.begin(), walks_.end(),
                           [&](const Walk& walk) { return walk.version == version; });
    if (it != walks_.end() && !it->all) {
      it->all = all;
      it->parts.clear();
    }
    return all;
  }

  void keep_walk(uint64_t version, std::vector<std::shared_ptr<const Words>> parts) {
    common::MutexLock lock(mutex_);
    std::erase_if(walks_, [&](const Walk& walk) { return walk.version == version; });
    if (walks_.size() == kWalksKept) walks_.erase(walks_.begin());
    walks_.push_back(Walk{.version = version, .parts = std::move(parts), .all = nullptr});
  }

  size_t walks_passed_over() {
    common::MutexLock lock(mutex_);
    return walks_passed_over_;
  }

  void passed_over_walk() {
    common::MutexLock lock(mutex_);
    ++walks_passed_over_;
  }

  // The segment kept for the slot, if any (its lists may have changed since).
  std::shared_ptr<const Combined> kept(const std::string& slot) {
    common::MutexLock lock(mutex_);
    auto it = kept_.find(slot);
    return it != kept_.end() ? it->second : nullptr;
  }

 private:
  static bool holds(const Combined& kept, const std::vector<LogMarkers>& lists,
                    const std::vector<size_t>& asked) {
    if (kept.lists.size() != lists.size()) return false;
    for (size_t j = 0; j < asked.size(); ++j) {
      const LogMarkers& list = lists[asked[j]];
      if (kept.addresses[j] != list.get() || kept.lists[j].lock() != list) return false;
    }
    return true;
  }

  // A few walks' words: each walker of the library tells one version at a time.
  static constexpr size_t kWalksKept = 4;
  struct Walk {
    uint64_t version = 0;
    std::vector<std::shared_ptr<const Words>> parts;  // each course's, until put together
    std::shared_ptr<const Words> all;
  };

  common::Mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Combined>> kept_ GUARDED_BY(mutex_);
  size_t made_ GUARDED_BY(mutex_) = 0;
  std::vector<Walk> walks_ GUARDED_BY(mutex_);  // oldest first
  size_t walks_passed_over_ GUARDED_BY(mutex_) = 0;
};

}  // namespace

class MarkerSegments::Kept : public CombinedSegments {};

MarkerSegments::MarkerSegments() : kept_(std::make_unique<Kept>()) {}

MarkerSegments::~MarkerSegments() = default;

size_t MarkerSegments::made() const { return kept_->made(); }

size_t MarkerSegments::walks_passed_over() const { return kept_->walks_passed_over(); }

namespace {

using kestrow::documents::schema::Field;

// The words of the text field of which every document the query matches holds at least one, when
// the query's form tells: a word, a phrase (its whole words), a boost of one of those, and a
// boolean query (with required clauses, those of any one of them; without, those of all its
// optional clauses together; with neither it matches nothing). Anything else (every document, a
// range, a fuzzy word, a set of terms) tells nothing.
std::optional<Words> needed_words(const kestrow::search::query::Query& query, Field text) {
  namespace q = kestrow::search::query;
  using kestrow_query_grammar::occur::Occur;
  const auto word = [](const kestrow::documents::schema::Term& term) {
    const auto bytes = term.serialized_value_bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  const auto phrase = [&](const q::PhraseTerms& terms, Field field) -> std::optional<Words> {
    if (field != text || terms.empty()) return std::nullopt;
    Words words;
    for (const auto& [position, term] : terms) words.insert(word(term));
    return words;
  };
  if (const auto* t = dynamic_cast<const q::TermQuery*>(&query)) {
    if (t->term().field() != text) return std::nullopt;
    return Words{word(t->term())};
  }
  if (const auto* p = dynamic_cast<const q::PhraseQuery*>(&query))
    return phrase(p->phrase_terms(), p->field());
  if (const auto* p = dynamic_cast<const q::PhrasePrefixQuery*>(&query))
    return phrase(p->phrase_terms(), p->prefix().second.field());
  if (const auto* b = dynamic_cast<const q::BoostQuery*>(&query))
    return needed_words(b->inner(), text);
  if (const auto* b = dynamic_cast<const q::BooleanQuery*>(&query)) {
    bool required = false;
    for (const auto& [occur, clause] : b->clauses()) {
      if (occur != Occur::Must) continue;
      required = true;
      if (auto words = needed_words(*clause, text)) return words;
    }
    if (required) return std::nullopt;
    Words any;
    for (const auto& [occur, clause] : b->clauses()) {
      if (occur != Occur::Should) continue;
      auto words = needed_words(*clause, text);
      if (!words) return std::nullopt;
      any.insert(words->begin(), words->end());
    }
    return any;
  }
  return std::nullopt;
}

}  // namespace

struct MarkerQuery::Impl {
  kestrow::search::query::BoxedWeight weight;
  // Words of which a text must hold one to match, when known: a scan indexes only such texts.
  std::optional<Words> needs;

  // Whether the query needs one of some words none of which is in `words` (it then matches no
  // marker whose words these hold).
  bool needs_none_of(const Words& words) const {
    return needs && std::none_of(needs->begin(), needs->end(),
                                 [&](const std::string& word) { return words.contains(word); });
  }

  // The matching documents of the segment, each as its list's position in the segment and its
  // own position in that list, ascending.
  std::expected<std::vector<std::pair<uint32_t, uint32_t>>, std::string> matches(
      const Combined& combined) const;
};

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether the text holds one of the words, split and folded as the index splits and folds it, or
// may: an ASCII text's words are its runs of letters and digits lower-cased, so one that does not
// contain a word even as a piece of its lower-cased form cannot hold it (the segment then decides).
bool may_hold_any(kestrow::documents::tokenizer::TextAnalyzer& analyzer, std::string_view text,
                  const Words& words, std::string& lowered) {
  if (words.empty()) return false;
  if (is_ascii(text)) {
    lowered.assign(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return std::any_of(words.begin(), words.end(), [&](const std::string& word) {
      return lowered.find(word) != std::string::npos;
    });
  }
  auto stream = analyzer.token_stream(text);
  while (const auto* token = stream.next()) {
    if (words.contains(token->text)) return true;
  }
  return false;
}

}  // namespace

std::expected<MarkerQuery, std::string> MarkerQuery::parse(std::string_view query) {
  const kestrow::search::query::query_parser::QueryParser parser(
      kept_lecture_schema(), {IndexFields{}.text}, kept_lecture_tokenizers());
  auto parsed = parser.parse_query(query);
  if (!parsed) return std::unexpected("parse query: " + parsed.error().to_string());
  auto weight = (*parsed)->weight(
      kestrow::search::query::ScoringMode::disabled_from_schema(kept_lecture_schema()));
  if (!weight) return std::unexpected("search: " + weight.error().to_string());
  auto impl = std::make_shared<Impl>();
  impl->weight = std::move(*weight);
  impl->needs = needed_words(**parsed, IndexFields{}.text);
  return MarkerQuery(std::move(impl));
}

std::expected<std::vector<size_t>, std::string> MarkerQuery::matching(
    const LogMarkers& markers, MarkerSegments& segments) const {
  if (!markers || markers->empty()) return std::vector<size_t>{};
  auto all = matching_all({markers}, segments);
  if (!all) return std::unexpected(std::move(all.error()));
  return std::move(all->front());
}

std::expected<std::vector<std::vector<size_t>>, std::string> MarkerQuery::matching_all(
    const std::vector<LogMarkers>& lists, MarkerSegments& segments, const std::string& slot) const {
  std::vector<std::vector<size_t>> out(lists.size());
  const bool any = std::any_of(lists.begin(), lists.end(),
                               [](const LogMarkers& list) { return list && !list->empty(); });
  if (!any) return out;
  auto found = segments.kept().of(lists, slot);
  if (!found) return std::unexpected(found.error().to_string());
  auto matched = impl_->matches(*found->combined);
  if (!matched) return std::unexpected(std::move(matched.error()));
  for (const auto& [list, position] : *matched) out[found->asked[list]].push_back(position);
  return out;
}

std::expected<std::vector<std::pair<uint32_t, uint32_t>>, std::string> MarkerQuery::Impl::matches(
    const Combined& combined) const {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  if (!combined.segment || needs_none_of(*combined.words)) return out;
  const std::vector<uint32_t>& starts = combined.starts;
  auto scorer = weight->scorer(combined.segment->reader(), 1.0f);
  if (!scorer) return std::unexpected("search: " + scorer.error().to_string());
  uint32_t list = 0;
  for (auto doc = (*scorer)->doc(); doc != TERMINATED; doc = (*scorer)->advance()) {
    if (doc >= starts.back()) break;
    while (doc >= starts[list + 1]) ++list;  // documents come in ascending order
    out.emplace_back(list, doc - starts[list]);
  }
  return out;
}

std::expected<std::vector<size_t>, std::string> MarkerQuery::matching_texts(
    std::string_view course, std::string_view session,
    const std::vector<ScannedText>& texts) const {
  std::vector<size_t> out;
  const IndexFields fields;
  std::vector<KestrowDocument> documents;
  std::vector<size_t> positions;  // of each document, in `texts`
  // Only the texts that can match are indexed: those that hold a word the query needs.
  std::optional<kestrow::documents::tokenizer::TextAnalyzer> analyzer;
  if (impl_->needs) analyzer.emplace(lecture_analyzer());
  std::string lowered;
  for (size_t k = 0; k < texts.size(); ++k) {
    const ScannedText& t = texts[k];
    if (analyzer && !may_hold_any(*analyzer, t.text, *impl_->needs, lowered)) continue;
    KestrowDocument doc;
    if (t.source == kMarkerSource) {
      // As the kept marker lists are matched: the source and the text alone.
      doc.add_text(fields.source, std::string(t.source));
      doc.add_text(fields.text, std::string(t.text));
    } else {
      // As the index holds the chunk; a text that is empty once trimmed makes none.
      const std::string_view text = marrowby_json::utf8::trim(t.text);
      if (text.empty()) continue;
      doc.reserve(7);
      doc.add_text(fields.course, std::string(course));
      doc.add_text(fields.session_id, std::string(session));
      doc.add_text(fields.source, std::string(t.source));
      doc.add_text(fields.doc_id, std::string(t.doc_id));
      doc.add_u64(fields.page, t.page);
      doc.add_u64(fields.timestamp_ms, t.timestamp_ms);
      doc.add_text(fields.text, std::string(text));
    }
    documents.push_back(std::move(doc));
    positions.push_back(k);
  }
  if (documents.empty()) return out;
  auto segment = MemorySegment::build(kept_lecture_schema(), kept_lecture_tokenizers(), documents);
  if (!segment) return std::unexpected(segment.error().to_string());
  auto scorer = impl_->weight->scorer((*segment)->reader(), 1.0f);
  if (!scorer) return std::unexpected("search: " + scorer.error().to_string());
  for (auto doc = (*scorer)->doc(); doc != TERMINATED; doc = (*scorer)->advance()) {
    if (doc >= positions.size()) break;
    out.push_back(positions[doc]);
  }
  return out;
}

std::string query_words(std::string_view query) {
  std::string words;
  auto analyzer = lecture_analyzer();
  auto stream = analyzer.token_stream(query);
  while (const auto* token = stream.next()) {
    if (!words.empty()) words += ' ';
    words += token->text;
  }
  return words;
}

namespace {

const std::vector<size_t>& no_positions() {
  static const std::vector<size_t> none;
  return none;
}

// One course of a walk matched as it comes. While its sessions bring the lists its kept segment
// was made of, in the same order, each list's matches are known from that segment (matched once,
// when the course begins) and handed on at once, without keeping anything of the session. From
// the first list that differs on, the course's lists are gathered and matched at its end over the
// segment kept for them (made anew when they changed), and only those not yet handed on are. A
// list with no markers matches nothing whatever the segment, and is handed on at once when all
// before it were.
class CourseMatch {
 public:
  CourseMatch(const MarkerQuery& query, const MarkerQuery::Impl& impl, CombinedSegments& segments,
              const MarkersFound& found)
      : query_(query), impl_(impl), segments_(segments), found_(found) {}

  // Whether the course `name`, at `version`, can be passed over: its kept segment was made of the
  // lists a walk met at that version, and the query matches none of their markers. Else the
  // version is kept for the course's sessions to come. (The walk that tells a version holds its
  // lists while it does: the segment's lists need no look.)
  bool passes_over(const std::string& name, uint64_t version) {
    const std::shared_ptr<const Combined> kept = segments_.kept(name);
    if (kept && kept->version.load(std::memory_order_acquire) == version &&
        (!kept->segment || impl_.needs_none_of(*kept->words))) {
      gather(*kept);
      return true;
    }
    coming_ = name;
    coming_version_ = version;
    return false;
  }

  // Whether the whole walk, at `version`, can be passed over: a walk at that version went to its
  // end, and the query needs none of the words of the markers it brought. Else, when no such walk
  // is kept, this one's words are gathered as it goes (kept by keep_walk()).
  bool passes_over_walk(uint64_t version) {
    if (const std::shared_ptr<const Words> words = segments_.walked(version)) {
      if (!impl_.needs_none_of(*words)) return false;
      segments_.passed_over_walk();
      return true;
    }
    walk_version_ = version;
    walk_words_.clear();
    return false;
  }

  // The walk went to its end: the words it brought are kept by its version, if it told one.
  void keep_walk() {
    if (walk_version_ == 0) return;
    segments_.keep_walk(walk_version_, std::move(walk_words_));
    walk_version_ = 0;
  }

  // Starts the course `name`.
  void begin(const std::string& name) {
    course_ = name;
    version_ = coming_ == name ? coming_version_ : 0;
    coming_.clear();
    coming_version_ = 0;
    kept_ = segments_.kept(name);
    matched_ = false;
    seen_ = 0;
    handed_ = 0;
    same_ = kept_ != nullptr;
    lists_.clear();
    sessions_.clear();
  }

  const std::string& course() const { return course_; }

  // The next session of the course. False: stop (the walk's `found` said so, or an error, kept
  // for failed()).
  bool add(const std::string& session, const LogMarkers& markers) {
    if (same_ && kept_->asked_at(seen_, markers)) {
      const std::vector<size_t>* positions = &no_positions();
      if (markers && !markers->empty()) {
        if (!matched_ && !match_kept()) return false;
        if (!by_kept_list_.empty()) positions = &by_kept_list_[kept_->in_asked_order[seen_]];
      }
      ++seen_;
      handed_ = seen_;
      return hand_on(session, markers, *positions);
    }
    if (same_) {
      // The lists met so far are those of the kept segment: gathered again from it.
      same_ = false;
      for (size_t k = 0; k < seen_; ++k)
        lists_.push_back(kept_->lists[kept_->in_asked_order[k]].lock());
    }
    lists_.push_back(markers);
    ++seen_;
    if (handed_ + 1 == seen_ && (!markers || markers->empty())) {
      handed_ = seen_;
      return hand_on(session, markers, no_positions());
    }
    sessions_.push_back(session);
    return true;
  }

  // Ends the course: the lists gathered are matched and handed on. False as for add().
  bool end() {
    if (same_ && seen_ == kept_->in_asked_order.size()) {
      confirm(*kept_);
      gather(*kept_);
      return true;
    }
    if (same_) {
      // Fewer lists than the kept segment's: all are handed on; the segment is made anew for the
      // lists there are, so that what is kept is no more than they hold.
      for (size_t k = 0; k < seen_; ++k)
        lists_.push_back(kept_->lists[kept_->in_asked_order[k]].lock());
    }
    if (lists_.empty()) return true;
    std::vector<std::vector<size_t>> matched(lists_.size());
    if (std::any_of(lists_.begin(), lists_.end(),
                    [](const LogMarkers& list) { return list && !list->empty(); })) {
      auto found = segments_.of(lists_, course_);
      if (!found) {
        failed_ = found.error().to_string();
        return false;
      }
      auto positions = impl_.matches(*found->combined);
      if (!positions) {
        failed_ = std::move(positions.error());
        return false;
      }
      for (const auto& [list, position] : *positions)
        matched[found->asked[list]].push_back(position);
      confirm(*found->combined);
      gather(*found->combined);
    }
    for (size_t k = handed_; k < lists_.size(); ++k) {
      if (!hand_on(sessions_[k - handed_], lists_[k], matched[k])) return false;
    }
    return true;
  }

  std::optional<std::string>& failed() { return failed_; }
  bool stopped() const { return stopped_; }

 private:
  // The segment is of the lists the walk met for the course, at the version it told.
  void confirm(const Combined& combined) const {
    if (version_ != 0) combined.version.store(version_, std::memory_order_release);
  }

  // The words of the course's markers are among those the walk brought.
  void gather(const Combined& combined) {
    if (walk_version_ != 0 && !combined.words->empty()) walk_words_.push_back(combined.words);
  }

  bool match_kept() {
    auto matched = impl_.matches(*kept_);
    if (!matched) {
      failed_ = std::move(matched.error());
      return false;
    }
    // None when nothing matched, as for a word none of its markers holds.
    by_kept_list_.clear();
    if (!matched->empty()) by_kept_list_.resize(kept_->lists.size());
    for (const auto& [list, position] : *matched) by_kept_list_[list].push_back(position);
    matched_ = true;
    return true;
  }

  bool hand_on(const std::string& session, const LogMarkers& markers,
               const std::vector<size_t>& positions) {
    if (found_(course_, session, markers, positions)) return true;
    stopped_ = true;
    return false;
  }

  const MarkerQuery& query_;
  const MarkerQuery::Impl& impl_;
  CombinedSegments& segments_;
  const MarkersFound& found_;
  std::string course_;
  uint64_t version_ = 0;  // of the course's lists, as the walk told it (0: not told)
  std::string coming_;    // the course told next, not passed over, and its version
  uint64_t coming_version_ = 0;
  std::shared_ptr<const Combined> kept_;
  bool matched_ = false;
  std::vector<std::vector<size_t>> by_kept_list_;  // by the kept segment's list; none: no match
  size_t seen_ = 0;                                // the course's sessions met so far
  size_t handed_ = 0;                              // of which the first this many were handed on
  bool same_ = false;                  // every list met so far is the kept segment's at its place
  std::vector<LogMarkers> lists_;      // once not the same: every list of the course so far
  std::vector<std::string> sessions_;  // of the lists from handed_ on
  std::optional<std::string> failed_;
  bool stopped_ = false;
  uint64_t walk_version_ = 0;  // of the whole walk, while its words are gathered (0: they are not)
  std::vector<std::shared_ptr<const Words>> walk_words_;  // each course's
};

}  // namespace

std::expected<void, std::string> match_course_by_course(const MarkerQuery& query,
                                                        MarkerSegments& segments,
                                                        const MarkerWalk& walk,
                                                        const MarkersFound& found) {
  return match_course_by_course(
      query, segments, [&](const MarkerSink& sink, const CoursePass&) { return walk(sink); },
      found);
}

std::expected<void, std::string> match_course_by_course(const MarkerQuery& query,
                                                        MarkerSegments& segments,
                                                        const CourseWalk& walk,
                                                        const MarkersFound& found) {
  CourseMatch course(query, *query.impl_, segments.kept(), found);
  bool begun = false;
  auto walked = walk(
      [&](const std::string& c, const std::string& session, const LogMarkers& markers) {
        if (!begun || c != course.course()) {
          if (begun && !course.end()) return false;
          course.begin(c);
          begun = true;
        }
        return course.add(session, markers);
      },
      CoursePass{.course = [&](const std::string& c,
                               uint64_t version) { return course.passes_over(c, version); },
                 .library = [&](uint64_t version) { return course.passes_over_walk(version); }});
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (begun && !course.stopped() && !course.failed()) course.end();
  if (course.failed()) return std::unexpected(std::move(*course.failed()));
  if (!course.stopped()) course.keep_walk();
  return {};
}

}  // namespace marrowby_lib::index
