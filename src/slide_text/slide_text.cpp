/*
 * Turns a PDF into its slide-text file and later merges single page texts into it.
 * extract_and_write runs the reader program in a bounded child process, splits its output into
 * numbered pages and writes them; merge_page_text reads the file already there, replaces or
 * inserts one page and writes the whole back. Both end in write_document_text, and session files
 * are reached through an opened session folder. A failure carries a message and, only when a limit
 * stopped the reading, the bare reason that records_past_limits recognises later.
 */
#include "slide_text/slide_text.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include "common/atomic_file.h"
#include "common/open_below.h"
#include "library_files/names.h"
#include "library_files/session_documents.h"
#include "library_files/session_files.h"
#include "marrowby_json/json.h"
#include "marrowby_json/utf8.h"
#include "paths/paths.h"
#include "process/child_process.h"

namespace marrowby_lib::slide_text {
namespace {

namespace fs = std::filesystem;
namespace utf8 = marrowby_json::utf8;
namespace files = marrowby_lib::common;
using files::LibraryFileError;

// The words of a document that could not be read, and those of the three limits.
constexpr std::string_view kNotRead = "the document could not be read: ";
// pdf_text_layer writes these phrases and records_past_limits searches for them. If one is
// reworded, errors recorded with the old words no longer match and those PDFs are read again.
constexpr std::string_view kTookLonger = "reading it took longer than";
constexpr std::string_view kNeedsMemory = "it needs more than";
constexpr std::string_view kTextLarger = "its text is larger than";

// A Linux file name may hold any bytes but JSON text must be UTF-8, hence the conversion. A path
// ending in a slash has no last component and gives an empty string.
std::string last_component_text(const fs::path& p) {
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return utf8::to_valid_utf8(name.native());
}

// Replaces the slide-text file of `pdf`, a file directly inside the open session folder `folder`;
// a link in its place is refused, never followed.
std::expected<void, std::string> write_document_text(int folder, const fs::path& pdf,
                                                     const DocumentText& doc) {
  // The full path serves only the error text. The write gets the bare name and the open folder, so
  // it lands in that folder whatever the path leads to by then.
  const fs::path sidecar = sidecar_path(pdf);
  auto done =
      files::write_file_atomic_at(folder, sidecar.filename().native(), to_pretty_bytes(doc));
  if (!done) return std::unexpected(paths::library_error_text(sidecar, done.error()));
  return {};
}

}  // namespace

nlohmann::ordered_json to_ordered_json(const DocumentText& doc) {
  nlohmann::ordered_json j;
  j["doc_id"] = doc.doc_id;
  j["source_filename"] = doc.source_filename;
  // Set before the loop so that a document without pages still has "pages": [], a key the strict
  // reader requires.
  j["pages"] = nlohmann::ordered_json::array();
  for (const auto& p : doc.pages) {
    nlohmann::ordered_json page;
    page["index"] = p.index;
    page["text"] = p.text;
    j["pages"].push_back(std::move(page));
  }
  return j;
}

std::string to_pretty_bytes(const DocumentText& doc) {
  return marrowby_json::dump_pretty(to_ordered_json(doc));
}

// An empty Failure means success, the reverse of the std::expected results used elsewhere here.
marrowby_json::Failure read(const marrowby_json::Node& node, PageText& out) {
  marrowby_json::RecordReader r(node, "struct PageText");
  r.field("index", out.index).field("text", out.text);
  auto done = r.finish();
  if (!done) return std::move(done.error());
  return std::nullopt;
}

marrowby_json::Failure read(const marrowby_json::Node& node, DocumentText& out) {
  marrowby_json::RecordReader r(node, "struct DocumentText");
  r.field("doc_id", out.doc_id)
      .field("source_filename", out.source_filename)
      .field("pages", out.pages);
  auto done = r.finish();
  if (!done) return std::move(done.error());
  return std::nullopt;
}

std::expected<DocumentText, std::string> parse_document_text(std::string_view bytes) {
  auto tree = marrowby_json::parse_tree(bytes);
  if (!tree) return std::unexpected(tree.error().to_string());
  DocumentText doc;
  // A tree that parses may still have the wrong shape. The document is returned only once read
  // reports no failure, so a partly filled one never leaves.
  if (auto failure = read(*tree, doc)) return std::unexpected(failure->to_string());
  return doc;
}

fs::path sidecar_path(const fs::path& pdf) { return library_files::slide_text_path(pdf); }

// Every failure becomes the same empty result. merge_page_text reads the file itself because it
// must tell a missing file from an unreadable one.
std::optional<DocumentText> read_sidecar(const fs::path& pdf) {
  auto folder = paths::open_session_folder(pdf.parent_path());
  if (!folder) return std::nullopt;
  auto bytes =
      library_files::SessionFiles(folder->get()).read(sidecar_path(pdf).filename().native());
  if (!bytes) return std::nullopt;
  auto doc = parse_document_text(*bytes);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::vector<PageText> pages_from_text_layer(std::string_view text) {
  std::vector<PageText> pages;
  uint32_t number = 0;
  size_t start = 0;
  while (true) {
    const size_t ff = text.find('\f', start);
    const std::string_view piece =
        text.substr(start, ff == std::string_view::npos ? std::string_view::npos : ff - start);
    // Counted before the empty test, so blank pages keep their number: "A\f\fB" gives page 1 "A"
    // and page 3 "B". A form feed at the end leaves one more empty piece, which is dropped.
    ++number;
    const std::string_view trimmed = utf8::trim(piece);
    if (!trimmed.empty()) pages.push_back(PageText{number, std::string(trimmed)});
    if (ff == std::string_view::npos) break;
    start = ff + 1;
  }
  return pages;
}

std::optional<fs::path> pdf_reader_program() {
  std::error_code ec;
  // The link names the running binary whatever the working directory is. With the error code a
  // failure does not throw but falls through to the build path, if one is compiled in.
  const fs::path own = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = own.parent_path() / kPdfReaderName;
    struct stat st {};
    if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return beside;
  }
#ifdef MARROWBY_PDF_TEXT_BUILD_PATH
  const fs::path built(MARROWBY_PDF_TEXT_BUILD_PATH);
  struct stat st {};
  if (::stat(built.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return built;
#endif
  return std::nullopt;
}

// The words must open the text or follow "; ". "Notice; the document could not be read: it needs
// more than 1024 MiB" matches, but a full message beginning "poppler failed for ..." does not, as
// ": " stands before the words there. So a record has to keep past_limits, not message.
bool records_past_limits(std::string_view error) {
  for (const std::string_view limit : {kTookLonger, kNeedsMemory, kTextLarger}) {
    const std::string words = fmt::format("{}{}", kNotRead, limit);
    const size_t at = error.find(words);
    // The words begin the text or follow a notice ("...; the document could not be read: ...").
    if (at != std::string_view::npos && (at == 0 || error.substr(0, at).ends_with("; ")))
      return true;
  }
  return false;
}

std::expected<std::string, ReadFailure> pdf_text_layer(const fs::path& pdf,
                                                       const ReadLimits& limits) {
  auto failed = [&](std::string_view why) {
    return std::unexpected(
        ReadFailure{fmt::format("poppler failed for {}: {}", paths::path_text(pdf), why), {}});
  };
  // The reason is formatted into the message first and moved into past_limits after; the other
  // order would leave the message without it.
  auto past = [&](std::string why) {
    auto failure = failed(why);
    failure.error().past_limits = std::move(why);
    return failure;
  };
  // The PDF is opened here, through its session folder and never through a link, and only when it
  // is a regular file; the reader gets the open file as its standard input. Poppler itself would
  // say only "cannot open"; this tells a missing or refused file from a damaged one.
  auto folder = paths::open_session_folder(pdf.parent_path());
  if (!folder) return failed(folder.error());
  // A copy, because filename() returns a temporary; the view in the next line needs a string that
  // outlives it.
  const std::string name = pdf.filename().native();
  const std::string_view names[] = {name};
  auto file = files::open_file_below(folder->get(), names);
  if (!file) return failed(file.error().message());
  struct stat st {};
  // The size is asked of the open file, not of the path, so it belongs to the very file the reader
  // gets.
  if (::fstat(file->get(), &st) != 0)
    return failed(files::LibraryFileError{.os_errno = errno}.message());
  if (st.st_size <= 0) return failed("not a readable PDF document");
  if (st.st_size > INT_MAX) return failed("the file is too large to read");

  // Poppler runs in a child of its own with bounded memory, time and output: a document that
  // inflates without end costs that child, never this program.
  const auto reader = pdf_reader_program();
  if (!reader) return failed(fmt::format("{}the PDF reader program is missing", kNotRead));
  process::RunOptions bounded;
  bounded.time_limit = limits.time_limit;
  bounded.stdin_fd = file->get();
  bounded.max_output_bytes = limits.max_text_bytes;
  bounded.own_group = true;
  // The cap grows with the file: with the default 1 GiB, a 100 MiB PDF gets 1124 MiB. The message
  // below names only the fixed part, 1024 MiB.
  bounded.address_space_bytes = limits.memory_bytes + static_cast<size_t>(st.st_size);
  auto run = process::run_captured(*reader, {}, bounded);
  if (!run) {
    // Only the time and output limits count as past limits here. Other run failures leave
    // past_limits empty, so a later reading may be tried.
    switch (run.error().kind) {
      case process::RunFailure::TimedOut:
        return past(fmt::format(
            "{}{} {} seconds", kNotRead, kTookLonger,
            std::chrono::duration_cast<std::chrono::seconds>(limits.time_limit).count()));
      case process::RunFailure::TooMuchOutput:
        return past(fmt::format("{}{} {} MiB", kNotRead, kTextLarger, limits.max_text_bytes >> 20));
      default:
        return failed(fmt::format("{}{}", kNotRead, run.error().message));
    }
  }
  const auto& status = run->status;
  if (status.success()) return utf8::to_valid_utf8(run->out);
  // Out of memory shows as the reader's own status, or as poppler's abort after saying so.
  const bool out_of_memory = (!status.signaled && status.code == 5) ||
                             (status.signaled && status.signal == SIGABRT &&
                              run->err.find("Out of memory") != std::string::npos);
  // Tested before the general failure below, which would leave past_limits empty and let the same
  // PDF be read again.
  if (out_of_memory) {
    return past(fmt::format("{}{} {} MiB of memory to read", kNotRead, kNeedsMemory,
                            limits.memory_bytes >> 20));
  }
  const std::string why(utf8::trim(utf8::to_valid_utf8(run->err)));
  // After a signal, or with nothing on the error output, the way the reader ended is the reason
  // given; otherwise its own words are.
  if (status.signaled || why.empty()) {
    return failed(fmt::format("{}the reader ended with {}", kNotRead, status.to_string()));
  }
  return failed(why);
}

std::expected<DocumentText, ReadFailure> extract_and_write(const fs::path& pdf,
                                                           std::string_view doc_id,
                                                           const ReadLimits& limits) {
  auto text = pdf_text_layer(pdf, limits);
  if (!text) return std::unexpected(std::move(text.error()));
  // A PDF without a text layer still gets a file, with no pages. The backfill then counts it as
  // existing and does not extract it again.
  DocumentText doc{std::string(doc_id), last_component_text(pdf), pages_from_text_layer(*text)};
  auto folder = paths::open_session_folder(pdf.parent_path());
  if (!folder) return std::unexpected(ReadFailure{folder.error(), {}});
  if (auto written = write_document_text(folder->get(), pdf, doc); !written)
    return std::unexpected(ReadFailure{written.error(), {}});
  return doc;
}

bool is_plain_file_name(std::string_view name) { return library_files::is_plain_file_name(name); }

std::expected<void, std::string> merge_page_text(const fs::path& session_dir,
                                                 std::string_view doc_id, uint32_t page,
                                                 std::string_view text) {
  // This one open folder serves the record, the old slide-text file and the final write, so all
  // three concern the same folder.
  auto session_folder = paths::open_session_folder(session_dir);
  if (!session_folder) return std::unexpected(session_folder.error());
  const library_files::SessionFiles session_files(session_folder->get());
  auto bytes = session_files.read(library_files::kSessionFile);
  if (!bytes) {
    return std::unexpected(
        paths::library_error_text(session_dir / library_files::kSessionFile, bytes.error()));
  }
  auto session = marrowby_json::parse(*bytes);
  if (!session) return std::unexpected(session.error().to_string());

  const std::string not_found = fmt::format("document {} not found in session", doc_id);
  const auto entry = library_files::find_session_document(*session, doc_id);
  if (!entry || entry->pdf_filename == nullptr) return std::unexpected(not_found);
  const std::string& pdf_name = *entry->pdf_filename;
  if (pdf_name.empty()) return std::unexpected(std::string("document has no rendered PDF"));
  // The name comes from a file anyone can edit; it must not steer the write out of the session
  // folder.
  if (!is_plain_file_name(pdf_name)) {
    return std::unexpected(fmt::format("document {} has an invalid pdf_filename", doc_id));
  }

  const fs::path pdf = session_dir / pdf_name;
  DocumentText doc;
  auto existing = session_files.read(library_files::slide_text_name(pdf_name));
  if (existing) {
    auto parsed = parse_document_text(*existing);
    if (parsed) {
      // The file's own doc_id and source_filename are kept; the arguments fill them only when a
      // new document is started.
      doc = std::move(*parsed);
    } else {
      // Bytes that were read but do not parse are not kept: the document starts again with no
      // pages, and the write below replaces the file.
      doc = DocumentText{std::string(doc_id), pdf_name, {}};
    }
  } else if (existing.error().kind == LibraryFileError::Kind::System &&
             existing.error().os_errno == ENOENT) {
    doc = DocumentText{std::string(doc_id), pdf_name, {}};
  } else {
    // An existing file we cannot read is not replaced: its pages would be lost. A link or special
    // file in its place is named as such.
    return std::unexpected(paths::library_error_text(sidecar_path(pdf), existing.error()));
  }

  // Unlike pages_from_text_layer, an empty result is kept, so blank text overwrites what the page
  // held before.
  const std::string trimmed(utf8::trim(text));
  auto same = std::find_if(doc.pages.begin(), doc.pages.end(),
                           [page](const PageText& p) { return p.index == page; });
  if (same != doc.pages.end()) {
    same->text = trimmed;
  } else {
    // Appended, then sorted back into page order: adding page 2 to pages 1 and 3 gives 1, 2, 3.
    doc.pages.push_back(PageText{page, trimmed});
    std::stable_sort(doc.pages.begin(), doc.pages.end(),
                     [](const PageText& a, const PageText& b) { return a.index < b.index; });
  }
  return write_document_text(session_folder->get(), pdf, doc);
}

}  // namespace marrowby_lib::slide_text
