/*
 * Exercises detection, installing and removal of the "marrowby" entry against real files in
 * throwaway folders. The fixture points the home folder, the application root and the executable
 * path at temporary places, and its tests hand the same Places value to the connector functions
 * and then read the files back byte by byte. Detection results are picked by index, which relies
 * on the fixed order of Claude Desktop 0, Cursor 1, ChatGPT Desktop 2 and Perplexity 3. Whether
 * removal deletes a file or only empties it depends on the library folder existing before the
 * connecting, so tests that need deletion create that folder first.
 */
#include "connectors/connectors.h"

#include <gtest/gtest.h>

#include <functional>

#include "marrowby_json/json.h"
#include "testing/fixtures.h"

namespace {

namespace connectors = marrowby_lib::connectors;
namespace fs = std::filesystem;
using marrowby_lib::testing::read_file;
using marrowby_lib::testing::ScopedEnv;
using marrowby_lib::testing::TempDir;
using marrowby_lib::testing::TempHome;
using marrowby_lib::testing::write_file;

// GoogleTest builds a new fixture object for each test, so a changed server folder or written file
// does not carry over to the next one. The constructor body runs after the members are built,
// which is why it can already use system_root.
class ConnectorsTest : public ::testing::Test {
 protected:
  ConnectorsTest() {
    places.system_root = system_root.path();
    // The folder is never created here, yet the tests expect installing to succeed: the command is
    // written without the server having to exist.
    set_server_folder(system_root.path() / "opt" / "marrowby");
  }
  // Keeps the two values in step: the server is expected beside the executable, so an executable
  // of /x/marrowby means a command of /x/marrowby-mcp. Changing places.executable alone would
  // leave the expected texts wrong.
  void set_server_folder(const fs::path& folder) {
    places.executable = folder / "marrowby";
    server = (folder / "marrowby-mcp").string();
  }
  fs::path cursor_file() const { return home.home() / ".cursor" / "mcp.json"; }
  // Holds only while XDG_CONFIG_HOME is unset, as the fixture leaves it; the test that sets the
  // variable builds its own path.
  fs::path claude_file() const {
    return home.home() / ".config" / "Claude" / "claude_desktop_config.json";
  }
  // The exact bytes of a file that holds nothing but our entry: two spaces of indent, "args"
  // before "command" because keys are sorted, and no newline at the end. The command is pasted in
  // unescaped, so it must not contain a quote or a backslash.
  std::string entry_file(const std::string& command) const {
    return "{\n  \"mcpServers\": {\n    \"marrowby\": {\n      \"args\": [],\n      \"command\": "
           "\"" +
           command + "\"\n    }\n  }\n}";
  }

