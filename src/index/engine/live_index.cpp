/*
 * Answers searches from the disk index joined with in-memory segments of the sessions that differ
 * from its record. A view takes the differing session names from the lag, fetches a segment for
 * each through the kept entries, deletes those names from the disk's readers and builds one
 * searcher over both sets. With no usable disk index, the whole view comes from memory segments.
 * Entries and the last view made are shared between calls under the mutex, while session files are
 * read outside it. How much stays in memory between searches is bounded by an option, and anything
 * beyond it is read again.
 */
#include "index/engine/live_index.h"

#include <algorithm>
#include <vector>

#include "common/open_below.h"
#include "index/engine/chunk.h"
#include "index/engine/lecture_schema.h"
#include "index/engine/library_walk.h"
#include "index/engine/open_index.h"
#include "index/freed_memory.h"
#include "index/lecture_index.h"
#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/files/inventory.h"
#include "kestrow/formats/postings/segment_postings.h"
#include "kestrow/handle/index/index.h"
#include "kestrow/handle/reader/index_reader.h"
#include "kestrow_common/bitset.h"
#include "paths/paths.h"

namespace marrowby_lib::index {

namespace {

namespace files = marrowby_lib::common;
using kestrow::documents::schema::KestrowDocument;
using kestrow::documents::schema::Term;
using kestrow::formats::fastfield::AliveBitSet;
using kestrow::formats::query::TERMINATED;
using kestrow::search::core::Searcher;
using kestrow::search::core::SearcherGeneration;
using kestrow::search::core::SearcherInner;
using kestrow::segment::index::SegmentReader;

// A walk's chunks, handed to the segment writer one at a time as the walk makes them.
class SegmentSink final : public ChunkSink {
 public:
  // Holds the builder by reference, so the builder must outlive the sink and may be finished only
  // after the walk has returned.
  explicit SegmentSink(MemorySegment::Builder& builder) : builder_(builder) {}
  kestrow::Result<void> add(const Chunk& chunk) override {
    return builder_.add(to_document(chunk, IndexFields{}));
  }

