#pragma once
// The index that searches read, kept open between them. Opening the index and a reader maps every
// file of every segment, which costs more than most queries, so the searcher of the last opening
// is kept, and each search first makes sure, with a few system calls, that the engine folder still
// holds what that searcher was made from:
//
// - the same folder (not removed and made again), reached from the library root without a link;
// - a meta.json with the same bytes, read as the engine reads it (a regular file, not through a
//   link), so any commit, by this process or another one, is seen by the next search;
// - every file of the searcher's segments the same file: same inode, type, size and times;
// - regular files, or none, in the places of the managed-file list and the meta lock.
//
// Those looks are needed only when the folder itself changed: every entry made, removed or renamed
// in it moves the folder's times on, and the engine writes meta.json by a rename and no file of it
// in place. So while the folder's status (inode, size, times) is the one a full look that found
// everything as at the opening began with, and that status was taken long enough after the
// folder's last change that a change in the same step of the clock would show, one status of the
// folder stands for the look.
//
// When anything differs the index is opened again exactly as a first search opens it, so a link
// or a special file in the place of an engine file gets that opening's refusal, and a damaged or
// replaced index is never answered from. Nothing here starts a thread or watches the folder; the
// engine's reader keeps its manual reload policy.
#include <expected>
#include <memory>
#include <string>

#include "index/engine/open_index.h"
#include "kestrow/search/core/searcher.h"

namespace marrowby_lib::index {

// How the search opens the index: the desktop program's search creates an empty index in an empty
// engine folder (open_or_create_index); the assistant server's only reads (open_existing_index).
enum class IndexAccess { MayCreate, ReadOnly };

// An opened index with a searcher over the commit it was opened at. Only read: any number of
// threads may search it at once.
struct SearchableIndex {
  OpenedIndex opened;
  kestrow::search::core::Searcher searcher;
};

// The kept indexes of one program's index state (engine_caches.h), one for each access: what
// two states keep is their own. Safe to use from several threads.
class KeptIndexes {
 public:
  KeptIndexes();
  ~KeptIndexes();
  KeptIndexes(const KeptIndexes&) = delete;
  KeptIndexes& operator=(const KeptIndexes&) = delete;

  // The kept index of this access while the engine folder still holds what it was made from,
  // else the index opened afresh, which is kept in its place. Errors: those of
  // open_or_create_index or open_existing_index; "reader: " + the engine's text.
  std::expected<std::shared_ptr<const SearchableIndex>, std::string> searchable_index(
      IndexAccess access);

  // Lets the kept indexes go, so that the files they hold open are released (searches still
  // running keep theirs until they end): after this program committed to the index or removed
  // it.
  void release();

 private:
  struct Slots;
  std::unique_ptr<Slots> slots_;
};

}  // namespace marrowby_lib::index
