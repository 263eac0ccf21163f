#pragma once
// The index's own account of itself, read once and kept: its manifest ("manifest.json") and its
// record of what it was built from ("sources.json", 1.6 MB for 2,000 sessions). Each search asks
// for them, and gets the kept ones while both files are still the files they were read from (the
// same status: device, inode, size, times; a file whose times were too close to the moment it was
// read for a rewrite in the same step of the clock to show is read again), so a search costs two
// status calls here instead of parsing both files. Both are reached below the library root
// without following a link. Safe to call from several threads.
#include <expected>
#include <memory>
#include <string>

#include "index/engine/library_sources.h"
#include "index/manifest.h"

namespace marrowby_lib::index {

struct IndexRecord {
  std::shared_ptr<const Manifest> manifest;       // none: no manifest (not built)
  std::shared_ptr<const LibrarySources> sources;  // none: no record (or one of another version)

  // A manifest and record of this version's rebuild, which an overlay can be laid over.
  bool usable() const { return manifest && sources && !manifest->out_of_date(); }
};

// The manifest and the record as one program's index state keeps them (engine_caches.h).
class KeptRecord {
 public:
  KeptRecord();
  ~KeptRecord();
  KeptRecord(const KeptRecord&) = delete;
  KeptRecord& operator=(const KeptRecord&) = delete;

  // The manifest and the record as the files hold them now. A manifest that cannot be read or
  // parsed is an error (the index's status says why); a record that cannot be parsed, or one of
  // another version, is none (the index must be rebuilt). Errors: "no home directory", the
  // system's text of a read, the JSON reader's text of the manifest.
  std::expected<IndexRecord, std::string> read();

  struct Files;

 private:
  std::unique_ptr<Files> files_;
};

}  // namespace marrowby_lib::index
