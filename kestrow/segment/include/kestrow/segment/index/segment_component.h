// SegmentFileKind: the component files of a segment, in their fixed order. Each file is named by
// the segment id's 32-digit form and an extension (SegmentMeta::relative_path).
#pragma once

#include <array>

namespace kestrow::segment::index {

enum class SegmentFileKind {
  Idx,        // ".idx": postings (composite file)
  Pos,        // ".pos": positions (composite file)
  Fast,       // ".fast": fast-field columns
  FieldNorm,  // ".fieldnorm": field norms (composite file)
  Term,       // ".term": term dictionaries (composite file)
  Store,      // ".store": document store
  StoreTemp,  // ".store.temp": document store written before sorting by a field
  Del,        // "." + delete opstamp + ".del": alive bit set of the deletes
};

inline constexpr std::array<SegmentFileKind, 8> kAllSegmentFileKinds = {
    SegmentFileKind::Idx,       SegmentFileKind::Pos,  SegmentFileKind::Fast,
    SegmentFileKind::FieldNorm, SegmentFileKind::Term, SegmentFileKind::Store,
    SegmentFileKind::StoreTemp, SegmentFileKind::Del,
};

}  // namespace kestrow::segment::index
