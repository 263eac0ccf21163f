#pragma once
// The body of update_search_index (rebuild.h), run while the rebuild's slot is held, its looks at
// the library's files through `caches`. Given the program's lag, the sessions to take in are the
// lag's (no whole pass over the library) and the record and manifest the ones `caches` keeps.
#include <expected>
#include <string>

#include "index/engine/rebuild.h"

namespace marrowby_lib::index {
class IndexLag;
struct EngineCaches;
}  // namespace marrowby_lib::index

namespace marrowby_lib::index {

std::expected<IndexStatus, std::string> run_update(const WriterFactory& open_writer,
                                                   const ProgressSink& progress,
                                                   const marrowby_lib::common::Clock& clock,
                                                   EngineCaches& caches, IndexLag* lag = nullptr);

}  // namespace marrowby_lib::index
