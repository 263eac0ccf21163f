// Helpers of the index writer tests: what an index holds when it is opened anew.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kestrow/core/searcher.h"
#include "kestrow/index/index.h"
#include "kestrow/reader/index_reader.h"
#include "support/segment_writing.h"

namespace kestrow::indexer::testing {

// The u64 values of `field` of every alive document of a fresh searcher, sorted.
inline std::vector<uint64_t> stored_u64s(const index::Index& index, schema::Field field) {
  auto index_reader =
      index.reader_builder().refresh_policy(reader::SearcherRefresh::Manual).try_into();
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
      const schema::OwnedValue* v = d->get_first(field);
      if (v && v->as_u64()) out.push_back(*v->as_u64());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The index in the directory, opened anew as another program would open it.
inline index::Index reopen(const directory::Directory& directory) {
  auto index = index::Index::open(directory.box_clone());
  EXPECT_TRUE(index) << index.error().to_string();
  return std::move(*index);
}

// A document numbered `page` with this body text.
inline schema::KestrowDocument page_doc(const kestrow::testing::TestSchema& fields, uint64_t page,
                                        std::string_view body) {
  schema::KestrowDocument d = kestrow::testing::text_doc(fields.body, body);
  d.add_u64(fields.page, page);
  return d;
}

}  // namespace kestrow::indexer::testing