 private:
  MemorySegment::Builder& builder_;
};

// The reader with the documents of these session folder names deleted as well; the reader itself
// when it holds none of them.
kestrow::Result<SegmentReader> without_sessions(const SegmentReader& reader,
                                                const std::set<std::string>& names) {
  if (names.empty()) return reader;
  auto inverted = reader.inverted_index(IndexFields{}.session_id);
  if (!inverted) return std::unexpected(std::move(inverted.error()));
  std::optional<kestrow_common::BitSet> alive;
  // A name with no term in this segment is skipped, and the bit set is made only at the first name
  // found, so a segment untouched by the changes costs lookups alone. With five documents and the
  // session at 1 and 3, the set starts full and ends as 0, 2, 4.
  for (const std::string& name : names) {
    const Term term = Term::from_field_text(IndexFields{}.session_id, name);
    auto info = (*inverted)->get_term_info(term);
    if (!info) return std::unexpected(std::move(info.error()));
    if (!*info) continue;
    auto postings = (*inverted)->read_postings_from_terminfo(
        **info, kestrow::documents::schema::IndexRecordOption::Basic);
    if (!postings) return std::unexpected(std::move(postings.error()));
    if (!alive) alive = kestrow_common::BitSet::with_max_value_and_full(reader.max_doc());
    for (auto doc = postings->doc(); doc != TERMINATED; doc = postings->advance()) {
      if (doc < reader.max_doc()) alive->remove(doc);
    }
  }
  if (!alive) return reader;
  return reader.with_more_deleted(AliveBitSet::from_bitset(*alive));
}

// A searcher over these segments, hosted by `host` (its schema, pipelines and executor), its
// generation tracked in `generations`.
kestrow::Result<Searcher> searcher_over(const kestrow::Inventory<SearcherGeneration>& generations,
                                        const kestrow::segment::index::IndexCore& host,
                                        std::vector<SegmentReader> readers) {
  // One counter for the whole process, so searchers made by different LiveIndex objects never
  // share a generation number. The generation is made from the readers first, because the next
  // call moves them away.
  static std::atomic<uint64_t> next_generation{0};
  auto generation = generations.track(
      SearcherGeneration::from_segment_readers(readers, next_generation.fetch_add(1)));
  auto inner = SearcherInner::create(
      host, std::move(readers), std::move(generation),
      kestrow::handle::reader::IndexReaderBuilder::kDefaultDocStoreCacheNumBlocks);
  if (!inner) return std::unexpected(std::move(inner.error()));
  return Searcher(std::move(*inner));
}

// An index of the lecture schema with no segments, in memory: what a view made of memory
// segments alone is hosted by.
std::expected<std::shared_ptr<const SearchableIndex>, std::string> empty_host(
    const kestrow::Inventory<SearcherGeneration>& generations) {
  auto index = memory_index(kept_lecture_schema(), kept_lecture_tokenizers());
  if (!index) return std::unexpected("create index: " + index.error().to_string());
  auto searcher = searcher_over(generations, *index, {});
  if (!searcher) return std::unexpected("reader: " + searcher.error().to_string());
  return std::make_shared<const SearchableIndex>(
      SearchableIndex{OpenedIndex{std::move(*index), IndexFields{}}, std::move(*searcher)});
}

}  // namespace

namespace {

// The lag's options, its looks through `caches` unless it was given others.
IndexLag::Options lag_through(IndexLag::Options lag, EngineCaches& caches) {
  // Sharing one SourceChecks means a digest taken while measuring the lag also serves other looks
  // made through the same caches, and their counts add up in one place.
  if (lag.sources == nullptr) lag.sources = &caches.sources;
  return lag;
}

}  // namespace

// Members are initialised in the order the class declares them: own_caches_ has to come before
// caches_, which may refer to it, and both before lag_, which takes a pointer into them. Caches
// passed in the options are only referred to, so they must outlive this object.
LiveIndex::LiveIndex(IndexAccess access, Options options)
    : access_(access),
      options_(options),
      own_caches_(options.caches == nullptr ? std::make_unique<EngineCaches>() : nullptr),
      caches_(options.caches ? *options.caches : *own_caches_),
      lag_(lag_through(options.lag, caches_)) {}

// Counts only the entries kept between searches. Sessions that a view read but that did not fit
// the bound show up in sessions_read alone.
LiveIndex::Figures LiveIndex::figures() const {
  common::MutexLock lock(mutex_);
  Figures out;
  for (const auto& [key, entry] : entries_) {
    ++out.sessions;
    out.chunks += entry->chunks;
    if (entry->segment) out.bytes += entry->segment->bytes();
    if (entry->segment) out.memory += entry->segment->memory();
  }
  out.sessions_read = sessions_read_.load(std::memory_order_relaxed);
  out.watches = lag_.watches();
  out.watching = lag_.watching();
  return out;
}

// Returns the kept entry when its files are unchanged, else walks the session into a new segment.
// The lock covers just the lookup, so two searches may read the same session at once; each gets a
// whole entry of its own. The new entry is not stored here: view() does that once it knows the
// sizes.
std::expected<std::shared_ptr<const LiveIndex::Entry>, std::string> LiveIndex::entry_for(
    int root, const Key& key) {
  std::shared_ptr<const Entry> kept;
  {
    common::MutexLock lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) kept = it->second;
  }
  // Equal stamps are not enough when they were taken within a clock step of a write, since a
  // second write could leave them the same. Such an entry is read again until its stamps are sure.
  if (kept && !kept->stamps.unsure() &&
      kept->stamps.same_files(
          stamps_now(caches_.sources, root, key.first, key.second, kept->stamps))) {
    return kept;
  }
  sessions_read_.fetch_add(1, std::memory_order_relaxed);
  auto builder = MemorySegment::Builder::start(kept_lecture_schema(), kept_lecture_tokenizers());
  if (!builder) return std::unexpected(builder.error().to_string());
  SegmentSink sink(*builder);
  WalkResult walked;
  if (auto r = walk_session(root, key.first, key.second, sink, walked); !r)
    return std::unexpected(r.error());
  auto entry = std::make_shared<Entry>();
  // The walk records sources even for a folder it refuses as a session, so this lookup finds the
  // stamps, and the empty result can be kept like any other.
  entry->stamps = std::move(walked.sources.courses[key.first][key.second]);
  // Taken before finish(), which consumes the builder.
  entry->chunks = builder->documents();
  auto segment = std::move(*builder).finish();
  if (!segment) return std::unexpected(segment.error().to_string());
  entry->segment = std::move(*segment);
  return std::shared_ptr<const Entry>(std::move(entry));
}

// Expects mutex_ held and this view's own entries already erased from entries_; otherwise their
// memory would be counted twice.
void LiveIndex::keep_latest(const std::map<Key, std::shared_ptr<const Entry>>& used) {
  // When the session's files last changed, by their own times.
  const auto changed_ns = [](const Entry& entry) {
    // The later of both times, so a file copied in with its old modification time still counts as
    // recently changed.
    const auto latest = [](const FileStamp& f) { return std::max(f.mtime_ns, f.ctime_ns); };
    int64_t t = std::max(latest(entry.stamps.record), latest(entry.stamps.events));
    for (const auto& [name, slide] : entry.stamps.slides) t = std::max(t, latest(slide));
    return t;
  };
  std::vector<std::pair<int64_t, const std::pair<const Key, std::shared_ptr<const Entry>>*>> order;
  order.reserve(used.size());
  for (const auto& kept : used) order.emplace_back(changed_ns(*kept.second), &kept);
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  uint64_t kept_bytes = 0;
  for (const auto& [key, entry] : entries_)
    kept_bytes += entry->segment ? entry->segment->memory() : 0;
  // An entry that does not fit is passed over, not the end of the loop, so smaller, older ones may
  // still fit. With a bound of 100 and sizes 60, 50, 30 from newest to oldest, 60 is kept, 50
  // would make 110 and is skipped, and 30 brings the total to 90.
  for (const auto& [t, kept] : order) {
    const uint64_t size = kept->second->segment ? kept->second->segment->memory() : 0;
    if (kept_bytes + size > options_.kept_bytes) continue;
    kept_bytes += size;
    entries_.insert(*kept);
  }
}

