/*
 * Checks the name rules, the two text cleaners and the creation of the library folder. The text
 * tests compare exact results and messages and need no files. The folder tests first set up a
 * temporary home, which has to exist before the path functions are called because they look up the
 * home on each call.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "testing/fixtures.h"

namespace {

using marrowby_lib::paths::clean_session_name;
using marrowby_lib::paths::sanitize;
using marrowby_lib::paths::validate_component;

// Folds both outcomes into one string so that a table can hold them; the "ok:" prefix keeps an
// accepted value from being mistaken for a message.
std::string check(std::string_view label, std::string_view value) {
  auto r = validate_component(label, value);
  return r ? "ok:" + *r : r.error();
}

TEST(ValidateComponent, RulesAndMessages) {
  // Two bytes per letter tells a byte limit from a character limit: 60 letters make 120 bytes and
  // pass, 65 make 130 and fail.
  const std::string two_byte = "\xC3\xA9";  // é
  std::string sixty, sixty_five;
  for (int i = 0; i < 60; ++i) sixty += two_byte;
  for (int i = 0; i < 65; ++i) sixty_five += two_byte;
  // Values are std::string so that a NUL inside one survives. Literals such as "a\x1f" "b" are
  // split because the hex escape would otherwise take in the "b".
  struct Case {
    std::string value;
    std::string result;
  } cases[] = {
      {"  Physics  ", "ok:Physics"},
      {"\xE3\x80\x80Physics\xC2\xA0", "ok:Physics"},  // Unicode white space trimmed
      {std::string(128, 'a'), "ok:" + std::string(128, 'a')},
      {std::string(129, 'a'), "course is too long (>128 chars)"},
      {sixty, "ok:" + sixty},
      {sixty_five, "course is too long (>128 chars)"},
      {"", "course is empty"},
      {" \t\n ", "course is empty"},
      {".", "course cannot be '.' or '..'"},
      {"..", "course cannot be '.' or '..'"},
      {"...x", "course cannot start with '.'"},
      {"a.b", "ok:a.b"},
      {"a/b", "course contains invalid character '/'"},
      {"a\\b", "course contains invalid character '\\\\'"},
      {std::string("a\0b", 3), "course contains invalid character '\\0'"},
      {"a:b", "course contains invalid character ':'"},
      {"a\"b", "course contains invalid character '\"'"},
      {"a|b?", "course contains invalid character '|'"},
      {"a\tb", "course contains a control character"},
      {"a\x1f" "b", "course contains a control character"},
      {"a\x7f" "b", "ok:a\x7f" "b"},
      {"con", "course uses a Windows-reserved name"},
      {"Aux.notes", "course uses a Windows-reserved name"},
      {"lpt9.txt", "course uses a Windows-reserved name"},
      {"Com3.backup", "course uses a Windows-reserved name"},
      {"COM0", "ok:COM0"},
      {"CONSOLE", "ok:CONSOLE"},
      {"LPT10", "ok:LPT10"},
      {"COM", "ok:COM"},
  };
  for (const auto& c : cases) EXPECT_EQ(check("course", c.value), c.result) << c.value;
  // A second label shows that the message starts with the caller's label and not a fixed word.
  EXPECT_EQ(check("session_id", "x/y"), "session_id contains invalid character '/'");
}

TEST(Sanitize, OneCharacterPerCharacter) {
  EXPECT_EQ(sanitize("F\xC3\xADsica 101"), "F-sica_101");
  EXPECT_EQ(sanitize("R&D / Lab 2"), "R-D_-_Lab_2");
  // Nine bytes hold three characters, hence three dashes.
  EXPECT_EQ(sanitize("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"), "---");
  EXPECT_EQ(sanitize("A B\tC"), "A_B_C");
  EXPECT_EQ(sanitize("a.b\xE2\x80\x83" "c"), "a-b_c");  // U+2003 em space
}

TEST(SessionIdLength, LongCourseOverflowsSessionId) {
  // 111 characters of course + "_YYYY-MM-DD_HHMMSS" = 129 bytes.
  const std::string id = sanitize(std::string(111, 'x')) + "_2025-03-03_090507";
  EXPECT_EQ(check("session_id", id), "session_id is too long (>128 chars)");
  // One letter fewer gives 110 + 18 = 128 bytes, exactly the limit. Only the prefix is compared,
  // as the value itself is of no interest here.
  EXPECT_EQ(check("session_id", sanitize(std::string(110, 'x')) + "_2025-03-03_090507").substr(0, 3), "ok:");
}

TEST(CleanSessionName, Rules) {
  EXPECT_EQ(clean_session_name("\a Week 3\n"), "Week 3");
  // Control characters vanish without leaving a space, so the tab does not separate "a" from "b".
  EXPECT_EQ(clean_session_name("a\tb\xC2\x85" "c"), "abc");  // U+0085 is a control character
  std::string long_name = std::string(199, 'n') + " " + std::string(300, 'z');
  // The space is the 200th character, so it is the last one kept and is then trimmed off, leaving
  // 199.
  EXPECT_EQ(clean_session_name(long_name), std::string(199, 'n'));
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(clean_session_name(accents).size(), 400u);  // 200 characters, not bytes
  EXPECT_EQ(clean_session_name(""), "");
}

TEST(RootDir, EnsureAndResolve) {
  marrowby_lib::testing::TempHome home;
  auto root = marrowby_lib::paths::ensure_root_dir();
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, home.library_root());
  EXPECT_TRUE(std::filesystem::is_directory(*root));
  // Here mkdir meets EEXIST at every level, the root included.
  EXPECT_TRUE(marrowby_lib::paths::ensure_root_dir());  // existing folder is fine
  EXPECT_EQ(marrowby_lib::paths::root_dir().value(), home.library_root().string());

  auto dir = marrowby_lib::paths::resolve_session_dir("  Physics ", " Physics_2025-03-03_090507 ");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, home.library_root() / "Physics" / "Physics_2025-03-03_090507");
  EXPECT_EQ(marrowby_lib::paths::resolve_session_dir("ok", "..").error(),
            "session_id cannot be '.' or '..'");
  // Both values are bad; the course is reported because it is checked first.
  EXPECT_EQ(marrowby_lib::paths::resolve_session_dir("", "..").error(), "course is empty");
}

TEST(RootDir, Failures) {
  marrowby_lib::testing::TempHome home;
  // The file occupies the root's own name, so mkdir gives EEXIST and the folder check then turns
  // it down.
  marrowby_lib::testing::write_file(home.library_root(), "a plain file");
  EXPECT_EQ(marrowby_lib::paths::ensure_root_dir().error(), "File exists (os error 17)");

  // The superuser is not bound by permission bits, so the folder would be created and the check
  // would fail.
  if (::geteuid() != 0) {
    marrowby_lib::testing::TempHome locked;
    ::chmod(locked.home().c_str(), 0500);
    // Mode 0500 lets the home be entered but nothing be created in it, so the levels above pass
    // and only the last mkdir fails.
    EXPECT_EQ(marrowby_lib::paths::ensure_root_dir().error(), "Permission denied (os error 13)");
    ::chmod(locked.home().c_str(), 0700);
  }
}

}  // namespace
