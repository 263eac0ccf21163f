#pragma once
// The engine's side of the rebuild and the search, as the desktop program and the assistant server
// run them: the writer that the rebuild fills (the engine's index writer with the budget it is
// given: delete-all, adds, commit) and the query runner of the search (over the searcher it is
// given, the query parser with `text` as its only default field and conjunction off, the parsed
// query narrowed by the filter's terms, top-N collection with BM25).
#include "index/engine/rebuild.h"
#include "index/engine/search.h"

namespace marrowby_lib::index {

WriterFactory engine_writer_factory();
QueryRunner engine_query_runner();

}  // namespace marrowby_lib::index
