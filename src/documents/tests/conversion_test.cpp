/*
 * Exercises the PDF conversion functions with shell scripts in place of the real programs. The XFA
 * tests feed bytes and planted files to the marker search; the others check how each program is
 * found, which arguments it gets and which message each failure gives. A fake converter is reached
 * through PATH, a fake flattener through the path in its setup. PATH and the current folder belong
 * to the whole process, so these tests cannot share one process with others running at the same
 * time. Tests that kill a program also check that no process stays behind.
 */
#include "documents/conversion.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "process/child_process.h"

#include "test_tools.h"
#include "testing/fixtures.h"

namespace marrowby_lib::documents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marrowby_lib::documents::testing::kNotFound;
using marrowby_lib::documents::testing::no_children_left;
using marrowby_lib::documents::testing::ScopedEnv;
using marrowby_lib::documents::testing::write_script;
using marrowby_lib::testing::read_file;
using marrowby_lib::testing::TempDir;
using marrowby_lib::testing::write_file;

// Whether this machine has a converter at a fixed install path. The lookup falls back on those
// paths after PATH, so "not found" can be expected only when this answers false.
bool fixed_soffice_present() {
  for (const char* p : {"/Applications/LibreOffice.app/Contents/MacOS/soffice",
                        "/opt/homebrew/bin/soffice", "/usr/local/bin/soffice"}) {
    if (fs::is_regular_file(p)) return true;
  }
  return false;
}

// The marker needs a fifth byte from the accepted set, so "/XFA" at the very end does not count.
// "/XFAx then /XFA<" shows that the search goes on after a rejected candidate. The NUL case gives
// its length, since a plain literal would stop before the NUL.
TEST(XfaMarker, FollowingByteDecides) {
  struct Case {
    std::string bytes;
    bool xfa;
  } cases[] = {
      {"/XFA[", true},
      {"/XFA<", true},
      {"/XFA ", true},
      {"a/XFA\tb", true},
      {"/XFA\n", true},
      {"/XFA\r", true},
      {"/XFA/", false},
      {"/XFA", false},
      {"/XFA(", false},
      {"/XFA\f", false},
      {std::string("/XFA\0", 5), false},
      {"/XFAx then /XFA<", true},
      {"/xfa ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_xfa_marker(c.bytes), c.xfa) << c.bytes;
}

TEST(XfaMarker, OnlyTheFirstFourMebibytesAreExamined) {
  TempDir dir;
  auto with_marker_at = [&](size_t at) {
    // The file runs 100 bytes past the scanned part, so a marker across the boundary is complete
    // in the file and only the scan limit can hide it.
    std::string bytes(kXfaScanBytes + 100, 'a');
    bytes.replace(at, 5, "/XFA[");
    write_file(dir.path() / "big.pdf", bytes);
    return is_xfa_pdf(dir.path() / "big.pdf");
  };
  // The scan covers offsets 0 to 4194303. A marker at 4194300 has its fifth byte at 4194304, just
  // outside; one at 4194299 ends on the last byte examined.
  EXPECT_FALSE(with_marker_at(4194300)) << "its fifth byte lies past the examined part";
  EXPECT_TRUE(with_marker_at(4194299));
  EXPECT_FALSE(is_xfa_pdf(dir.path() / "missing.pdf"));
  fs::create_directory(dir.path() / "folder.pdf");
  EXPECT_FALSE(is_xfa_pdf(dir.path() / "folder.pdf"));
}

// The check reads only a regular file of the folder: a link to an XFA form is not followed, and a
// FIFO or a device is not opened (nothing waits).
TEST(XfaMarker, ALinkOrSpecialFileIsNotAnXfaForm) {
  TempDir dir;
  TempDir outside;
  write_file(outside.path() / "form.pdf", "%PDF /XFA [");
  ASSERT_TRUE(is_xfa_pdf(outside.path() / "form.pdf"));
  for (const auto& entry : marrowby_lib::testing::hostile_entries()) {
    SCOPED_TRACE(entry.what);
    // Clears the entry of the previous round; on the first round there is nothing to remove, which
    // is no error.
    fs::remove(dir.path() / "copy.pdf");
    if (!entry.plant(dir.path() / "copy.pdf", outside.path() / "form.pdf")) continue;
    // Run in a child process, so that a check blocked on a FIFO shows up as a missing answer and
    // does not hang the test.
    auto answer = marrowby_lib::testing::run_in_child(
        [&] { return is_xfa_pdf(dir.path() / "copy.pdf") ? "xfa" : "plain"; });
    ASSERT_TRUE(answer) << "the check waited on the planted entry";
    EXPECT_EQ(*answer, "plain");
  }
}

TEST(LocateSoffice, SearchPathEntryWinsAndRelativeEntriesAreIgnored) {
  TempDir dir;
  write_file(dir.path() / "bin" / "soffice", "not even executable");
  write_file(dir.path() / "soffice", "in the current folder");
  const auto cwd = fs::current_path();
  // The current folder now holds both ./soffice and bin/soffice, so the empty, "." and "bin"
  // entries of PATH would each find a file if relative entries were used.
  fs::current_path(dir.path());
  {
    ScopedEnv path("PATH", "::.:bin:" + (dir.path() / "bin").string());
    EXPECT_EQ(locate_soffice(), dir.path() / "bin" / "soffice");
    EXPECT_TRUE(libreoffice_available());
    // The lookup asks only for a regular file, so one without execute permission is still chosen,
    // and the failure appears when it is run.
    auto r = convert_to_pdf(dir.path() / "deck.pptx", dir.path() / "deck.pdf");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "running soffice: Permission denied (os error 13)");
  }
  if (!fixed_soffice_present()) {
    ScopedEnv path("PATH", ":.:bin");
    EXPECT_EQ(locate_soffice(), std::nullopt) << "never ./soffice";
    EXPECT_FALSE(libreoffice_available());
    ScopedEnv unset("PATH", std::nullopt);
    EXPECT_EQ(locate_soffice(), std::nullopt);
    auto r = convert_to_pdf(dir.path() / "deck.pptx", dir.path() / "deck.pdf");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kNotFound);
  }
  fs::current_path(cwd);
}