  TempHome home;
  ScopedEnv config_home{"XDG_CONFIG_HOME", std::nullopt};  // the default, ~/.config
  TempDir system_root;  // stands in for "/" of the assistants' application paths
  std::string server;
  connectors::Places places;
};

// One comparison of the whole compact text pins the host order, the key order and the nulls for
// absent optionals. A config_path is reported although the file does not exist, and setup_command
// is filled only for Perplexity, the one host with setup steps.
TEST_F(ConnectorsTest, NothingInstalledStillDescribesEveryHost) {
  const auto hosts = connectors::detect_mcp_hosts(places);
  const std::string expected =
      "[{\"id\":\"claude_desktop\",\"name\":\"Claude Desktop\",\"config_path\":\"" +
      claude_file().string() +
      "\",\"installed\":false,\"connector_installed\":false,\"auto_install_supported\":true,"
      "\"setup_steps\":[],\"setup_command\":null},"
      "{\"id\":\"cursor\",\"name\":\"Cursor\",\"config_path\":\"" +
      cursor_file().string() +
      "\",\"installed\":false,\"connector_installed\":false,\"auto_install_supported\":true,"
      "\"setup_steps\":[],\"setup_command\":null},"
      "{\"id\":\"chatgpt_desktop\",\"name\":\"ChatGPT "
      "Desktop\",\"config_path\":null,\"installed\":false,"
      "\"connector_installed\":false,\"auto_install_supported\":false,\"setup_steps\":[],"
      "\"setup_command\":null},"
      "{\"id\":\"perplexity\",\"name\":\"Perplexity\",\"config_path\":null,\"installed\":false,"
      "\"connector_installed\":false,\"auto_install_supported\":false,\"setup_steps\":["
      "\"Use the Mac App Store version of Perplexity.\","
      "\"In Perplexity, open Settings \u2192 Connectors.\","
      "\"If asked, install the PerplexityXPC helper (one-time \u2014 it lets Perplexity run local "
      "connectors).\","
      "\"Click Add Connector, stay on the Simple tab, and enter Marrowby as the Server Name.\","
      "\"Paste the command below into Command, save, then enable the connector.\"],"
      "\"setup_command\":\"" +
      server + "\"}]";
  EXPECT_EQ(marrowby_json::dump_compact(connectors::to_json(hosts)), expected);
  EXPECT_FALSE(fs::exists(home.home() / ".cursor"));  // detection creates nothing
}

TEST_F(ConnectorsTest, SetupCommandIsQuotedWhenThePathHoldsWhiteSpace) {
  struct Case {
    std::string folder;
    bool quoted;
  };
  // U+3000 is the ideographic space, three bytes in UTF-8, so a check for ASCII blanks alone would
  // miss it. The unquoted case also needs a temporary folder whose own path has no white space.
  for (const Case& c : {Case{"Marrowby Apps", true}, Case{"Marrowby\u3000Apps", true},
                        Case{"MarrowbyApps", false}}) {
    set_server_folder(system_root.path() / c.folder);
    const auto hosts = connectors::detect_mcp_hosts(places);
    // Stops the test if the host order changes, before the index is used for the real check.
    ASSERT_EQ(hosts[3].id, "perplexity");
    EXPECT_EQ(hosts[3].setup_command, c.quoted ? "\"" + server + "\"" : server) << c.folder;
  }
}

TEST_F(ConnectorsTest, DetectsHostFoldersAndTheEntry) {
  // Without this file the folder would hold only mcp.json, which the connector could have made
  // itself, and Cursor would not count as installed.
  write_file(home.home() / ".cursor" / "argv.json", "{}");  // Cursor's own
  fs::create_directories(system_root.path() / "Applications" / "ChatGPT.app");
  fs::create_directories(home.home() / "Library" / "Containers" / "ai.perplexity.mac");
  write_file(cursor_file(), R"({"mcpServers":{"marrowby":null}})");

  auto hosts = connectors::detect_mcp_hosts(places);
  EXPECT_FALSE(hosts[0].installed);
  EXPECT_TRUE(hosts[1].installed);
  EXPECT_TRUE(hosts[1].connector_installed);  // any value under "marrowby" counts
  EXPECT_TRUE(hosts[2].installed);
  EXPECT_TRUE(hosts[3].installed);  // found through its second candidate folder
  EXPECT_EQ(connectors::host_config_dir("perplexity", places),
            home.home() / "Library" / "Containers" / "ai.perplexity.mac");
  // Both candidate folders exist from here on, and the application path must win over the
  // container folder: the order of the candidates is their precedence.
  fs::create_directories(system_root.path() / "Applications" / "Perplexity.app");
  EXPECT_EQ(connectors::host_config_dir("perplexity", places),
            system_root.path() / "Applications" / "Perplexity.app");
  // An unknown id gives an empty result, not an error.
  EXPECT_EQ(connectors::host_config_dir("nope", places), std::nullopt);
}

TEST_F(ConnectorsTest, ClaudeDesktopLivesInTheXdgConfigurationHome) {
  // The folder is not created yet, so the checks in the loop show that the paths are worked out
  // without touching the disk. The space in its name must come through unchanged.
  const fs::path elsewhere = home.home() / "xdg config";
  struct Case {
    std::optional<std::string> value;
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {std::nullopt, home.home() / ".config" / "Claude"},
      {"", home.home() / ".config" / "Claude"},
      {"relative/config", home.home() / ".config" / "Claude"},  // not a valid base folder
      {elsewhere.string(), elsewhere / "Claude"},
  };
  for (const Case& c : cases) {
    // Overrides the fixture's unset variable for this round, so it has to stand before the calls
    // below.
    ScopedEnv xdg("XDG_CONFIG_HOME", c.value);
    const std::string label = c.value.value_or("(unset)");
    EXPECT_EQ(connectors::host_config_dir("claude_desktop", places), c.folder) << label;
    EXPECT_EQ(connectors::host_config_path("claude_desktop", places),
              c.folder / "claude_desktop_config.json")
        << label;
    // Cursor's folder hangs directly under the home folder and must ignore the variable.
    EXPECT_EQ(connectors::host_config_dir("cursor", places), home.home() / ".cursor") << label;
  }

  // Detection and installing follow the variable: the folder there means installed, and the
  // entry is written into the file there.
  ScopedEnv xdg("XDG_CONFIG_HOME", elsewhere.string());
  const fs::path file = elsewhere / "Claude" / "claude_desktop_config.json";
  // The loop only asked for paths, so nothing exists under the new base folder and the host is not
  // installed.
  EXPECT_FALSE(connectors::detect_mcp_hosts(places)[0].installed);
  write_file(file.parent_path() / "config.json", "{}");  // Claude Desktop's own
  auto hosts = connectors::detect_mcp_hosts(places);
  EXPECT_TRUE(hosts[0].installed);
  EXPECT_EQ(hosts[0].config_path, file.string());
  auto path = connectors::install_mcp_connector("claude_desktop", places);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, file.string());
  EXPECT_EQ(read_file(file), entry_file(server));
  EXPECT_TRUE(connectors::detect_mcp_hosts(places)[0].connector_installed);
  // The entry goes to one place only; the default location must not get a copy.
  EXPECT_FALSE(fs::exists(claude_file()));
  ASSERT_TRUE(connectors::uninstall_mcp_connector("claude_desktop", places));
  // This test makes no library folder, so nothing proves that connecting created the file: it
  // stays, with an empty "mcpServers" object.
  EXPECT_EQ(read_file(file), "{\n  \"mcpServers\": {}\n}");
}

