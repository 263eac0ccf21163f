#pragma once
// The one walk over a session's documents: the record's "documents" in order, each with its PDF's
// plain file name and, when asked, what stands at the PDF and at its slide-text file and the pages
// that file holds. Every reader of documents and slide text goes through it, so the tolerance
// rules are the same everywhere:
// - the documents are those of session_documents.h (none without a "documents" array);
// - only a "pdf_filename" that is a plain file name is ever opened or looked at; a document with
//   any other (none, "", a path) is visited, when asked for, with nothing of it looked at;
// - a slide-text file that is missing, a link, no regular file, unreadable, not JSON, or without a
//   "pages" array gives no pages, and nothing else goes wrong.
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/open_below.h"
#include "library_files/session_documents.h"
#include "library_files/session_files.h"

namespace marrowby_lib::library_files {

// One listed document as the walk meets it. Everything in it lives only for the visit.
struct WalkedDocument {
  SessionDocument document;
  // Its "pdf_filename" when that is a plain file name; null otherwise, and then nothing else
  // below is set.
  const std::string* pdf = nullptr;
  // The name of the PDF's slide-text file; "" without `pdf`.
  std::string slide_text_file{};
  // What stands at the PDF and at its slide-text file, without following a link (a link is
  // refused, any other type given), when the walk was asked to look.
  std::optional<marrowby_lib::common::LibraryResult<struct stat>> pdf_status{};
  std::optional<marrowby_lib::common::LibraryResult<struct stat>> slide_text_status{};
  // The slide-text file's pages, when the walk was asked to read them and the file has them.
  std::optional<std::vector<SlidePage>> pages{};
};

// What the walk looks at besides the record.
struct DocumentWalkOptions {
  // Also visit the documents without a plain PDF file name.
  bool every_document = false;
  // Look at what stands at each PDF.
  bool pdf_status = false;
  // Look at what stands at each slide-text file first; a file that cannot be looked at is then
  // not read.
  bool slide_text_status = false;
  // Read each slide-text file for its pages.
  bool pages = true;
};

// Told each document; false stops the walk.
using DocumentVisit = std::function<bool(const WalkedDocument&)>;

// Visits the documents of `record`, their files looked at in the session folder of `files`; tells
// whether the walk went through to the end (false: a visit stopped it).
bool walk_documents(const SessionFiles& files, const nlohmann::json& record,
                    const DocumentVisit& visit, const DocumentWalkOptions& options = {});
// The same with the session folder's own record; a record that is missing, unreadable or not JSON
// lists no document.
bool walk_documents(const SessionFiles& files, const DocumentVisit& visit,
                    const DocumentWalkOptions& options = {});
// The documents of `record` with no folder to look in: no status, no pages.
bool walk_documents(const nlohmann::json& record, const DocumentVisit& visit,
                    const DocumentWalkOptions& options = {});

}  // namespace marrowby_lib::library_files
