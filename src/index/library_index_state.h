#pragma once
// What the index of one program holds while it runs: the lecture index's two handles
// (lecture_index.h), what their searches keep between calls (the disk index open for each handle,
// the index's manifest and record of what it was built from, the digests of the library's files
// read, each course's marker segment, and the sessions read into memory), the watcher of the
// library's folders, the window's marker lists and the follower's account of an index it is
// restoring or one this program is removing. Made once at the program's start and handed to the
// follower, the commands and the tools; two states (two tests, say) share none of it, and what
// one counts (engine/engine_caches.h) is its own. What it keeps of the files is checked against
// them at every use, and a rebuild or removal by this state lets go of the disk index it holds.
// Destroying it stops the watcher's thread and joins it; nothing using it may outlive it.
#include <memory>

namespace marrowby_lib::index {

class LectureIndex;
class LibraryWatch;

class LibraryIndexState {
 public:
  LibraryIndexState();
  ~LibraryIndexState();
  LibraryIndexState(const LibraryIndexState&) = delete;
  LibraryIndexState& operator=(const LibraryIndexState&) = delete;

  // The desktop program's handle (rebuilds, updates, removes and searches) and the assistant
  // server's (reads only).
  const LectureIndex& desktop_index() const;
  const LectureIndex& assistant_index() const;

  // The watcher of the library's folders that the lag and the marker lists share.
  LibraryWatch& watch();

  // The parts themselves, for the index module's own sources (engine/index_state.h).
  struct Parts;
  Parts& parts() const { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace marrowby_lib::index
