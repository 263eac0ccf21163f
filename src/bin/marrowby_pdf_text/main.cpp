// marrowby-pdf-text: reads the text layer of the PDF on standard input (an open regular file) and
// writes the text of every page to standard output, the pages joined with form feeds (a form feed
// inside a page's own text becomes a line feed, so that the page numbers follow the PDF's pages).
// The desktop program runs it as a child with an address-space and time limit, so that a document
// that inflates past what any lecture needs costs only this process.
//
// Exit statuses: 0 with the text; 2 not a PDF poppler can read; 3 encrypted; 4 poppler failed
// (the reason on standard error); 5 out of memory. Standard error carries the reason in words.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

namespace {

void quiet_poppler(const std::string&, void*) {}

int fail(int status, const char* why) {
  std::fputs(why, stderr);
  return status;
}

bool write_all(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int read_text_layer() {
  poppler::set_debug_error_function(&quiet_poppler, nullptr);
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
    return fail(2, "not a readable PDF document");
  if (st.st_size > INT_MAX) return fail(2, "the file is too large to read");
  void* data =
      ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, STDIN_FILENO, 0);
  if (data == MAP_FAILED) return fail(4, std::strerror(errno));
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
      static_cast<const char*>(data), static_cast<int>(st.st_size)));
  if (!doc) return fail(2, "not a readable PDF document");
  if (doc->is_locked()) return fail(3, "the document is encrypted");
  const int count = doc->pages();
  for (int i = 0; i < count; ++i) {
    if (i > 0 && !write_all("\f", 1)) return fail(4, "cannot hand the text over");
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    auto bytes = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::replace(bytes.begin(), bytes.end(), '\f', '\n');
    if (!write_all(bytes.data(), bytes.size())) return fail(4, "cannot hand the text over");
  }
  return 0;
}

}  // namespace

int main() {
  try {
    return read_text_layer();
  } catch (const std::bad_alloc&) {
    return fail(5, "out of memory");
  } catch (const std::exception& e) {
    return fail(4, e.what());
  } catch (...) {
    return fail(4, "unknown failure");
  }
}
