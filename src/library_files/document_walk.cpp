/*
 * Goes through a record's documents and hands each to a visitor, with file statuses and slide
 * pages as the options ask. The public overloads differ only in where the record comes from and
 * whether there is a folder to look in; all end in one local function, which gathers a document's
 * details before its visit.
 */
#include "library_files/document_walk.h"

#include "library_files/names.h"

namespace marrowby_lib::library_files {

namespace {

// `files` null: there is no folder to look in.
bool walk(const SessionFiles* files, const nlohmann::json& record, const DocumentVisit& visit,
          const DocumentWalkOptions& options) {
  for (const SessionDocument& doc : session_documents(record)) {
    WalkedDocument walked{.document = doc, .pdf = doc.plain_pdf_filename()};
    if (walked.pdf == nullptr && !options.every_document) continue;
    // The slide-text file's parsed value, which the pages point into.
    std::optional<nlohmann::json> slide_text;
    if (walked.pdf != nullptr) {
      walked.slide_text_file = slide_text_name(*walked.pdf);
      if (files != nullptr) {
        if (options.pdf_status) walked.pdf_status = files->status(*walked.pdf);
        bool readable = true;
        if (options.slide_text_status) {
          walked.slide_text_status = files->status(walked.slide_text_file);
          // A failed status skips the read below; when no status was asked for, the read is tried
          // directly.
          readable = walked.slide_text_status->has_value();
        }
        if (options.pages && readable) {
          if (auto value = files->read_json(walked.slide_text_file)) {
            // The value is moved to its final place before the pages are taken, since they point
            // into it and must hold until the visit returns.
            slide_text = std::move(*value);
            walked.pages = slide_pages(*slide_text);
          }
        }
      }
    }
    if (!visit(walked)) return false;
  }
  return true;
}

}  // namespace

bool walk_documents(const SessionFiles& files, const nlohmann::json& record,
                    const DocumentVisit& visit, const DocumentWalkOptions& options) {
  return walk(&files, record, visit, options);
}

bool walk_documents(const SessionFiles& files, const DocumentVisit& visit,
                    const DocumentWalkOptions& options) {
  auto record = files.session_record();
  // True, as no visit stopped the walk.
  if (!record) return true;
  return walk(&files, *record, visit, options);
}

bool walk_documents(const nlohmann::json& record, const DocumentVisit& visit,
                    const DocumentWalkOptions& options) {
  return walk(nullptr, record, visit, options);
}

}  // namespace marrowby_lib::library_files
