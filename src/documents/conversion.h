#pragma once
// The two outside programs that turn imported documents into PDFs the page can show: LibreOffice's
// `soffice` converts office decks, the full Adobe Acrobat application flattens XFA forms. Nothing
// is cached: every call looks for the program again. Both run on the caller's thread; the converter
// for at most five minutes, in a process group of its own that goes with it (and with this
// program), the flattener for at most 30 seconds.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace marrowby_lib::documents {

// LibreOffice's public download page, named by the converter-not-found message.
inline constexpr std::string_view kLibreOfficeDownloadUrl = "https://www.libreoffice.org/download/";

inline constexpr std::string_view kAdobeAcrobatPath =
    "/Applications/Adobe Acrobat DC/Adobe Acrobat.app/Contents/MacOS/AdobeAcrobat";

// Bytes of a PDF that the XFA test looks at.
inline constexpr size_t kXfaScanBytes = 4 * 1024 * 1024;

// Where the flattener lives and how long it may run. The defaults are the product's; tests point
// the path at a stand-in and shorten the limit.
struct FlattenerSetup {
  std::filesystem::path executable = std::filesystem::path(kAdobeAcrobatPath);
  std::chrono::milliseconds time_limit = std::chrono::seconds(30);
  std::chrono::milliseconds poll_interval = std::chrono::milliseconds(200);
};

// How long the converter may run. The default is the product's; tests shorten it.
struct ConverterSetup {
  std::chrono::milliseconds time_limit = std::chrono::minutes(5);
};

// The converter: the first absolute PATH entry holding a regular file "soffice" (links followed),
// else the first of the fixed install paths that is one.
std::optional<std::filesystem::path> locate_soffice();
// The flattener: the setup's path (the fixed Acrobat path) when it is a regular file.
std::optional<std::filesystem::path> locate_adobe_acrobat(const FlattenerSetup& setup = {});

bool libreoffice_available();
bool xfa_flattener_available(const FlattenerSetup& setup = {});

// Converts the deck `copy` to PDF with `soffice --outdir <folder of target>`. The converter names
// its output after the copy's stem, so `target` must be that folder joined with "<stem of
// copy>.pdf". Failure: the message that goes into the document's "error"; a converter still
// running at the time limit is killed with everything it started ("running soffice: timed out
// after 300s").
std::expected<void, std::string> convert_to_pdf(const std::filesystem::path& copy,
                                                const std::filesystem::path& target,
                                                const ConverterSetup& setup = {});

// A plain byte search of the first 4 MiB for "/XFA" followed by space, tab, LF, CR, '<' or '['.
// The file is reached through its folder without following a link there or below the library root,
// and read only when it is a regular file: a file that cannot be read so is not an XFA form.
bool is_xfa_pdf(const std::filesystem::path& pdf);
bool has_xfa_marker(std::string_view bytes);

// Flattens `copy` into `flat` with Acrobat's silent print. Success: the flattener's label (its
// executable's file name). Failure: the message that the import wraps into "XFA detected; ...".
std::expected<std::string, std::string> flatten_xfa_pdf(const std::filesystem::path& copy,
                                                        const std::filesystem::path& flat,
                                                        const FlattenerSetup& setup = {});

}  // namespace marrowby_lib::documents