// The members are initialized in the order they are declared, so dir_ must stay ahead of the paths
// built from it, and bin_ ahead of path_. The space in the session folder's name shows that paths
// reach the converter as single arguments.
class FakeSoffice : public ::testing::Test {
 protected:
  // May be called repeatedly in one test: the converter is looked up afresh by each conversion,
  // which then runs the latest script.
  void install(const std::string& body) { write_script(bin_ / "soffice", body); }
  std::expected<void, std::string> convert() {
    return convert_to_pdf(session_ / "deck.pptx", session_ / "deck.pdf");
  }
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(session_);
    write_file(session_ / "deck.pptx", "deck");
  }

  TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path session_ = dir_.path() / "session dir";
  // The script folder comes first, so the fake wins over an installed converter; the system
  // folders stay for the tools that the scripts call, such as sleep and touch.
  ScopedEnv path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
};

TEST_F(FakeSoffice, ArgumentsAndSuccess) {
  // Records one argument per line, then writes the PDF into the eighth argument, the folder after
  // --outdir, since success requires the output file to exist.
  install("printf '%s\\n' \"$@\" > '" + (dir_.path() / "args").string() +
          "'\nprintf '%%PDF' > \"$8/deck.pdf\"\n");
  ASSERT_TRUE(convert().has_value());
  EXPECT_EQ(
      read_file(dir_.path() / "args"),
      "--headless\n--norestore\n--nologo\n--nofirststartwizard\n--convert-to\npdf\n--outdir\n" +
          session_.string() + "\n" + (session_ / "deck.pptx").string() + "\n");
}

TEST_F(FakeSoffice, FailureMessages) {
  // Only stderr reaches the message: "noise" on stdout is dropped. The invalid byte 0xFF becomes
  // U+FFFD, a silent death by signal leaves nothing after the last colon, and exit status 0
  // without a PDF is still a failure.
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"echo noise; printf 'boom' >&2; exit 1\n", "soffice exited exit status: 1: boom"},
      {"printf 'bad \\377 byte' >&2; exit 77\n",
       "soffice exited exit status: 77: bad \xEF\xBF\xBD byte"},
      {"kill -9 $$\n", "soffice exited signal: 9 (SIGKILL): "},
      {"exit 0\n", "soffice ran but produced no output PDF"},
  };
  for (const auto& c : cases) {
    install(c.body);
    auto r = convert();
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_TRUE(no_children_left());
}

