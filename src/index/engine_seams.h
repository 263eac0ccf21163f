#pragma once
// The engine's side of the rebuild and the search, as the desktop program and the assistant server
// run them: the writer that the rebuild fills (the engine's index writer with the budget it is
// given: delete-all, adds, commit) and the query runner of the search (a fresh reader with manual
// reload, the query parser with `text` as its only default field and conjunction off, top-N
// collection with BM25).
//
// The engine's index writer and query parser are not part of this build yet: until they are, the
// writer cannot be opened ("writer: " + the engine's text) and a query cannot be run ("search: " +
// the engine's text). Everything before them (the rebuild guard, opening or creating the index, a
// blank query, an index that was never built) answers for real.
#include "index/rebuild.h"
#include "index/search.h"

namespace marrowby_lib::index {

WriterFactory engine_writer_factory();
QueryRunner engine_query_runner();

}  // namespace marrowby_lib::index
