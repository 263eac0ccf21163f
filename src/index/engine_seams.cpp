/*
 * Hands out the writer opener and the query runner as stateless callables that ignore their
 * arguments: making one succeeds, and the error comes only when it is called.
 */
#include "index/engine_seams.h"

namespace marrowby_lib::index {

namespace {

constexpr const char* kNoIndexWriter = "the index writer is not part of this build";
constexpr const char* kNoQueryParser = "the query parser is not part of this build";

}  // namespace

WriterFactory engine_writer_factory() {
  return [](const OpenedIndex&, WriterBudget) -> kestrow::Result<std::unique_ptr<ChunkWriter>> {
    return std::unexpected(kestrow::KestrowError::system_error(kNoIndexWriter));
  };
}

QueryRunner engine_query_runner() {
  return [](const OpenedIndex&, std::string_view,
            size_t) -> std::expected<CollectedDocs, std::string> {
    // The prefix goes on here because the runner returns plain text; run_update adds "writer: " to
    // the writer's error itself.
    return std::unexpected("search: " +
                           kestrow::KestrowError::system_error(kNoQueryParser).to_string());
  };
}

}  // namespace marrowby_lib::index
