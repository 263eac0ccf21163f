// Helpers of the index writer tests: what an index holds when it is opened anew.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kestrow/handle/index/index.h"
#include "kestrow/handle/reader/index_reader.h"
#include "kestrow/search/core/searcher.h"
#include "support/segment_writing.h"

namespace kestrow::indexing::indexer::testing {

// The u64 values of `field` of every alive document of a fresh searcher, sorted.
inline std::vector<uint64_t> stored_u64s(const handle::index::Index& index,
                                         documents::schema::Field field) {
  auto index_reader =
      index.reader_builder().refresh_policy(handle::reader::SearcherRefresh::Manual).try_into();
  EXPECT_TRUE(index_reader) << index_reader.error().to_string();
  if (!index_reader) return {};
  auto searcher = index_reader->searcher();
  std::vector<uint64_t> out;
  const auto& readers = searcher.segment_readers();
  for (uint32_t ord = 0; ord < readers.size(); ++ord) {
    for (uint32_t doc : readers[ord].doc_ids_alive()) {
      auto d = searcher.doc(DocAddress{ord, doc});
      EXPECT_TRUE(d) << d.error().to_string();
      if (!d) continue;
      const documents::schema::OwnedValue* v = d->get_first(field);
      if (v && v->as_u64()) out.push_back(*v->as_u64());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The index in the directory, opened anew as another program would open it.
inline handle::index::Index reopen(const files::directory::Directory& directory) {
  auto index = handle::index::Index::open(directory.box_clone());
  EXPECT_TRUE(index) << index.error().to_string();
  return std::move(*index);
}

// A document numbered `page` with this body text.
inline documents::schema::KestrowDocument page_doc(const kestrow::testing::TestSchema& fields,
                                                   uint64_t page, std::string_view body) {
  documents::schema::KestrowDocument d = kestrow::testing::text_doc(fields.body, body);
  d.add_u64(fields.page, page);
  return d;
}

// The OS names of this process's threads, counted.
inline std::map<std::string, int> thread_names() {
  std::map<std::string, int> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (!name.empty()) out[name] += 1;
  }
  closedir(dir);
  return out;
}

// Waits until `count` threads carry the OS name (threads name themselves once started, and leave
// the list a moment after they were joined).
inline bool wait_for_threads(const std::string& name, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (thread_names()[name] != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kestrow::indexing::indexer::testing
