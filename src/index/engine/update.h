#pragma once
// The body of update_search_index (rebuild.h), run while the rebuild's slot is held.
#include <expected>
#include <string>

#include "index/engine/rebuild.h"

namespace marrowby_lib::index {

std::expected<IndexStatus, std::string> run_update(const WriterFactory& open_writer,
                                                   const ProgressSink& progress,
                                                   const marrowby_lib::common::Clock& clock);

}  // namespace marrowby_lib::index
