#pragma once
// Slide-text files: beside every PDF of a session, "<pdf name>.text.json" holds the text of each
// page that has any. The search index build and the assistant server read these files on their own;
// this module writes them (from the PDF's text layer, or one page at a time from the page's slide
// OCR) and reads them back strictly. Every write replaces the whole file atomically.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowby_json/record.h"

namespace marrowby_lib::slide_text {

struct PageText {
  uint32_t index = 0;  // page number in the PDF, from 1
  std::string text;    // trimmed of white space at both ends

  bool operator==(const PageText&) const = default;
};

struct DocumentText {
  std::string doc_id;
  std::string source_filename;
  std::vector<PageText> pages;

  bool operator==(const DocumentText&) const = default;
};

// Keys in declaration order; the pretty form is what the file holds (no line feed at the end).
nlohmann::ordered_json to_ordered_json(const DocumentText& doc);
std::string to_pretty_bytes(const DocumentText& doc);

// Strict reading: all three keys, pages of {index: u32, text: string}, repeated keys refused, other
// keys ignored, nothing but white space after the object.
std::expected<DocumentText, std::string> parse_document_text(std::string_view bytes);
marrowby_json::Failure read(const marrowby_json::Node& node, PageText& out);
marrowby_json::Failure read(const marrowby_json::Node& node, DocumentText& out);

// The PDF path with ".text.json" appended.
std::filesystem::path sidecar_path(const std::filesystem::path& pdf);

// The parsed slide-text file of this PDF; none when it is missing, unreadable or does not parse.
std::optional<DocumentText> read_sidecar(const std::filesystem::path& pdf);

// Splits a text layer at form feeds into pages numbered from 1 (every piece counts), trims each and
// drops the empty ones.
std::vector<PageText> pages_from_text_layer(std::string_view text);

// What reading one PDF may cost. Poppler reads it in a child process (the program
// "marrowby-pdf-text", beside this one) whose address space is capped at `memory_bytes` plus the
// file's size, which is ended past `time_limit` or once its text exceeds `max_text_bytes`, and which
// goes with this program. The defaults are the product's; tests shrink them.
struct ReadLimits {
  size_t memory_bytes = size_t{1} << 30;
  std::chrono::milliseconds time_limit = std::chrono::seconds(60);
  size_t max_text_bytes = size_t{64} << 20;
};

inline constexpr std::string_view kPdfReaderName = "marrowby-pdf-text";

// The reader program: beside the running program, else where the build made it; none when missing.
std::optional<std::filesystem::path> pdf_reader_program();

// Why a PDF gave no text.
struct ReadFailure {
  std::string message;  // "poppler failed for <path>: <reason>"
  // When the reading was stopped at one of the limits (time, memory, text): the reason alone, the
  // words a document's record keeps ("the document could not be read: reading it took longer than
  // 60 seconds"). Empty for every other failure (a damaged file, a missing reader, a failed write),
  // which a later reading may get past.
  std::string past_limits;

  bool operator==(const ReadFailure&) const = default;
};

// Whether a document's "error" says that its PDF could not be read within the limits (the words
// of ReadFailure::past_limits, alone or after a notice such as the XFA one): such a PDF is not read
// again.
bool records_past_limits(std::string_view error);

// The text of every page of the PDF, joined with form feeds. A form feed inside a page's own text
// is turned into a line feed, so that the page numbers always follow the PDF's pages. Error:
// "poppler failed for <path>: <reason>"; a document past the limits is named in words ("the
// document could not be read: it needs more than 1024 MiB of memory to read").
std::expected<std::string, ReadFailure> pdf_text_layer(const std::filesystem::path& pdf,
                                                       const ReadLimits& limits = {});

// Extracts the PDF's text layer and writes its slide-text file. Nothing is written when extraction
// fails.
std::expected<DocumentText, ReadFailure> extract_and_write(const std::filesystem::path& pdf,
                                                           std::string_view doc_id,
                                                           const ReadLimits& limits = {});

// A name that can only mean a file directly inside the session folder: not empty, no '/', no NUL,
// not "." or "..". Every name read from the session record passes this before a path is built from
// it.
bool is_plain_file_name(std::string_view name);

// The body of the command "persist_slide_ocr": merges the trimmed text of one page into the
// slide-text file of the document `doc_id` of the session folder `session_dir`. The session record
// is never written.
std::expected<void, std::string> merge_page_text(const std::filesystem::path& session_dir,
                                                 std::string_view doc_id, uint32_t page,
                                                 std::string_view text);

}  // namespace marrowby_lib::slide_text