// Whether a live process (not a zombie) has `token` among its arguments.
bool running_with_argument(const std::string& token) {
  // A process may end while it is looked at: what cannot be read counts as nothing.
  auto contents = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = contents(e.path() / "stat");
    // The state letter follows the parenthesized program name, which may itself contain ')', so
    // the last one counts: in "42 (sleep) S" it is at 9 and the state at 11.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    const std::string cmdline = contents(e.path() / "cmdline");
    // Arguments in cmdline are each ended by a NUL. With a NUL on both sides the token matches
    // only a whole argument after the program name, so "6001.12" is not found in "6001.123".
    if (cmdline.find(std::string(1, '\0') + token + std::string(1, '\0')) != std::string::npos)
      return true;
  }
  return false;
}

// Waits until no live process has `token` among its arguments; false past a last guard.
bool gone(const std::string& token) {
  // A killed process can remain visible for a moment, so the check is repeated before it counts as
  // a failure.
  const auto guard = std::chrono::steady_clock::now() + 30s;
  while (running_with_argument(token)) {
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A converter that never ends, having started a program of its own: the time limit ends both.
TEST_F(FakeSoffice, AConverterPastItsTimeLimitIsEndedWithWhatItStarted) {
  // Serves as the sleep's duration and as its mark: well over an hour, so it does not end by
  // itself, with the test's process id as the fraction to tell parallel runs apart.
  const std::string token = "6001." + std::to_string(::getpid());
  // The script waits for a background sleep, so there are two processes to end; killing the script
  // alone would leave the sleep running.
  install("sleep " + token + " &\nwait\n");
  auto r = convert_to_pdf(session_ / "deck.pptx", session_ / "deck.pdf", ConverterSetup{1500ms});
  ASSERT_FALSE(r.has_value());
  // A limit that is not whole seconds is reported in milliseconds.
  EXPECT_EQ(r.error(), "running soffice: timed out after 1500ms");
  EXPECT_TRUE(gone(token));
  EXPECT_TRUE(no_children_left());
}

// The converter goes with the program: when it ends in order (the running groups are ended), and
// when it is killed.
TEST_F(FakeSoffice, TheConverterEndsWithTheProgram) {
  const fs::path started = dir_.path() / "started";
  const std::string token = "6002." + std::to_string(::getpid());
  install("sleep " + token + " &\ntouch '" + started.string() + "'\nwait\n");
  std::optional<std::expected<void, std::string>> answer;
  // convert() blocks until the converter ends, so it needs a thread of its own. That thread writes
  // `answer`, which is read only after the join.
  std::thread converting([&] { answer = convert(); });
  // Ended also when the converter never began: the thread is joined on every path.
  const bool began = marrowby_lib::testing::eventually([&] { return fs::exists(started); });
  process::end_running_groups();
  ASSERT_TRUE(began) << "the converter never began";
  converting.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, std::unexpected(std::string("soffice exited signal: 9 (SIGKILL): ")));
  EXPECT_TRUE(gone(token));

  // The second half waits for the same file, so a leftover one would make it look as if the
  // converter had already begun.
  fs::remove(started);
  const std::string direct = "6003." + std::to_string(::getpid());
  // exec turns the converter process itself into the sleep, so the token marks the direct child of
  // the program and not a grandchild.
  install("touch '" + started.string() + "'\nexec sleep " + direct + "\n");
  // The fork stands for the whole program. SIGKILL leaves it no chance to clean up, so its
  // converter has to end without its help.
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    (void)convert();
    ::_exit(0);
  }
  const bool began_there = marrowby_lib::testing::eventually([&] { return fs::exists(started); });
  ::kill(program, SIGKILL);
  int status = 0;
  // Reaps the forked program, which would otherwise still be a child at the last check.
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  ASSERT_TRUE(began_there) << "the program's converter never began";
  EXPECT_TRUE(gone(direct));
  EXPECT_TRUE(no_children_left());
}

