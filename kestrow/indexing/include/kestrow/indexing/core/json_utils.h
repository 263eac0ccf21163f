// Indexing the values of a JSON field: every leaf of an object becomes a term of the field keyed by
// its path. In memory a term is the field header ("j"), the path's id in the segment (4 bytes
// big-endian), the leaf's type code and its value: text as its tokens, numbers, booleans and dates
// (cut to whole seconds) as 8 order-preserving big-endian bytes. Arrays index each element at the
// path of the array; nulls index nothing. Facets, bytes, IP addresses and pre-tokenized text have
// no place in a JSON field: such a value fails the document with a SchemaError.
//
// Positions run per path and per document: two texts at one path continue one sequence.
// (Splitting dotted paths and naming fast-field columns live in schema/json_utils.h.)
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>

#include "kestrow/documents/schema/document.h"
#include "kestrow/documents/schema/json_path_writer.h"
#include "kestrow/documents/schema/term.h"
#include "kestrow/documents/tokenizer/text_analyzer.h"
#include "kestrow/files/error.h"
#include "kestrow/indexing/postings/indexing_context.h"
#include "kestrow/indexing/postings/postings_writer.h"

namespace kestrow::indexing::core::json_utils {

// The indexing position of each path id met in one JSON field of one document.
class IndexingPositionsPerPath {
 public:
  // The path's position, zero the first time it is asked for.
  postings::IndexingPosition& get_position_from_id(uint32_t path_id) { return positions_[path_id]; }
  // Forgets every path (keeps the allocation for the next document).
  void clear() { positions_.clear(); }

 private:
  std::unordered_map<uint32_t, postings::IndexingPosition> positions_;
};

// What the values of one JSON field of one document are indexed with. The term buffer holds the
// field's header (field number and "j") on entry and again on return.
struct JsonIndexing {
  uint32_t doc;
  std::string_view field_name;  // for error texts
  documents::tokenizer::TextAnalyzer& analyzer;
  documents::schema::Term& term_buffer;
  postings::PostingsWriter& postings_writer;
  documents::schema::JsonPathWriter& path_writer;
  postings::IndexingContext& ctx;
  IndexingPositionsPerPath& positions_per_path;
};

// Indexes the run of values of one JSON field: each must be an object (else SchemaError "Expected a
// Json for field \"name\""). Clears the path writer and the positions first.
Result<void> index_json_values(std::span<const documents::schema::OwnedValue* const> values,
                               bool expand_dots, JsonIndexing& target);
// Each key and value of the object in order, the key pushed onto the path.
Result<void> index_json_object(const documents::schema::document::Object& object,
                               JsonIndexing& target);
// One value at the current path.
Result<void> index_json_value(const documents::schema::OwnedValue& value, JsonIndexing& target);

}  // namespace kestrow::indexing::core::json_utils
