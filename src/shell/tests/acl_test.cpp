// The main window's grant and its check, table-driven over the cases that matter.
#include "shell/acl.h"

#include <gtest/gtest.h>

namespace {

using marrowby_lib::shell::acl::Call;
using marrowby_lib::shell::acl::check;
using marrowby_lib::shell::acl::main_window_grant;

// Pins the grant's size and shape, so adding or removing a permission has to be matched by new
// counts here.
TEST(Grant, HasTheFixedShape) {
  auto g = main_window_grant();
  size_t grants = 0;
  for (const auto& [key, list] : g.allowed) {
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test.
    EXPECT_EQ(key.rfind("plugin:", 0), 0u) << key;
    grants += list.size();
    for (const auto& one : list) {
      EXPECT_TRUE(one.local);
      EXPECT_EQ(one.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(one.webviews.empty());
    }
  }
  // The 167 entries on 125 keys mean that some keys hold several, as open_url does below. The
  // context test in config_test.cpp expects the same 125.
  EXPECT_EQ(g.allowed.size(), 125u);
  EXPECT_EQ(grants, 167u);
  EXPECT_TRUE(g.denied.empty());
  EXPECT_EQ(g.command_scopes.size(), 6u);
  EXPECT_EQ(g.command_scopes.begin()->first, 1u);
  EXPECT_EQ(g.global_scopes.size(), 2u);
  EXPECT_FALSE(g.app_command_check);
  const auto& open_url = g.allowed.at("plugin:opener|open_url");
  // Stops the test before open_url[1] could be read out of range. The order counts too: the
  // unscoped entry comes first, the one tied to scope 1 second.
  ASSERT_EQ(open_url.size(), 2u);
  EXPECT_FALSE(open_url[0].scope.has_value());
  EXPECT_EQ(open_url[1].scope, 1u);
  EXPECT_EQ(g.allowed.at("plugin:http|fetch").front().scope, 2u);
  EXPECT_EQ(g.allowed.at("plugin:http|fetch_cancel_body").front().scope, 6u);
}

TEST(GrantCheck, AllowsAndRefusesByKeyOriginAndWindow) {
  auto g = main_window_grant();
  struct Case {
    std::string key;
    std::string window;
    bool local;
    bool allowed;
  };
  // Three things must agree for a call to pass: a granted key, a local origin and the exact window
  // label. "main2" shows that a label merely beginning with "main" is not enough, and the last two
  // rows are keys without a command.
  const Case cases[] = {
      {"plugin:window|title", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:store|get", "main", true, false},
      {"plugin:store|set", "main", true, false},
      {"plugin:fs|remove", "main", true, false},
      {"plugin:fs|read_text_file", "main", true, true},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:opener|reveal_item_in_dir", "main", true, true},
      {"plugin:process|exit", "main", true, true},
      {"plugin:http|fetch", "main", true, true},
      {"plugin:window|title", "main", false, false},  // a page of another origin
      {"plugin:fs|read_file", "main", false, false},
      {"plugin:window|title", "other", true, false},  // a window that is not "main"
      {"plugin:window|title", "main2", true, false},
      {"plugin:", "main", true, false},
      {"plugin:fs", "main", true, false},
  };
  for (const auto& c : cases) {
    Call call = Call::local_main(c.key);
    // Window and webview get the same label, so no row covers a call in which they differ.
    call.window = call.webview = c.window;
    call.local = c.local;
    auto r = check(g, call);
    EXPECT_EQ(r.has_value(), c.allowed)
        << c.key << " from " << c.window << (c.local ? " local" : " remote");
    if (!r) {
      // The text names the command but not the cause: an ungranted key, a remote origin and a
      // wrong window all read alike.
      EXPECT_EQ(r.error(), "Command " + c.key + " not allowed by ACL");
    }
  }
}

TEST(GrantCheck, ScopesJoinCommandAndGlobalScopes) {
  auto g = main_window_grant();
  auto fs = check(g, Call::local_main("plugin:fs|read_file"));
  ASSERT_TRUE(fs);
  ASSERT_EQ(fs->scope.allow.size(), 1u);
  EXPECT_EQ(fs->scope.allow[0]["path"], "$HOME/Marrowby/**");

  // open_url: the global opener entries plus its second grant's https entry.
  auto open = check(g, Call::local_main("plugin:opener|open_url"));
  ASSERT_TRUE(open);
  // One of the five comes from the second grant, so four are global.
  EXPECT_EQ(open->scope.allow.size(), 5u);
  for (const char* ok :
       {"mailto:someone@example.org", "tel:+441234", "http://example.org", "https://x.org/a"})
    EXPECT_TRUE(marrowby_lib::shell::acl::url_allowed(open->scope, ok)) << ok;
  // The first three have schemes outside the scope. The last has a permitted scheme and is still
  // refused, for the space in it.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "https://a b"})
    EXPECT_FALSE(marrowby_lib::shell::acl::url_allowed(open->scope, bad)) << bad;

  auto fetch = check(g, Call::local_main("plugin:http|fetch"));
  ASSERT_TRUE(fetch);
  EXPECT_TRUE(
      marrowby_lib::shell::acl::url_allowed(fetch->scope, "https://api.example.org/v1?q=1"));
  // The scheme is compared without regard to case. Plain http, allowed for open_url above, is
  // refused on the next line because each command is checked against its own scope.
  EXPECT_TRUE(marrowby_lib::shell::acl::url_allowed(fetch->scope, "HTTPS://api.example.org/"));
  EXPECT_FALSE(marrowby_lib::shell::acl::url_allowed(fetch->scope, "http://api.example.org/"));
}

TEST(Glob, PathPatterns) {
  using marrowby_lib::shell::acl::glob_match;
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"/h/Marrowby/**", "/h/Marrowby", true},
      {"/h/Marrowby/**", "/h/Marrowby/a", true},
      {"/h/Marrowby/**", "/h/Marrowby/a/b/c.pdf", true},
      {"/h/Marrowby/**", "/h/MarrowbyX", false},
      {"/h/Marrowby/**", "/h/Marrowby2/a", false},
      {"/h/Marrowby/**", "/h", false},
      {"/h/*.txt", "/h/a.txt", true},
      {"/h/*.txt", "/h/d/a.txt", false},
      {"/h/**/a.txt", "/h/a.txt", true},
      {"/h/**/a.txt", "/h/x/y/a.txt", true},
      {"main", "main", true},
      {"main", "mainx", false},
      {"m?in", "main", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
