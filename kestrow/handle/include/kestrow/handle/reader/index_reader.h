// IndexReader: point-in-time read access to one index. It owns the current Searcher, a snapshot
// of the last committed meta.json; `searcher()` hands out a new reference to it without locking.
//
// With SearcherRefresh::Manual the reader keeps its first searcher (`reload` makes a newer one on
// request); with OnMetaChange it subscribes to changes of meta.json through the directory's watch
// and reloads on each one (a failed reload is logged and keeps the current searcher). Searchers
// already handed out stay valid after a reload. Releasing the reader ends the subscription.
//
// Making a searcher takes the folder's meta lock while it reads the segment list and opens the
// segments, so garbage collection never deletes files under it. Readers are cheap handles shared
// between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "kestrow/files/directory/directory.h"
#include "kestrow/files/error.h"
#include "kestrow/handle/index/index.h"
#include "kestrow/handle/reader/warming.h"
#include "kestrow/search/core/searcher.h"

namespace kestrow::handle::reader {

enum class SearcherRefresh { Manual, OnMetaChange };

class IndexReader;

// The options of a reader; defaults: no warmers, 1 warming thread, 100 cached store blocks per
// segment, OnMetaChange.
class IndexReaderBuilder {
 public:
  static constexpr size_t kDefaultDocStoreCacheNumBlocks = 100;

  explicit IndexReaderBuilder(index::Index index) : index_(std::move(index)) {}

  IndexReaderBuilder& refresh_policy(SearcherRefresh policy) {
    refresh_policy_ = policy;
    return *this;
  }
  IndexReaderBuilder& warmers(std::vector<std::weak_ptr<Warmer>> warmers) {
    warmers_ = std::move(warmers);
    return *this;
  }
  IndexReaderBuilder& num_warming_threads(size_t n) {
    num_warming_threads_ = n;
    return *this;
  }
  IndexReaderBuilder& doc_store_cache_num_blocks(size_t n) {
    doc_store_cache_num_blocks_ = n;
    return *this;
  }

  // Builds the first searcher (and, with OnMetaChange, subscribes to meta.json). Errors: the meta
  // lock's LockFailure, reading meta.json, opening a segment or its store, warming, subscribing.
  Result<IndexReader> try_into() const;

 private:
  index::Index index_;
  std::vector<std::weak_ptr<Warmer>> warmers_;
  size_t num_warming_threads_ = 1;
  size_t doc_store_cache_num_blocks_ = kDefaultDocStoreCacheNumBlocks;
  SearcherRefresh refresh_policy_ = SearcherRefresh::OnMetaChange;
};

class IndexReader {
 public:
  // The current searcher. Never blocks, never fails.
  search::core::Searcher searcher() const;
  // Makes a new searcher from the current meta.json and makes it the current one; on failure the
  // current searcher stays.
  Result<void> reload() const;

  struct Inner;

 private:
  friend class IndexReaderBuilder;
  IndexReader(std::shared_ptr<Inner> inner,
              std::optional<files::directory::WatchHandle> watch_handle)
      : inner_(std::move(inner)), watch_handle_(std::move(watch_handle)) {}

  std::shared_ptr<Inner> inner_;
  std::optional<files::directory::WatchHandle> watch_handle_;
};

}  // namespace kestrow::handle::reader

namespace kestrow {
using handle::reader::IndexReader;
using handle::reader::IndexReaderBuilder;
using handle::reader::SearcherRefresh;
}  // namespace kestrow
