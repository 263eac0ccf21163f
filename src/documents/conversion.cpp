/*
 * Turns slide files into PDF with LibreOffice and flattens XFA forms with Adobe Acrobat, each run
 * as a child process under a time limit. The availability checks and the operations share the same
 * lookups, and an operation repeats its lookup when it starts. A byte scan of a PDF's beginning
 * tells whether it carries an XFA form. A successful exit is not enough for either program: the
 * output file must exist as well, and failures come back as text.
 */
#include "documents/conversion.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/open_below.h"
#include "marrowby_json/utf8.h"
#include "paths/paths.h"
#include "process/child_process.h"

namespace marrowby_lib::documents {
namespace {

namespace fs = std::filesystem;

// Tried in this order after the search path, and the first existing file wins.
constexpr std::array<std::string_view, 3> kSofficeFixedPaths = {
    "/Applications/LibreOffice.app/Contents/MacOS/soffice",
    "/opt/homebrew/bin/soffice",
    "/usr/local/bin/soffice",
};

// stat follows links, so a link to a regular file counts. A missing path and a failed lookup both
// give false.
bool is_existing_regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// File names on disk may hold any bytes, while the label ends up in messages and in the result, so
// it is made valid UTF-8.
std::string flattener_label(const fs::path& exe) {
  return marrowby_json::utf8::to_valid_utf8(exe.filename().native());
}

}  // namespace

std::optional<fs::path> locate_soffice() {
  const char* path = std::getenv("PATH");
  // An unset PATH or one that is not valid UTF-8 is skipped as a whole; the fixed paths are still
  // tried.
  if (path != nullptr && marrowby_json::utf8::is_valid_utf8(path)) {
    if (auto found = process::find_in_search_path("soffice")) return found;
  }
  for (auto fixed : kSofficeFixedPaths) {
    fs::path candidate(fixed);
    if (is_existing_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> locate_adobe_acrobat(const FlattenerSetup& setup) {
  if (is_existing_regular_file(setup.executable)) return setup.executable;
  return std::nullopt;
}

bool libreoffice_available() { return locate_soffice().has_value(); }
bool xfa_flattener_available(const FlattenerSetup& setup) {
  return locate_adobe_acrobat(setup).has_value();
}

// LibreOffice names its output itself, after the input: deck.pptx becomes deck.pdf in the output
// folder. The target must therefore carry the copy's stem, or the check at the end finds nothing.
std::expected<void, std::string> convert_to_pdf(const fs::path& copy, const fs::path& target,
                                                const ConverterSetup& setup) {
  auto soffice = locate_soffice();
  if (!soffice) {
    return std::unexpected(fmt::format(
        "LibreOffice not found. Install from {} (free) to convert PowerPoint/Keynote/ODP slides to "
        "PDF, or export to PDF first and re-upload.",
        kLibreOfficeDownloadUrl));
  }
  // A bare file name has an empty parent path, which would be no usable value for --outdir.
  const fs::path outdir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  process::RunOptions bounded;
  bounded.time_limit = setup.time_limit;
  bounded.own_group = true;
  auto run = process::run_captured(
      *soffice, {"--headless", "--norestore", "--nologo", "--nofirststartwizard", "--convert-to",
                 "pdf", "--outdir", outdir.native(), copy.native()},
      bounded);
  if (!run && run.error().kind == process::RunFailure::TimedOut) {
    // Whole seconds are shown as such and anything else in milliseconds, so 30000 gives "30s" and
    // 1500 gives "1500ms" rather than a rounded "1s".
    const auto ms = setup.time_limit.count();
    return std::unexpected(
        ms % 1000 == 0 ? fmt::format("running soffice: timed out after {}s", ms / 1000)
                       : fmt::format("running soffice: timed out after {}ms", ms));
  }
  if (!run) return std::unexpected(fmt::format("running soffice: {}", run.error().message));
  if (!run->status.success()) {
    return std::unexpected(fmt::format("soffice exited {}: {}", run->status.to_string(),
                                       marrowby_json::utf8::to_valid_utf8(run->err)));
  }
  std::error_code ec;
  if (!fs::exists(target, ec))
    return std::unexpected(std::string("soffice ran but produced no output PDF"));
  return {};
}

// The byte after the marker must be a listed delimiter, so longer names such as /XFAx do not
// match. In "/XFAx /XFA<" the hit at 0 is followed by x, the search resumes at 1, and the hit at 6
// is followed by < and gives true. A marker that ends the buffer gives false, as its next byte is
// unknown.
bool has_xfa_marker(std::string_view bytes) {
  constexpr std::string_view kMarker = "/XFA";
  size_t pos = 0;
  while ((pos = bytes.find(kMarker, pos)) != std::string_view::npos) {
    const size_t next = pos + kMarker.size();
    if (next >= bytes.size()) return false;
    switch (bytes[next]) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case '<':
      case '[':
        return true;
      default:
        ++pos;
    }
  }
  return false;
}

bool is_xfa_pdf(const fs::path& pdf) {
  // The copy is opened through its session folder, never through a link, and only when it is a
  // regular file, so that nothing outside the library is read and nothing blocks.
  auto folder = paths::open_library_folder(pdf.parent_path());
  if (!folder) return false;
  // The view in the array below points into this string, so it has to outlive the open call.
  const std::string name = pdf.filename().native();
  const std::string_view names[] = {name};
  auto file = marrowby_lib::common::open_file_below(folder->get(), names);
  if (!file) return false;
  // Only the first kXfaScanBytes bytes are examined, which bounds the memory for large files.
  std::string bytes(kXfaScanBytes, '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    // read may return less than asked for, so the loop goes on until the buffer is full or the
    // file ends.
    const ssize_t n = ::read(file->get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  // Cuts off the unused zero bytes of a short file, so only bytes really read are scanned.
  bytes.resize(have);
  return has_xfa_marker(bytes);
}

// On success the result is the program's file name, not the path of the flattened PDF.
std::expected<std::string, std::string> flatten_xfa_pdf(const fs::path& copy, const fs::path& flat,
                                                        const FlattenerSetup& setup) {
  auto exe = locate_adobe_acrobat(setup);
  if (!exe) {
    return std::unexpected(std::string(
        "full Adobe Acrobat not installed (free Adobe Reader can't auto-flatten \u2014 its "
        "print-to-PDF "
        "stalls on a Save-As dialog). The on-screen XFA banner explains the manual workflow."));
  }
  const std::string label = flattener_label(*exe);
  auto child = process::Child::spawn(
      *exe, {"/n", "/h", "/t", copy.native(), "Microsoft Print to PDF", flat.native()});
  if (!child) return std::unexpected(fmt::format("spawning Adobe: {}", child.error()));

  // The steady clock is not moved by changes to the system time, so they cannot shorten or stretch
  // the limit.
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // Does not wait: an error ends the loop, an empty inner value means still running, and a
    // status means the program has ended.
    auto ended = child->try_wait();
    if (!ended) return std::unexpected(fmt::format("waiting for {}: {}", label, ended.error()));
    if (ended->has_value()) {
      if (!(*ended)->success()) {
        return std::unexpected(fmt::format("{} exited {}", label, (*ended)->to_string()));
      }
      break;
    }
    // Checked after try_wait, so a program that ended during the last sleep still counts as
    // finished. The limit can be overrun by about one poll interval.
    if (std::chrono::steady_clock::now() - started > setup.time_limit) {
      (void)child->kill();  // also reaps it; a failure to kill changes nothing for the caller
      return std::unexpected(fmt::format(
          "{} timed out after 30s \u2014 likely waiting for a save dialog. Tip: full Adobe Acrobat "
          "(not Reader) automates more reliably.",
          label));
    }
    std::this_thread::sleep_for(setup.poll_interval);
  }
  std::error_code ec;
  if (!fs::exists(flat, ec)) {
    return std::unexpected(fmt::format(
        "{} ran but produced no output PDF. Microsoft Print to PDF usually requires confirming a "
        "Save-As dialog; install Adobe Acrobat (full) for headless flattening.",
        label));
  }
  return label;
}

}  // namespace marrowby_lib::documents
