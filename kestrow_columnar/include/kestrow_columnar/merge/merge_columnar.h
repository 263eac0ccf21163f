// merge_columnar: writes one columnar file from several, in a row order chosen by the caller.
//
// Columns are grouped by name and type category; each group settles one type (numerical columns
// take the first of I64, U64, F64 that holds every input's bounds, a required type wins), its
// indexes are merged row by row and its values streamed into the codecs; bytes and text columns
// merge their dictionaries. A column left without values by the deletes is dropped from its
// input; a required column is written even when no input holds it. An error ends the merge at once
// and leaves an incomplete output that the caller discards.
#pragma once

#include <span>
#include <string>
#include <utility>

#include "kestrow_columnar/columnar/column_type.h"
#include "kestrow_columnar/columnar/reader.h"
#include "kestrow_columnar/merge/merge_row_order.h"
#include "kestrow_common/io_error.h"
#include "kestrow_common/writer.h"

namespace kestrow_columnar {
namespace columnar {
namespace merge {

using RequiredColumn = std::pair<std::string, ColumnType>;

// Errors: InvalidInput "Required column conflicts with another required column of the same type
// category.", InvalidInput with an empty message (a numerical column that does not fit the settled
// type), InvalidInput "Cannot coerce column of type `A` to `B`", InvalidData for damaged inputs,
// and the output's write errors.
kestrow_common::IoResult<void> merge_columnar(std::span<const ColumnarReader* const> readers,
                                              std::span<const RequiredColumn> required_columns,
                                              const MergeRowOrder& order,
                                              kestrow_common::Write& out);

}  // namespace merge

using merge::merge_columnar;
using merge::MergeRowOrder;
using merge::RowAddr;
using merge::ShuffledMergeOrder;
using merge::StackMergeOrder;

}  // namespace columnar
}  // namespace kestrow_columnar
