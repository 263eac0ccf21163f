#pragma once
// The one document import of the system: each input is copied into the session folder, turned into
// a PDF the page can show where that is possible (office decks converted, XFA forms flattened),
// given its slide-text file, and described by one Document record. The import never fails as a
// whole: every problem with one input is recorded in that input's "error".
//
// Names in the session folder are never reused: a copy, its converted or flattened PDF and their
// slide-text files all get names that are free (and none of the session's own file names, such as
// the session record or audio.wav). On a clash the copy is named "<stem> (1).<ext>",
// "<stem> (2).<ext>", ..., so that everything derived from it is free as well; "original_filename"
// names the copy actually made.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/conversion.h"
#include "documents/document.h"
#include "slide_text/slide_text.h"

namespace marrowby_lib::documents {

// What an import uses and tells beyond its inputs; the defaults are the product's.
struct ImportSetup {
  // XFA forms go to this flattener.
  FlattenerSetup flattener;
  // What reading one PDF's text may cost.
  slide_text::ReadLimits reading;
  // When given, receives the name of every file the import made in the session folder (copies,
  // converted and flattened PDFs, slide-text files), so that a caller whose record cannot be
  // written can take them back.
  std::vector<std::string>* created = nullptr;
  // When given, told every name the import of one input may create in the session folder before
  // the input's copy is made: the copy, its converted or flattened PDF, their slide-text files and
  // what the converter keeps beside the copy while it runs. An error there fails that input's copy
  // with it ("could not copy file into session: <error>"), and nothing is made for it.
  std::function<std::expected<void, std::string>(const std::vector<std::string>& names)>
      before_creating;
};

// One record per input, in input order, with ids "doc_<first_id + i>". The session folder must
// exist. A PDF whose text cannot be read within `setup.reading` (time, memory, text) keeps that
// in its "error" ("the document could not be read: reading it took longer than 60 seconds", after
// the XFA notice when it has one), so that the slide-text backfill does not read it again; it
// stays viewable.
std::vector<Document> import_paths(const std::filesystem::path& session_dir,
                                   const std::vector<std::string>& inputs, uint64_t first_id,
                                   const ImportSetup& setup);
std::vector<Document> import_paths(const std::filesystem::path& session_dir,
                                   const std::vector<std::string>& inputs, uint64_t first_id,
                                   const FlattenerSetup& flattener = {},
                                   std::vector<std::string>* created = nullptr);

// The per-input step of import_paths.
Document import_document(const std::filesystem::path& session_dir, const std::string& input,
                         std::string id, const FlattenerSetup& flattener = {},
                         std::vector<std::string>* created = nullptr);

// Writes the slide-text file of `pdf`; a failure is logged ("[documents] sidecar extraction
// failed: ...") and answered.
std::expected<void, slide_text::ReadFailure> extract_sidecar_for(
    const std::filesystem::path& pdf, std::string_view doc_id,
    const slide_text::ReadLimits& limits = {});

// The kind named by a file name's last extension (ASCII case ignored); "unknown" without one.
DocumentKind kind_from_file_name(std::string_view file_name);

// Names a session folder keeps for its own files; an imported file never takes one of these.
bool is_reserved_session_file_name(std::string_view name);

}  // namespace marrowby_lib::documents
