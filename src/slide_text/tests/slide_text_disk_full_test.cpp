// A slide-text file on a disk that is full: merging a page's recognised text fails with the file
// system's words and keeps the file as it was; once there is room again the same call succeeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "slide_text/slide_text.h"
#include "test_pdf.h"
#include "testing/fixtures.h"
#include "testing/small_disk.h"

namespace marrowby_lib::slide_text {
namespace {

namespace fs = std::filesystem;
using marrowby_lib::testing::read_file;

TEST(SlideTextDiskFull, MergingAPageKeepsTheFileAsItWas) {
  marrowby_lib::testing::SmallDisk disk;
  MARROWBY_REQUIRE_SMALL_DISK(disk);
  const marrowby_lib::testing::ScopedEnv home("HOME", disk.path().string());
  const fs::path session = disk.path() / "Marrowby" / "Physics" / "Physics_2025-03-03_090507";
  marrowby_lib::testing::write_file(session / "session.json",
                                    R"({"documents":[{"id":"doc_0","pdf_filename":"deck.pdf"}]})");
  marrowby_lib::testing::write_file(session / "deck.pdf",
                                    marrowby_lib::slide_text::testing::make_pdf({{}, {}}));

  ASSERT_TRUE(merge_page_text(session, "doc_0", 1, "Entropy and the second law"));
  const fs::path sidecar = sidecar_path(session / "deck.pdf");
  const std::string before = read_file(sidecar);

  disk.fill();
  auto merged = merge_page_text(session, "doc_0", 2, "Heat engines");
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error(), "No space left on device (os error 28)");
  EXPECT_EQ(read_file(sidecar), before);

  disk.free();
  merged = merge_page_text(session, "doc_0", 2, "Heat engines");
  ASSERT_TRUE(merged.has_value()) << merged.error();
  auto doc = read_sidecar(session / "deck.pdf");
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->pages.size(), 2u);
  EXPECT_EQ(doc->pages[0].text, "Entropy and the second law");
  EXPECT_EQ(doc->pages[1].text, "Heat engines");
}

}  // namespace
}  // namespace marrowby_lib::slide_text
