// Choosing the model file: the start's quick check and the run's resolution, which must agree.
#include <gtest/gtest.h>

#include "test_support.h"
#include "testing/fixtures.h"
#include "transcription/job.h"
#include "transcription/whisper/model.h"

namespace {

namespace fs = std::filesystem;
namespace model = marrowby_lib::transcription::whisper::model;
using marrowby_lib::transcription::model_precheck;
using transcription_test::ScopedEnv;
using transcription_test::write_bytes;

// One row of the table: what the models folder and the environment hold, and what the quick check
// and the full resolution must then answer.
struct ModelCase {
  const char* name;
  std::vector<std::string> files;  // created in the models folder ("x/" = a folder)
  std::optional<std::string> env;  // MARROWBY_WHISPER_MODEL; "$ABS" = an absolute file outside
  bool precheck;
  std::optional<std::string> resolved;  // file name in the models folder, "$ABS", or "" = folder
};

// Each case gets its own home and a second folder outside it, so an absolute path cannot be
// mistaken for a file in the models folder.
class ModelPathTest : public ::testing::TestWithParam<ModelCase> {
 protected:
  marrowby_lib::testing::TempHome home;
  marrowby_lib::testing::TempDir elsewhere;
};

TEST_P(ModelPathTest, PrecheckAndResolution) {
  const auto& c = GetParam();
  const fs::path dir = home.library_root() / ".models";
  // A row with no files creates nothing here, which leaves the models folder for the resolution to
  // make.
  for (const auto& f : c.files) {
    if (f.ends_with("/")) {
      fs::create_directories(dir / f);
    } else {
      write_bytes(dir / f, "m");
    }
  }
  // Written for every row, not just the "$ABS" ones, so the other rows also show that a model
  // elsewhere is not picked up unasked.
  const fs::path abs = elsewhere.path() / "custom.bin";
  write_bytes(abs, "m");
  std::optional<std::string> env = c.env;
  // The temporary path is not known when the table is built, so the placeholder is replaced here.
  // An env of none compares unequal and stays none.
  if (env == "$ABS") env = abs.string();
  ScopedEnv scoped(model::kModelEnvVar, env);

  // The quick check has to run first: the resolution creates the folder, and after it a row
  // without one would no longer test that state.
  EXPECT_EQ(model_precheck(), c.precheck);
  const auto got = model::resolve_model_path();
  EXPECT_TRUE(fs::is_directory(dir));  // resolution creates the folder
  if (!c.resolved) {
    EXPECT_FALSE(got) << *got;
  } else if (*c.resolved == "$ABS") {
    EXPECT_EQ(got, abs);
  } else {
    EXPECT_EQ(got, dir / *c.resolved);
  }
}

// In each row precheck is true exactly when resolved has a value, which is the agreement being
// tested. The rows also fix the order of choice: the environment's file if it exists, then
// ggml-base.en.bin, then another ggml- entry, even a partial download or a folder. "base.en.bin"
// without the prefix does not count. The row names become test names, so they must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelPathTest,
    ::testing::Values(
        ModelCase{"NoFolder", {}, std::nullopt, false, std::nullopt},
        ModelCase{
            "OtherFilesOnly", {"notes.txt", "base.en.bin"}, std::nullopt, false, std::nullopt},
        ModelCase{"DefaultPreferred",
                  {"ggml-small.en.bin", "ggml-base.en.bin"},
                  std::nullopt,
                  true,
                  "ggml-base.en.bin"},
        ModelCase{"AnyGgmlFile", {"ggml-small.en.bin"}, std::nullopt, true, "ggml-small.en.bin"},
        ModelCase{"PartialDownloadCounts",
                  {"ggml-tiny.en.bin.part"},
                  std::nullopt,
                  true,
                  "ggml-tiny.en.bin.part"},
        ModelCase{"FolderCounts", {"ggml-dir/"}, std::nullopt, true, "ggml-dir"},
        ModelCase{
            "EnvRelativeName", {"mine.bin", "ggml-base.en.bin"}, "mine.bin", true, "mine.bin"},
        ModelCase{"EnvAbsolutePathWithEmptyFolder", {}, "$ABS", true, "$ABS"},
        ModelCase{
            "EnvMissingFallsBack", {"ggml-base.en.bin"}, "gone.bin", true, "ggml-base.en.bin"},
        ModelCase{"EnvMissingAndNothingElse", {"readme"}, "gone.bin", false, std::nullopt},
        // An empty value names the folder itself, which exists once resolution created it.
        ModelCase{"EnvEmptyNamesTheFolder", {"x"}, "", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The byte 0xff never occurs in valid UTF-8. A file of exactly that name is created too, so
// falling back to ggml-base.en.bin shows that the value was ignored, not that its file was
// missing.
TEST(ModelPath, InvalidUtf8EnvValueIsIgnored) {
  marrowby_lib::testing::TempHome home;
  write_bytes(home.library_root() / ".models" / "ggml-base.en.bin", "m");
  write_bytes(home.library_root() / ".models" / "\xff.bin", "m");
  ScopedEnv env(model::kModelEnvVar, std::string("\xff.bin"));
  EXPECT_EQ(model::resolve_model_path(), home.library_root() / ".models" / "ggml-base.en.bin");
}

}  // namespace
