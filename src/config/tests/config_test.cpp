/*
 * Checks the settings functions against real files in a temporary home, and the argument decoder
 * on its own. The fixture's tests plant or omit the settings file, call load() or
 * set_transcription_provider, then compare the resulting provider or the exact bytes on disk. Both
 * directions are covered: odd contents must read as a default without being altered, and storing
 * must replace whatever was there.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

namespace {

namespace config = marrowby_lib::config;
using config::Provider;
using marrowby_lib::testing::read_file;
using marrowby_lib::testing::TempHome;
using marrowby_lib::testing::write_file;

class ConfigTest : public ::testing::Test {
 protected:
  // Spelled out by hand instead of calling config_path(), so the path test compares two
  // independent answers.
  std::filesystem::path file() const { return home.library_root() / ".config.json"; }
  // A member of the fixture, so each TEST_F gets its own home and no settings file carries over
  // from another test.
  TempHome home;
};

TEST_F(ConfigTest, PathIsInTheLibraryRoot) { EXPECT_EQ(config::config_path(), file()); }

TEST_F(ConfigTest, MissingFileReadsAsWhisper) {
  EXPECT_EQ(config::load().provider, Provider::whisper);
  EXPECT_EQ(config::to_json(config::get_transcription_settings()).dump(),
            R"({"provider":"whisper"})");
}

TEST_F(ConfigTest, FileContentsAndWhatTheyReadAs) {
  struct Case {
    std::string bytes;
    Provider expected;
  };
  // Most of the rejected inputs name openai or deepgram, so a parser that kept a value read before
  // the error would return that name and fail the case. With {"provider":"deepgram"} x, for
  // example, the provider itself is well formed, yet the text after the brace must bring the
  // result back to whisper.
  const std::vector<Case> cases = {
      {R"({"provider":"openai"})", Provider::openai},
      {"{\n  \"provider\": \"deepgram\"\n}\n\t ",
       Provider::deepgram},  // trailing white space is fine
      {R"({"provider":"openai","theme":{"dark":true}})", Provider::openai},  // other keys ignored
      {"{}", Provider::whisper},
      // Everything below makes the whole file unreadable, so the default applies.
      {R"({"provider":"Openai"})", Provider::whisper},                        // case-sensitive
      {R"({"provider":"openai","provider":"deepgram"})", Provider::whisper},  // repeated key
      {R"({"provider":"deepgram"} x)", Provider::whisper},                    // trailing text
      {R"({"provider":null})", Provider::whisper},
      {R"({"provider":3})", Provider::whisper},
      {R"({"provider":{"openai":null}})", Provider::whisper},  // only the string form is read
      {R"({"provider":{"deepgram":null}})", Provider::whisper},
      {R"(["openai"])", Provider::whisper},
      {R"({"provider":"openai")", Provider::whisper},
      {"", Provider::whisper},
      {"{\"provider\":\"openai\",\"x\":\"\xff\"}", Provider::whisper},  // not UTF-8
  };
  for (const auto& c : cases) {
    write_file(file(), c.bytes);
    EXPECT_EQ(config::load().provider, c.expected) << c.bytes;
    EXPECT_EQ(read_file(file()), c.bytes) << "reading never changes the file";
  }
}

// A link or a special file where the setting belongs is neither followed nor waited on: the
// setting reads as the default.
TEST_F(ConfigTest, ALinkOrSpecialFileReadsAsWhisper) {
  marrowby_lib::testing::TempDir outside;
  // The target holds a valid choice other than the default, so following a link to it would show
  // up as "other" in the answer below.
  write_file(outside.path() / "config.json", R"({"provider":"openai"})");
  std::filesystem::create_directories(home.library_root());
  for (const auto& entry : marrowby_lib::testing::hostile_entries()) {
    SCOPED_TRACE(entry.what);
    // Clears the entry left by the previous round so the next can be planted at the same path. On
    // the first round there is nothing to remove, which is not an error.
    std::filesystem::remove(file());
    // An entry that could not be planted is skipped, since there would be nothing to test.
    if (!entry.plant(file(), outside.path() / "config.json")) continue;
    // The read runs in a child process so that one stuck on a special file shows up as a missing
    // answer instead of hanging the whole test run.
    auto answer = marrowby_lib::testing::run_in_child(
        [] { return config::load().provider == Provider::whisper ? "whisper" : "other"; });
    ASSERT_TRUE(answer) << "the read waited on the planted entry";
    EXPECT_EQ(*answer, "whisper");
  }
}

TEST_F(ConfigTest, SettingCreatesTheRootAndWritesTheExactBytes) {
  // Makes sure the library root is absent at first, so the file found afterwards proves that
  // storing created the folder too.
  ASSERT_FALSE(std::filesystem::exists(home.library_root()));
  ASSERT_TRUE(config::set_transcription_provider(Provider::whisper));
  EXPECT_EQ(read_file(file()), "{\n  \"provider\": \"whisper\"\n}");

  const std::string before = read_file(file());
  ASSERT_TRUE(config::set_transcription_provider(Provider::whisper));
  EXPECT_EQ(read_file(file()), before);  // rewriting the same value is byte-identical

  // Uses a value other than the default, because load() would also return whisper if the write had
  // been lost.
  ASSERT_TRUE(config::set_transcription_provider(Provider::deepgram));
  EXPECT_EQ(config::load().provider, Provider::deepgram);
}

TEST_F(ConfigTest, SettingDropsUnknownKeysAndRepairsABrokenFile) {
  write_file(file(), R"({"provider":"openai","extra":1})");
  ASSERT_TRUE(config::set_transcription_provider(Provider::deepgram));
  EXPECT_EQ(read_file(file()), "{\n  \"provider\": \"deepgram\"\n}");

  // Loading this text fails and gives the default, which the new provider then replaces, so
  // storing works without a readable old file.
  write_file(file(), "{not json");
  ASSERT_TRUE(config::set_transcription_provider(Provider::openai));
  EXPECT_EQ(read_file(file()), "{\n  \"provider\": \"openai\"\n}");
}

TEST_F(ConfigTest, SettingFailsWithTheSystemTextWhenTheRootCannotBeMade) {
  // A regular file takes the folder's place, so creating the library root fails before any
  // settings file is written.
  write_file(home.library_root(), "a file where the library folder should be");
  auto result = config::set_transcription_provider(Provider::openai);
  // Has to stop the test on success, because error() may only be called on a result that holds an
  // error.
  ASSERT_FALSE(result);
  // Looks only for the fixed part of the message, leaving the system's own wording and number
  // open.
  EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
  EXPECT_EQ(read_file(home.library_root()), "a file where the library folder should be");
}

TEST(ProviderArgument, DecodesOnlyTheThreeNames) {
  EXPECT_EQ(config::provider_from_json("whisper"), Provider::whisper);
  EXPECT_EQ(config::provider_from_json("openai"), Provider::openai);
  EXPECT_EQ(config::provider_from_json("deepgram"), Provider::deepgram);
  // The whole message is compared, which also pins the order in which the names are listed.
  EXPECT_EQ(config::provider_from_json("Whisper").error(),
            "unknown variant `Whisper`, expected one of `whisper`, `openai`, `deepgram`");
  EXPECT_FALSE(config::provider_from_json(nlohmann::json(1)));
  // A default-constructed json value is null, which is refused like the number above and does not
  // fall back to whisper.
  EXPECT_FALSE(config::provider_from_json(nlohmann::json()));
}

}  // namespace