class FakeFlattener : public ::testing::Test {
 protected:
  void SetUp() override { write_file(copy_, "%PDF /XFA ["); }
  // Polls every 20 ms where the default is 200 ms, which keeps the tests short. The script's file
  // name, FakeAcrobat, is the label expected in results and messages.
  FlattenerSetup fake(const std::string& body, std::chrono::milliseconds limit = 30s) {
    return FlattenerSetup{write_script(dir_.path() / "FakeAcrobat", body), limit, 20ms};
  }

  TempDir dir_;
  fs::path copy_ = dir_.path() / "form.pdf";
  fs::path flat_ = dir_.path() / "form.flat.pdf";
};

TEST_F(FakeFlattener, SuccessGivesTheLabelAndPassesTheArguments) {
  // The fourth argument is the form and the sixth the output path, so the copy plays the part of
  // the print.
  auto setup =
      fake("printf '%s\\n' \"$@\" > '" + (dir_.path() / "args").string() + "'\ncp \"$4\" \"$6\"\n");
  auto r = flatten_xfa_pdf(copy_, flat_, setup);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "FakeAcrobat");
  EXPECT_EQ(read_file(flat_), "%PDF /XFA [");
  EXPECT_EQ(read_file(dir_.path() / "args"),
            "/n\n/h\n/t\n" + copy_.string() + "\nMicrosoft Print to PDF\n" + flat_.string() + "\n");
}

TEST_F(FakeFlattener, FailureMessages) {
  // The text says 30s even for the case limited to 300 ms: it does not follow the limit in the
  // setup.
  const std::string timed_out =
      "FakeAcrobat timed out after 30s \u2014 likely waiting for a save dialog. Tip: full Adobe "
      "Acrobat "
      "(not Reader) automates more reliably.";
  const std::string no_output =
      "FakeAcrobat ran but produced no output PDF. Microsoft Print to PDF usually requires "
      "confirming a "
      "Save-As dialog; install Adobe Acrobat (full) for headless flattening.";
  struct Case {
    std::string body;
    std::chrono::milliseconds limit;
    std::string message;
  } cases[] = {
      {"exit 2\n", 30s, "FakeAcrobat exited exit status: 2"},
      {"exit 0\n", 30s, no_output},
      {"exec sleep 30\n", 300ms, timed_out},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = flatten_xfa_pdf(copy_, flat_, fake(c.body, c.limit));
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error(), c.message);
    // Far below the 30 seconds the last script sleeps, so passing shows that it was ended at its
    // limit and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  EXPECT_TRUE(no_children_left()) << "the killed flattener is reaped";

  // A regular file without execute permission passes the lookup, so the error comes from starting
  // it.
  write_file(dir_.path() / "NotExecutable", "x");
  auto r = flatten_xfa_pdf(copy_, flat_, FlattenerSetup{dir_.path() / "NotExecutable", 30s, 20ms});
  EXPECT_EQ(r.error(), "spawning Adobe: Permission denied (os error 13)");
}

TEST_F(FakeFlattener, AvailabilityFollowsTheConfiguredPath) {
  // The default setup points at the real application, so the "not installed" answers can be
  // checked only on a machine without it.
  if (!fs::exists(kAdobeAcrobatPath)) {
    EXPECT_FALSE(xfa_flattener_available());
    EXPECT_EQ(
        flatten_xfa_pdf(copy_, flat_).error(),
        "full Adobe Acrobat not installed (free Adobe Reader can't auto-flatten \u2014 its "
        "print-to-PDF stalls on a Save-As dialog). The on-screen XFA banner explains the manual "
        "workflow.");
  }
  const FlattenerSetup setup = fake("exit 0\n");
  EXPECT_TRUE(xfa_flattener_available(setup));
  EXPECT_EQ(locate_adobe_acrobat(setup), dir_.path() / "FakeAcrobat");
}

}  // namespace
}  // namespace marrowby_lib::documents
