#include "slide_text/slide_text.h"

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>

#include "common/atomic_file.h"
#include "common/open_below.h"
#include "library_files/names.h"
#include "library_files/session_files.h"
#include "marrowby_json/json.h"
#include "marrowby_json/utf8.h"
#include "paths/paths.h"

namespace marrowby_lib::slide_text {
namespace {

namespace fs = std::filesystem;
namespace utf8 = marrowby_json::utf8;
namespace files = marrowby_lib::common;
using files::LibraryFileError;

void quiet_poppler(const std::string&, void*) {}

std::string last_component_text(const fs::path& p) {
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return utf8::to_valid_utf8(name.native());
}

// Replaces the slide-text file of `pdf`, a file directly inside the open session folder `folder`;
// a link in its place is refused, never followed.
std::expected<void, std::string> write_document_text(int folder, const fs::path& pdf,
                                                     const DocumentText& doc) {
  const fs::path sidecar = sidecar_path(pdf);
  auto done =
      files::write_file_atomic_at(folder, sidecar.filename().native(), to_pretty_bytes(doc));
  if (!done) return std::unexpected(paths::library_error_text(sidecar, done.error()));
  return {};
}

// A read-only mapping of an open file, unmapped with the object.
class MappedPdf {
 public:
  MappedPdf(void* data, size_t len) : data_(data), len_(len) {}
  MappedPdf(const MappedPdf&) = delete;
  MappedPdf& operator=(const MappedPdf&) = delete;
  ~MappedPdf() { ::munmap(data_, len_); }
  const char* data() const { return static_cast<const char*>(data_); }
  int size() const { return static_cast<int>(len_); }

 private:
  void* data_;
  size_t len_;
};

}  // namespace

nlohmann::ordered_json to_ordered_json(const DocumentText& doc) {
  nlohmann::ordered_json j;
  j["doc_id"] = doc.doc_id;
  j["source_filename"] = doc.source_filename;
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
  if (auto failure = read(*tree, doc)) return std::unexpected(failure->to_string());
  return doc;
}

fs::path sidecar_path(const fs::path& pdf) { return library_files::slide_text_path(pdf); }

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
    ++number;
    const std::string_view trimmed = utf8::trim(piece);
    if (!trimmed.empty()) pages.push_back(PageText{number, std::string(trimmed)});
    if (ff == std::string_view::npos) break;
    start = ff + 1;
  }
  return pages;
}

std::expected<std::string, std::string> pdf_text_layer(const fs::path& pdf) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { poppler::set_debug_error_function(&quiet_poppler, nullptr); });
  auto failed = [&](std::string_view why) {
    return std::unexpected(fmt::format("poppler failed for {}: {}", paths::path_text(pdf), why));
  };
  // The PDF is opened here, through its session folder and never through a link, and only when it
  // is a regular file; poppler reads the open file's bytes. Poppler itself would say only "cannot
  // open"; this tells a missing or refused file from a damaged one.
  auto folder = paths::open_session_folder(pdf.parent_path());
  if (!folder) return failed(folder.error());
  const std::string name = pdf.filename().native();
  const std::string_view names[] = {name};
  auto file = files::open_file_below(folder->get(), names);
  if (!file) return failed(file.error().message());
  struct stat st {};
  if (::fstat(file->get(), &st) != 0)
    return failed(files::LibraryFileError{.os_errno = errno}.message());
  if (st.st_size <= 0) return failed("not a readable PDF document");
  if (st.st_size > INT_MAX) return failed("the file is too large to read");
  void* data =
      ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, file->get(), 0);
  if (data == MAP_FAILED) return failed(files::LibraryFileError{.os_errno = errno}.message());
  const MappedPdf bytes(data, static_cast<size_t>(st.st_size));
  try {
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), bytes.size()));
    if (!doc) return failed("not a readable PDF document");
    if (doc->is_locked()) return failed("the document is encrypted");
    std::string all;
    const int count = doc->pages();
    for (int i = 0; i < count; ++i) {
      if (i > 0) all += '\f';
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      const auto bytes =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      std::string text = utf8::to_valid_utf8(std::string_view(bytes.data(), bytes.size()));
      std::replace(text.begin(), text.end(), '\f', '\n');
      all += text;
    }
    return all;
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

std::expected<DocumentText, std::string> extract_and_write(const fs::path& pdf,
                                                           std::string_view doc_id) {
  auto text = pdf_text_layer(pdf);
  if (!text) return std::unexpected(text.error());
  DocumentText doc{std::string(doc_id), last_component_text(pdf), pages_from_text_layer(*text)};
  auto folder = paths::open_session_folder(pdf.parent_path());
  if (!folder) return std::unexpected(folder.error());
  if (auto written = write_document_text(folder->get(), pdf, doc); !written)
    return std::unexpected(written.error());
  return doc;
}

bool is_plain_file_name(std::string_view name) { return library_files::is_plain_file_name(name); }

std::expected<void, std::string> merge_page_text(const fs::path& session_dir,
                                                 std::string_view doc_id, uint32_t page,
                                                 std::string_view text) {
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
  auto docs = session->find("documents");
  if (!session->is_object() || docs == session->end() || !docs->is_array()) {
    return std::unexpected(not_found);
  }
  const nlohmann::json* entry = nullptr;
  for (const auto& d : *docs) {
    if (!d.is_object()) continue;
    auto id = d.find("id");
    if (id != d.end() && id->is_string() && id->get_ref<const std::string&>() == doc_id) {
      entry = &d;
      break;
    }
  }
  if (entry == nullptr) return std::unexpected(not_found);
  auto pdf_name_it = entry->find("pdf_filename");
  if (pdf_name_it == entry->end() || !pdf_name_it->is_string()) return std::unexpected(not_found);
  const std::string& pdf_name = pdf_name_it->get_ref<const std::string&>();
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
      doc = std::move(*parsed);
    } else {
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

  const std::string trimmed(utf8::trim(text));
  auto same = std::find_if(doc.pages.begin(), doc.pages.end(),
                           [page](const PageText& p) { return p.index == page; });
  if (same != doc.pages.end()) {
    same->text = trimmed;
  } else {
    doc.pages.push_back(PageText{page, trimmed});
    std::stable_sort(doc.pages.begin(), doc.pages.end(),
                     [](const PageText& a, const PageText& b) { return a.index < b.index; });
  }
  return write_document_text(session_folder->get(), pdf, doc);
}

}  // namespace marrowby_lib::slide_text