std::expected<LiveIndex::View, std::string> LiveIndex::view(
    const std::optional<std::string>& course, bool disk_required) {
  auto root = paths::root_dir_path();
  if (!root) return std::unexpected(root.error());
  // The record is read before the index is opened: an update commits before it writes its
  // record, so an index opened after a record was read is never older than that record.
  auto record = caches_.record.read();
  if (!record) return std::unexpected(record.error());

  // Stays null when the record is unusable, the folder is absent or the schema differs from the
  // present one; the view is then made of memory alone, unless the caller requires the disk.
  std::shared_ptr<const SearchableIndex> disk;
  if (record->usable() && engine_folder_exists()) {
    auto opened = caches_.indexes.searchable_index(access_);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if ((*opened)->opened.index.schema() == kept_lecture_schema()) disk = std::move(*opened);
  }
  if (disk_required && !disk) {
    if (record->manifest && record->manifest->out_of_date())
      return std::unexpected(std::string(LectureIndex::kOutOfDateText));
    return std::unexpected(std::string(kIndexNotBuiltText));
  }
  // Turning the memory part off matters only while there is a disk index; without one the code
  // goes on and reads the sessions.
  if (disk && !options_.memory_part) return View{disk, true, 0};

  static const auto kNothingRecorded = std::make_shared<const LibrarySources>();
  // Without a disk index the lag is measured against an empty record, so nothing counts as already
  // indexed.
  auto behind = lag_.behind(*root, disk ? record->sources : kNothingRecorded, course);
  if (!behind) return std::unexpected(behind.error());

  std::map<Key, std::shared_ptr<const Entry>> used;
  if (!behind->empty()) {
    auto base = files::open_base_folder(*root);
    if (base) {
      for (const auto& [name, holders] : *behind) {
        for (const std::string& holder : holders) {
          Key key{holder, name};
          auto entry = entry_for(base->get(), key);
          if (!entry) return std::unexpected(entry.error());
          used.emplace(std::move(key), std::move(*entry));
        }
      }
    }
  }

  common::MutexLock lock(mutex_);
  std::set<std::string> excluded;
  if (disk) {
    // The disk's chunks are deleted by session name whatever their course, so each holder listed
    // for the name is read into memory above. A name with no holders is simply deleted.
    for (const auto& [name, _] : *behind) excluded.insert(excluded.end(), name);
  }
  // Entries compare by pointer: unchanged sessions give back the same kept entries, and the
  // earlier view is reused. One session read again is enough to build a new view.
  if (made_ && made_->disk == disk && made_->excluded == excluded && made_->used == used)
    return made_->view;

  std::shared_ptr<const SearchableIndex> host = disk;
  if (!host) {
    if (!host_) {
      auto made = empty_host(generations_);
      if (!made) return std::unexpected(made.error());
      host_ = std::move(*made);
    }
    host = host_;
  }
  std::vector<SegmentReader> readers;
  if (disk) {
    for (const SegmentReader& reader : disk->searcher.segment_readers()) {
      auto kept = without_sessions(reader, excluded);
      if (!kept) return std::unexpected("search: " + kept.error().to_string());
      readers.push_back(std::move(*kept));
    }
  }
  uint64_t bytes = 0;
  for (const auto& [key, entry] : used) {
    if (!entry->segment) continue;
    readers.push_back(entry->segment->reader());
    bytes += entry->segment->memory();
  }
  auto searcher = searcher_over(generations_, host->opened.index, std::move(readers));
  if (!searcher) return std::unexpected("reader: " + searcher.error().to_string());
  auto index =
      std::make_shared<const SearchableIndex>(SearchableIndex{host->opened, std::move(*searcher)});

  View view{std::move(index), disk != nullptr, behind->size()};
  memory_part_changed();
  // Kept: what this view used, and what other courses' views use.
  std::erase_if(entries_, [&](const auto& kept) { return !course || kept.first.first == *course; });
  if (bytes > options_.kept_bytes) {
    // Too much to keep (an index that cannot be written falls ever further behind, say): the
    // sessions changed most recently are kept up to the bound, the rest are read again by each
    // search, so a search costs more for every session beyond the bound, not the whole library.
    made_.reset();
    keep_latest(used);
    return view;
  }
  entries_.insert(used.begin(), used.end());
  uint64_t kept_bytes = 0;
  for (const auto& [key, entry] : entries_)
    kept_bytes += entry->segment ? entry->segment->memory() : 0;
  // Here this view fits by itself, but not together with other courses' entries, so those go. With
  // a bound of 100, a view of 70 and 50 from others, the 120 falls back to 70.
  if (kept_bytes > options_.kept_bytes) {
    std::erase_if(entries_, [&](const auto& kept) { return !used.contains(kept.first); });
  }
  // Last, because it moves `used` away, which the steps above still look keys up in.
  made_ = Made{disk, excluded, std::move(used), view};
  return view;
}

}  // namespace marrowby_lib::index
