// A PDF whose one page inflates to hundreds of megabytes of text: reading it is refused in words,
// costs this process nothing, and a normal PDF read after it still gives its text.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "slide_text/slide_text.h"
#include "test_pdf.h"
#include "testing/fixtures.h"

namespace marrowby_lib::slide_text {
namespace {

namespace fs = std::filesystem;
using marrowby_lib::slide_text::testing::make_pdf;
using marrowby_lib::testing::TempDir;
using marrowby_lib::testing::write_file;

// `inflated` bytes of text-showing operators, deflated as the page's content stream.
std::string bomb_pdf(size_t inflated) {
  std::string chunk;
  // Every line is shown at one place of the page, in letters too big to be passed over as tiny.
  while (chunk.size() < (1u << 20)) chunk += "(AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA) Tj T*\n";
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
  std::string packed;
  char out[1 << 16];
  auto pump = [&](const std::string& in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      deflate(&z, flush);
      packed.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0);
  };
  pump("BT /F1 5 Tf 10 700 Td\n", Z_NO_FLUSH);
  for (size_t done = 0; done < inflated; done += chunk.size()) pump(chunk, Z_NO_FLUSH);
  pump("ET\n", Z_FINISH);
  deflateEnd(&z);

  return testing::pdf_of_objects(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> "
       ">> /Contents 4 0 R >>",
       "<< /Length " + std::to_string(packed.size()) + " /Filter /FlateDecode >>\nstream\n" +
           packed + "\nendstream",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
}

// The most memory this process has held at once, in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(ReadingAPdf, AnInflatingDocumentIsRefusedInWordsAndAPlainOneStillReads) {
  TempDir dir;
  const fs::path bomb = dir.path() / "bomb.pdf";
  const std::string bytes = bomb_pdf(size_t{300} << 20);
  ASSERT_LT(bytes.size(), size_t{1} << 20) << "a small file";
  write_file(bomb, bytes);
  const fs::path plain = dir.path() / "plain.pdf";
  write_file(plain, make_pdf({{"Still read"}, {"Page two"}}));

  // A tighter cap than the product's, so that the reader reaches it sooner.
  const ReadLimits limits{.memory_bytes = size_t{256} << 20};
  const long before = peak_kib();
  auto r = extract_and_write(bomb, "doc_0", limits);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "poppler failed for " + bomb.string() + ": " + r.error().past_limits);
  // One of the limits stopped it (memory, most likely), said in the words a record keeps.
  EXPECT_TRUE(records_past_limits(r.error().past_limits));
  EXPECT_FALSE(fs::exists(sidecar_path(bomb)));
  EXPECT_LT(peak_kib() - before, 256 * 1024) << "the reading cost this process";

  auto doc = extract_and_write(plain, "doc_1");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  ASSERT_EQ(doc->pages.size(), 2u);
  EXPECT_EQ(doc->pages[0].text, "Still read");
  EXPECT_EQ(doc->pages[1].text, "Page two");
}

TEST(ReadingAPdf, TextPastItsLimitIsRefusedInWords) {
  TempDir dir;
  const fs::path plain = dir.path() / "plain.pdf";
  const std::vector<std::string> page(12, std::string(30, 'x'));
  write_file(plain, make_pdf({page, page, page, page}));
  auto r = pdf_text_layer(plain, ReadLimits{.max_text_bytes = 1000});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            (ReadFailure{"poppler failed for " + plain.string() +
                             ": the document could not be read: its text is larger than 0 MiB",
                         "the document could not be read: its text is larger than 0 MiB"}));
  EXPECT_TRUE(pdf_text_layer(plain).has_value());
}

// The words a record keeps for a PDF past the limits are told from every other failure's, alone
// or after a notice, and only where they begin a sentence of the record.
TEST(ReadingAPdf, TheRecordedWordsOfAPdfPastTheLimitsAreKnownAgain) {
  const std::pair<const char*, bool> cases[] = {
      {"the document could not be read: reading it took longer than 60 seconds", true},
      {"the document could not be read: it needs more than 1024 MiB of memory to read", true},
      {"the document could not be read: its text is larger than 64 MiB", true},
      {"XFA flattened via AdobeAcrobat; the document could not be read: its text is larger than "
       "64 MiB",
       true},
      {"XFA detected; could not flatten (x); the document could not be read: reading it took "
       "longer than 60 seconds",
       true},
      {"the document could not be read: the PDF reader program is missing", false},
      {"the document could not be read: the reader ended with signal 9", false},
      {"not a readable PDF document", false},
      {"XFA flattened via AdobeAcrobat", false},
      {"my note: the document could not be read: its text is larger than 64 MiB", false},
      {"", false},
  };
  for (const auto& [error, past] : cases) EXPECT_EQ(records_past_limits(error), past) << error;
}

}  // namespace
}  // namespace marrowby_lib::slide_text
