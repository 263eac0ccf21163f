#pragma once
// What one program's index state keeps of the index's files and the library's between calls: the
// disk index open for each access, the manifest and record read, the digests of the library's
// files read and each course's marker segment. Each is checked against the files at every use;
// two states (two tests in one process, say) share none of it, and letting a state go lets go of
// all it kept.
#include "index/engine/kept_index.h"
#include "index/engine/kept_record.h"
#include "index/engine/library_sources.h"
#include "index/marker_query.h"

namespace marrowby_lib::index {

struct EngineCaches {
  KeptIndexes indexes;
  KeptRecord record;
  SourceChecks sources;
  MarkerSegments markers;
};

}  // namespace marrowby_lib::index