// Connecting makes an assistant's folder when it is missing: what the connector made there (the
// folder, its configuration file, a temporary file of a cut write) never shows the assistant as
// installed; anything else in the folder does, and so does any entry for the hosts that are never
// written to.
TEST_F(ConnectorsTest, WhatTheConnectorMadeIsNoSignOfTheAssistant) {
  // These two folders are what decides "installed"; each case below fills them in its own way and
  // states the expected answer for both hosts.
  const fs::path claude = claude_file().parent_path();
  const fs::path cursor = cursor_file().parent_path();
  // The ASSERT macros inside a lambda return from that lambda only, so after a failed step the
  // loop still goes on to the checks, with the failure already recorded.
  const struct {
    const char* what;
    std::function<void()> make;
    bool claude_installed;
    bool cursor_installed;
  } cases[] = {
      {"nothing", [] {}, false, false},
      {"connected, the folders made by it",
       [&] {
         ASSERT_TRUE(connectors::install_mcp_connector("claude_desktop", places));
         ASSERT_TRUE(connectors::install_mcp_connector("cursor", places));
       },
       false, false},
      {"connected and disconnected",
       [&] {
         ASSERT_TRUE(connectors::install_mcp_connector("claude_desktop", places));
         ASSERT_TRUE(connectors::uninstall_mcp_connector("claude_desktop", places));
       },
       false, false},
      {"a temporary file of a cut write beside the configuration",
       [&] {
         ASSERT_TRUE(connectors::install_mcp_connector("claude_desktop", places));
         // The name is a dot, the configuration file's name, ".tmp-" and a suffix. Detection must
         // recognise this form, since any other stray file counts as a sign of the assistant.
         write_file(claude / ".claude_desktop_config.json.tmp-00000000000000e1-1", "{");
       },
       false, false},
      {"empty folders",
       [&] {
         fs::create_directories(claude);
         fs::create_directories(cursor);
       },
       false, false},
      {"the assistants' own files, then connected",
       [&] {
         write_file(claude / "config.json", "{}");
         // An empty subfolder is enough: detection looks at what the folder holds, not at what
         // lies deeper.
         fs::create_directories(cursor / "extensions");
         ASSERT_TRUE(connectors::install_mcp_connector("claude_desktop", places));
         ASSERT_TRUE(connectors::install_mcp_connector("cursor", places));
       },
       true, true},
      {"connected, then the assistant ran",
       [&] {
         ASSERT_TRUE(connectors::install_mcp_connector("claude_desktop", places));
         // Cursor is neither connected nor present in this case, so its answer stays false while
         // Claude Desktop's turns true.
         write_file(claude / "Local Storage" / "leveldb" / "LOG", "x");
       },
       true, false},
      {"a file in place of the folder", [&] { write_file(cursor, "x"); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with neither path present. remove_all accepts a missing path and also takes
    // away a plain file, so it fits whatever a case has put there.
    fs::remove_all(claude);
    fs::remove_all(cursor);
    c.make();
    const auto hosts = connectors::detect_mcp_hosts(places);
    EXPECT_EQ(hosts[0].installed, c.claude_installed);
    // The last case expects true although .cursor is a plain file: only a folder that is empty or
    // holds nothing but the connector's own files is discounted.
    EXPECT_EQ(hosts[1].installed, c.cursor_installed);
  }
}

TEST_F(ConnectorsTest, ConnectorInstalledOnlyForAnObjectHoldingTheEntry) {
  struct Case {
    std::string bytes;
    bool expected;
  };
  // The entry counts only as a key of an object under "mcpServers" in a root object. An array
  // holding the word, the key at the root, a root array, a missing closing brace, a byte that is
  // not UTF-8 and an empty file all give false, and none of them makes detection fail.
  const std::vector<Case> cases = {
      {R"({"mcpServers":{"marrowby":{"command":"x"}}})", true},
      {R"({"mcpServers":{"other":{}}})", false},
      {R"({"mcpServers":["marrowby"]})", false},
      {R"({"marrowby":{}})", false},
      {R"([{"mcpServers":{"marrowby":{}}}])", false},
      {R"({"mcpServers":{"marrowby":{}})", false},
      {"{\"mcpServers\":{\"marrowby\":\"\xff\"}}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write_file(claude_file(), c.bytes);
    EXPECT_EQ(connectors::detect_mcp_hosts(places)[0].connector_installed, c.expected) << c.bytes;
  }
}

TEST_F(ConnectorsTest, InstallCreatesTheFolderAndFileAndIsRepeatable) {
  auto path = connectors::install_mcp_connector("cursor", places);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, cursor_file().string());
  EXPECT_EQ(read_file(cursor_file()), entry_file(server));
  // The second call meets the file the first one wrote and must give the same bytes, without a
  // second entry or a changed layout.
  ASSERT_TRUE(connectors::install_mcp_connector("cursor", places));
  EXPECT_EQ(read_file(cursor_file()), entry_file(server));
  EXPECT_TRUE(connectors::detect_mcp_hosts(places)[1].connector_installed);

  // Claude Desktop's file lies two folders below the home folder, so more than one level may have
  // to be created.
  ASSERT_TRUE(connectors::install_mcp_connector("claude_desktop", places));
  EXPECT_EQ(read_file(claude_file()), entry_file(server));
}

TEST_F(ConnectorsTest, InstallKeepsTheUsersEntriesAndSortsEveryObject) {
  write_file(
      claude_file(),
      R"({"theme":"dark","mcpServers":{"zeta":{"command":"/z","env":{"B":"2","A":"1"}},)"
      R"("marrowby":{"command":"old","extra":true},"alpha":{"command":"/a","args":["-v",1.5]}},)"
      R"("globalShortcut":""})");
  // Our own entry is replaced, not merged: "extra" disappears and "old" gives way to the server
  // path. Other entries keep their values while their keys are sorted at every depth, so zeta's B,
  // A comes out as A, B; arrays keep their order, as "-v", 1.5 shows.
  ASSERT_TRUE(connectors::install_mcp_connector("claude_desktop", places));
  EXPECT_EQ(read_file(claude_file()),
            "{\n"
            "  \"globalShortcut\": \"\",\n"
            "  \"mcpServers\": {\n"
            "    \"alpha\": {\n"
            "      \"args\": [\n"
            "        \"-v\",\n"
            "        1.5\n"
            "      ],\n"
            "      \"command\": \"/a\"\n"
            "    },\n"
            "    \"marrowby\": {\n"
            "      \"args\": [],\n"
            "      \"command\": \"" +
                server +
                "\"\n"
                "    },\n"
                "    \"zeta\": {\n"
                "      \"command\": \"/z\",\n"
                "      \"env\": {\n"
                "        \"A\": \"1\",\n"
                "        \"B\": \"2\"\n"
                "      }\n"
                "    }\n"
                "  },\n"
                "  \"theme\": \"dark\"\n"
                "}");
}

TEST_F(ConnectorsTest, BadFilesFailAndStayByteIdentical) {
  struct Case {
    std::string bytes;
    std::string error;  // empty: the JSON reader's text for these bytes
  };
  // A null under "mcpServers" is refused like any other value that is not an object. An absent key
  // is different: it is created, as the test with empty files shows.
  const std::vector<Case> cases = {
      {"{\"mcpServers\": {\"a\": 1,}", ""},
      {"[{\"mcpServers\": {}}]", "config root is not a JSON object"},
      {"\"just text\"", "config root is not a JSON object"},
      {"{\"mcpServers\": \"marrowby\"}", "mcpServers is not an object"},
      {"{\"mcpServers\": null}", "mcpServers is not an object"},
      {"{\"mcpServers\": {\"a\": \"caf\xe9\"}}", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(cursor_file(), c.bytes);
    // Parsing the same bytes here gives the expected message, so the test follows the JSON
    // reader's wording instead of fixing a copy of it.
    const std::string expected =
        c.error.empty() ? marrowby_json::parse(c.bytes).error().to_string() : c.error;
    auto result = connectors::install_mcp_connector("cursor", places);
    ASSERT_FALSE(result) << c.bytes;
    EXPECT_EQ(result.error(), expected) << c.bytes;
    // A refused file must keep its exact bytes, odd spacing and invalid UTF-8 included.
    EXPECT_EQ(read_file(cursor_file()), c.bytes);
  }
  // Uninstalling leaves unparseable text alone as well.
  write_file(cursor_file(), "{oops");
  auto removed = connectors::uninstall_mcp_connector("cursor", places);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), marrowby_json::parse("{oops").error().to_string());
  EXPECT_EQ(read_file(cursor_file()), "{oops");
}

TEST_F(ConnectorsTest, EmptyFilesCountAsAnEmptyObject) {
  // White space alone is not valid JSON, so this succeeds only because such a file is treated as
  // {}.
  write_file(cursor_file(), " \n\t");
  ASSERT_TRUE(connectors::install_mcp_connector("cursor", places));
  EXPECT_EQ(read_file(cursor_file()), entry_file(server));

  // Removing from a zero-byte file writes {} and does not add an empty "mcpServers".
  write_file(cursor_file(), "");
  ASSERT_TRUE(connectors::uninstall_mcp_connector("cursor", places));
  EXPECT_EQ(read_file(cursor_file()), "{}");
}

TEST_F(ConnectorsTest, UninstallRemovesOnlyTheEntry) {
  write_file(cursor_file(),
             R"({"mcpServers":{"marrowby":{"command":"x"},"other":{"command":"y"}}})");
  ASSERT_TRUE(connectors::uninstall_mcp_connector("cursor", places));
  EXPECT_EQ(read_file(cursor_file()),
            "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"y\"\n    }\n  }\n}");

  // Without the entry the file is still rewritten, pretty and sorted; an emptied object stays.
  write_file(cursor_file(), R"({"z":1,"mcpServers":{"marrowby":{}},"a":[]})");
  ASSERT_TRUE(connectors::uninstall_mcp_connector("cursor", places));
  // The second call finds no entry, and still succeeds and leaves the same text.
  ASSERT_TRUE(connectors::uninstall_mcp_connector("cursor", places));
  EXPECT_EQ(read_file(cursor_file()), "{\n  \"a\": [],\n  \"mcpServers\": {},\n  \"z\": 1\n}");

  // A missing file stays missing.
  ASSERT_TRUE(connectors::uninstall_mcp_connector("claude_desktop", places));
  EXPECT_FALSE(fs::exists(claude_file()));
}

// Known hosts without a file and unknown ids behave alike: installing fails with a message, and
// removing succeeds because there is nothing to remove. Unknown ids, the empty one included, share
// the name "(unknown)".
TEST_F(ConnectorsTest, HostsWithoutAWritableFile) {
  struct Case {
    std::string id;
    std::string name;
  };
  for (const Case& c :
       {Case{"perplexity", "Perplexity"}, Case{"chatgpt_desktop", "ChatGPT Desktop"},
        Case{"vscode", "(unknown)"}, Case{"", "(unknown)"}}) {
    auto result = connectors::install_mcp_connector(c.id, places);
    ASSERT_FALSE(result) << c.id;
    EXPECT_EQ(result.error(),
              c.name + " doesn't expose a writable MCP config; see docs for manual setup.");
    EXPECT_TRUE(connectors::uninstall_mcp_connector(c.id, places)) << c.id;
  }
  // None of the eight calls above may leave a file or folder behind, not even a failed install.
  EXPECT_TRUE(fs::is_empty(home.home()));
}

TEST_F(ConnectorsTest, LinkedConfigurationFileStaysALink) {
  const fs::path real = home.home() / "dotfiles" / "mcp.json";
  write_file(real, R"({"mcpServers":{"other":{}}})");
  fs::create_directories(cursor_file().parent_path());
  // Renaming a new file over this path would replace the link itself with a regular file, so the
  // write has to go to the link's target for the checks below to hold.
  fs::create_symlink(real, cursor_file());
  ASSERT_TRUE(connectors::install_mcp_connector("cursor", places));
  EXPECT_TRUE(fs::is_symlink(cursor_file()));
  EXPECT_NE(read_file(real).find("\"marrowby\""), std::string::npos);
}

// Removing takes away only what connecting made and nobody touched since, proven by the library's
// record of it: on a home without the assistant the home is as it was; what the assistant or the
// user put there stays.
TEST_F(ConnectorsTest, RemoveLeavesWhatItFound) {
  // The record of what connecting made needs this folder. Without it, removal leaves the files in
  // place, as the test after this one shows.
  fs::create_directories(home.library_root());
  const fs::path cursor = home.home() / ".cursor";
  auto connect = [&](const char* id) {
    auto path = connectors::install_mcp_connector(id, places);
    ASSERT_TRUE(path) << path.error();
  };
  auto remove = [&](const char* id) {
    auto removed = connectors::uninstall_mcp_connector(id, places);
    ASSERT_TRUE(removed) << removed.error();
  };

  // Nothing there: connecting twice and removing leaves no folder and no file.
  connect("cursor");
  // The second connect finds a file already there and must not lose the proof that the first one
  // made it.
  connect("cursor");
  ASSERT_TRUE(fs::exists(cursor_file()));
  remove("cursor");
  EXPECT_FALSE(fs::exists(cursor)) << "the folder connecting made";
  // Claude Desktop's folder and the configuration folder above it, both made by connecting.
  connect("claude_desktop");
  remove("claude_desktop");
  // Both levels have to go, .config and Claude inside it, so the record must cover parent folders
  // and not just the file's own.
  EXPECT_FALSE(fs::exists(home.home() / ".config"));

  // The assistant's folder was there: it stays, with what it holds; the file connecting made goes.
  write_file(cursor / "argv.json", "{}");
  connect("cursor");
  remove("cursor");
  EXPECT_FALSE(fs::exists(cursor_file()));
  EXPECT_EQ(read_file(cursor / "argv.json"), "{}");
  // Clears the folder so that the next part again starts with nothing there.
  fs::remove_all(cursor);

  // The assistant came meanwhile and put its files into the folder connecting made: it stays.
  connect("cursor");
  // Written after connecting: the file connecting made is still unchanged and can go, but its
  // folder is no longer empty and has to stay.
  write_file(cursor / "argv.json", "{}");
  remove("cursor");
  EXPECT_FALSE(fs::exists(cursor_file()));
  EXPECT_TRUE(fs::exists(cursor / "argv.json"));
  fs::remove_all(cursor);

  // The file was changed by someone else since: only the entry leaves it.
  connect("cursor");
  // The bytes now differ from what connecting wrote, so the file is no longer proven ours, and
  // removal falls back to taking out the entry alone.
  write_file(cursor_file(),
             R"({"mcpServers":{"marrowby":{"command":"x"},"other":{"command":"y"}}})");
  remove("cursor");
  EXPECT_EQ(read_file(cursor_file()),
            "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"y\"\n    }\n  }\n}");
  // A file of the user's own, connected and removed: it stays, without the entry.
  remove("cursor");
  // Here connecting finds an existing file, so it counts as the user's own, even though an earlier
  // connect had created a file at this same path.
  connect("cursor");
  remove("cursor");
  EXPECT_TRUE(fs::exists(cursor_file()));
  fs::remove_all(cursor);
}

TEST_F(ConnectorsTest, WithoutTheLibraryNothingIsProvenAndRemovingLeavesTheFiles) {
  // Guards the premise: if the fixture ever made the library folder, the file would be deleted and
  // the text check below would fail for a confusing reason.
  ASSERT_FALSE(fs::exists(home.library_root()));
  ASSERT_TRUE(connectors::install_mcp_connector("cursor", places));
  ASSERT_TRUE(connectors::uninstall_mcp_connector("cursor", places));
  EXPECT_EQ(read_file(cursor_file()), "{\n  \"mcpServers\": {}\n}");
  EXPECT_FALSE(fs::exists(home.library_root())) << "removing makes no library";
}

// Uses no fixture because the default Places must lead to the real executable, here the test
// program itself. /proc/self/exe is Linux's link to it, so this test is tied to Linux.
TEST(McpBinaryPath, IsBesideTheRunningExecutable) {
  auto path = connectors::mcp_binary_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->filename(), "marrowby-mcp");
  EXPECT_EQ(path->parent_path(), fs::read_symlink("/proc/self/exe").parent_path());

  // A bare file name has an empty parent path, which must be reported as an error and not give a
  // relative "marrowby-mcp".
  EXPECT_EQ(
      connectors::mcp_binary_path({.system_root = std::nullopt, .executable = fs::path("marrowby")})
          .error(),
      "no exe parent");
}

}  // namespace
