// The assistant server's replies as an assistant sees them: the built marrowby-mcp runs as a child
// with pipes on a generated library, and each iteration sends one "tools/call" line and reads the
// whole reply line. Beside it runs a stand-in server, a child that answers every line with the same
// reply bytes by a plain write, so the difference of the two is the server's own time.
//
// BM_Reply/<tool>/<lines>: "get_session", "search_transcripts" and "search_sessions" (no index, so
// the two searches scan the event log) over one session of <lines> transcript lines and one other
// event per hundred lines. The search query matches one transcript line in 25. Counters (ms):
//   server_p50, server_p99   the server's round trip,
//   plain_p50                the stand-in's round trip with the same bytes, in the same run,
//   own_p50                  server_p50 - plain_p50,
//   ratio                    server_p50 / plain_p50,
//   reply_KiB                the reply's size.
//
// BM_RepeatedSearch/<case>: one "search_sessions" asked again and again over a library of 2,000
// sessions (100 transcript lines and a marker each, the logs' times settled) whose query matches
// transcripts but no marker, so the marker scan visits every session:
//   markers        include ["marker"]: the marker scan alone, no index;
//   indexed        the default sources with the index built (the desktop program's rebuild, by the
//                  interop test's tool): the index answers, the markers are scanned;
//   one_log_changed  as markers, with a transcript line appended to one log before each call
//                  (another log each time, outside the timed call), as a recording does.
// Counters (ms): first (the first call, reading every log), server_p50, server_p99 (the repeats).
//
// BM_LargeLogMemory: the server's process memory for one session whose 40 MiB event log was
// written behind the index (three small sessions indexed, then this one's log rewritten), so a
// search reads it into the index's memory part; then the log written small again, so that the
// next search lets that segment go. Counters (MiB, from /proc/<pid>/status): log, rss_start (after
// a first search of the indexed library), rss_after (after the search that read the large log),
// peak (VmHWM then), rss_let_go (after the search that let it go).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kSizes[] = {500, 1000, 2000, 4000};

const char* const kWords[] = {
    "entropy",     "the",    "of",       "a",      "energy",    "system", "we",
    "heat",        "is",     "so",       "state",  "equation",  "and",    "now",
    "temperature", "this",   "gas",      "work",   "first",     "law",    "you",
    "see",         "volume", "pressure", "ideal",  "that's",    "isn't",  "\"closed\"",
    "über",        "naïve",  "→",        "ΔS",     "equals",    "Q/T",    "reversible",
    "process",     "cycle",  "Carnot",   "engine", "efficiency"};

// A transcript text of 60 to 120 bytes; `hit` puts the query word in it.
std::string sentence(std::mt19937& rng, bool hit) {
  std::string text;
  const size_t target = 56 + rng() % 61;
  while (text.size() < target) {
    const char* w = kWords[1 + rng() % (std::size(kWords) - 1)];
    if (!text.empty()) text += ' ';
    text += w;
  }
  if (hit) text += " entropy";
  return text;
}

// JSON string form of text without control characters.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string event_log(int lines) {
  std::mt19937 rng(static_cast<unsigned>(lines));
  std::string log;
  uint64_t t = 0;
  for (int k = 0; k < lines; ++k) {
    const uint64_t end = t + 2000 + rng() % 3000;
    log += R"({"t":"transcript","timestamp_ms":)" + std::to_string(t) + R"(,"end_ms":)" +
           std::to_string(end) + R"(,"text":)" + quoted(sentence(rng, k % 25 == 7)) + "}\n";
    t = end;
    if (k % 100 == 50) {
      const int page = 1 + k / 100;
      switch ((k / 100) % 4) {
        case 0:
          log += R"({"t":"slide_change","document_id":"doc_0","slide_page":)" +
                 std::to_string(page) + R"(,"timestamp_ms":)" + std::to_string(t) + "}\n";
          break;
        case 1:
          log +=
              R"({"t":"marker","marker":"Exam","note":"entropy and the second law","slide_page":)" +
              std::to_string(page) + R"(,"timestamp_ms":)" + std::to_string(t) + "}\n";
          break;
        case 2:
          log +=
              R"({"t":"slide_annotation","annotation_id":"a)" + std::to_string(k) +
              R"(","kind":"highlight","document_id":"doc_0","slide_page":)" + std::to_string(page) +
              R"(,"timestamp_ms":)" + std::to_string(t) +
              R"(,"geometry":{"content":"reversible entropy change","rects":[[0.1,0.2,0.3,0.05]]},"style":{"color":"#ffd54f"}})"
              "\n";
          break;
        default:
          log += R"({"t":"slide_annotation","annotation_id":"n)" + std::to_string(k) +
                 R"(","kind":"text","document_id":"doc_0","slide_page":)" + std::to_string(page) +
                 R"(,"timestamp_ms":)" + std::to_string(t) +
                 R"(,"geometry":{"content":"ask about the Carnot cycle","x":0.5,"y":0.25}})"
                 "\n";
      }
    }
  }
  return log;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string course_of(int lines) { return "lines" + std::to_string(lines); }

// A temporary HOME, removed with all it holds at the end of the run.
struct BenchHome {
  explicit BenchHome(const std::string& prefix)
      : path(fs::temp_directory_path() / (prefix + std::to_string(std::random_device{}()))) {}
  ~BenchHome() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// The library in a temporary HOME for the whole run: one course per size, one session in each.
class Library {
 public:
  static Library& get() {
    static Library library;
    return library;
  }
  const fs::path& home() const { return home_.path; }

 private:
  Library() : home_("marrowby-mcp-replies-bench-") {
    for (int lines : kSizes) {
      const fs::path session = home_.path / "Marrowby" / course_of(lines) / "s";
      write_file(
          session / "session.json",
          R"({"id":"s","course":")" + course_of(lines) +
              R"(","title":"Thermodynamics, lecture 7","date":"2024-03-01T09:00:00Z",)"
              R"("duration_ms":5400000,"documents":[{"id":"doc_0","title":"Entropy",)"
              R"("kind":"pdf","pdf_filename":"entropy.pdf","viewable":true,"error":null}]})");
      write_file(session / "events.jsonl", event_log(lines));
      write_file(session / "entropy.pdf", "%PDF-1.4\n");
      write_file(session / "entropy.pdf.text.json",
                 R"({"pages":[{"index":1,"text":"Entropy and the second law"},)"
                 R"({"index":2,"text":"The Carnot cycle"}]})");
    }
  }
  BenchHome home_;
};

// A child on two pipes: requests go in, reply lines come out.
class Child {
 public:
  // Runs the server binary with HOME set to `home`.
  static Child server(const fs::path& home) {
    return Child([&] {
      ::setenv("HOME", home.c_str(), 1);
      ::execl(MARROWBY_MCP_BINARY, MARROWBY_MCP_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    });
  }

  // Answers every request line with `reply` by a plain write.
  static Child stand_in(const std::string& reply) {
    return Child([&] {
      char buf[8192];
      for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) ::_exit(0);
        if (std::find(buf, buf + n, '\n') == buf + n) continue;
        size_t done = 0;
        while (done < reply.size()) {
          const ssize_t w = ::write(1, reply.data() + done, reply.size() - done);
          if (w <= 0) ::_exit(1);
          done += static_cast<size_t>(w);
        }
      }
    });
  }

  pid_t pid() const { return pid_; }

  Child(Child&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        in_(std::exchange(other.in_, -1)),
        out_(std::exchange(other.out_, -1)) {}
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Sends one line and reads the reply line (with its line feed) into `reply`.
  void ask(const std::string& line, std::string& reply) {
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t w = ::write(in_, line.data() + done, line.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw std::runtime_error("request not written");
      done += static_cast<size_t>(w);
    }
    reply.clear();
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("no reply");
      reply.append(buf, static_cast<size_t>(n));
      if (reply.back() == '\n') return;
    }
  }

 private:
  template <class Run>
  explicit Child(Run run) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // Neither this child's other pipe ends nor those of an earlier child stay open in it, or
      // no child would ever see the end of its input.
      ::close_range(3, ~0u, 0);
      run();
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// 2,000 sessions in four courses in a HOME of their own, with the index built when asked.
class ManySessions {
 public:
  static constexpr int kSessions = 2000;

  static ManySessions& get() {
    static ManySessions library;
    return library;
  }
  const fs::path& home() const { return home_.path; }

  // The event log of session number `s`.
  fs::path events_of(int s) const {
    return home_.path / "Marrowby" / ("course" + std::to_string(s % 4)) /
           ("s" + std::to_string(s)) / "events.jsonl";
  }

  // Builds the index once; false when the rebuild failed.
  bool indexed() {
    if (!built_) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::setenv("HOME", home_.path.c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(MARROWBY_MCP_BUILD_INDEX, MARROWBY_MCP_BUILD_INDEX, static_cast<char*>(nullptr));
        ::_exit(127);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      built_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return *built_;
  }

 private:
  ManySessions() : home_("marrowby-mcp-many-bench-") {
    std::mt19937 rng(7);
    for (int s = 0; s < kSessions; ++s) {
      const std::string course = "course" + std::to_string(s % 4);
      const std::string id = "s" + std::to_string(s);
      const fs::path session = home_.path / "Marrowby" / course / id;
      write_file(session / "session.json", R"({"session_id":")" + id + R"(","course":")" + course +
                                               R"(","date":"2024-03-01","documents":[]})");
      std::string log;
      for (int k = 0; k < 100; ++k) {
        log += R"({"t":"transcript","timestamp_ms":)" + std::to_string(k * 1000) + R"(,"text":)" +
               quoted(sentence(rng, false)) + "}\n";
        if (k == 50) {
          log +=
              R"({"t":"marker","marker":"Exam","note":"entropy and the second law","timestamp_ms":)" +
              std::to_string(k * 1000) + "}\n";
        }
      }
      const fs::path events = session / "events.jsonl";
      write_file(events, log);
      const timespec long_ago[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
      ::utimensat(AT_FDCWD, events.c_str(), long_ago, 0);
    }
    // The logs' status times settle: a log changed within the last seconds is read on every
    // search.
    std::this_thread::sleep_for(std::chrono::seconds(4));
  }
  BenchHome home_;
  std::optional<bool> built_;
};

std::string request(const std::string& tool, int lines) {
  const std::string course = course_of(lines);
  std::string arguments = tool == "get_session"
                              ? R"({"course":")" + course + R"(","session_id":"s"})"
                              : R"({"query":"entropy","course":")" + course + R"(","top_k":200})";
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}\n";
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<size_t>(p * static_cast<double>(samples.size() - 1))];
}

void BM_Reply(benchmark::State& state, const std::string& tool) {
  ::signal(SIGPIPE, SIG_IGN);
  const int lines = static_cast<int>(state.range(0));
  const std::string line = request(tool, lines);
  Child server = Child::server(Library::get().home());
  std::string reply;
  server.ask(line, reply);  // warms the page cache and gives the stand-in its bytes
  if (reply.find("\"isError\"") != std::string::npos) {
    state.SkipWithError(("the tool failed: " + reply.substr(0, 300)).c_str());
    return;
  }
  Child stand_in = Child::stand_in(reply);
  std::string plain;
  std::vector<double> server_ms, plain_ms;
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    server.ask(line, reply);
    const auto t1 = Clock::now();
    stand_in.ask(line, plain);
    const auto t2 = Clock::now();
    server_ms.push_back(ms(t1 - t0));
    plain_ms.push_back(ms(t2 - t1));
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  if (plain != reply) {
    state.SkipWithError("the stand-in's bytes differ from the server's");
    return;
  }
  const double server_p50 = percentile(server_ms, 0.5);
  const double plain_p50 = percentile(plain_ms, 0.5);
  state.counters["server_p50"] = server_p50;
  state.counters["server_p99"] = percentile(server_ms, 0.99);
  state.counters["plain_p50"] = plain_p50;
  state.counters["own_p50"] = server_p50 - plain_p50;
  state.counters["ratio"] = plain_p50 > 0 ? server_p50 / plain_p50 : 0;
  state.counters["reply_KiB"] = static_cast<double>(reply.size()) / 1024;
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int lines : kSizes) b->Arg(lines);
  b->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
}

enum class Repeat { kMarkers, kIndexed, kOneLogChanged };

void BM_RepeatedSearch(benchmark::State& state, Repeat repeat) {
  const bool indexed = repeat == Repeat::kIndexed;
  ::signal(SIGPIPE, SIG_IGN);
  ManySessions& library = ManySessions::get();
  if (indexed && !library.indexed()) {
    state.SkipWithError("the index could not be built");
    return;
  }
  const std::string arguments =
      indexed ? R"({"query":"carnot"})" : R"({"query":"carnot","include":["marker"]})";
  const std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_sessions","arguments":)" +
      arguments + "}}\n";
  Child server = Child::server(library.home());
  std::string reply;
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  const auto t0 = Clock::now();
  server.ask(line, reply);
  const double first = ms(Clock::now() - t0);
  if (reply.find("\"isError\"") != std::string::npos) {
    state.SkipWithError(("the tool failed: " + reply.substr(0, 300)).c_str());
    return;
  }
  std::vector<double> server_ms;
  int changed = 0;
  for (auto _ : state) {
    if (repeat == Repeat::kOneLogChanged) {
      // One more transcript line in the next log, as a recording adds them.
      std::ofstream(library.events_of(changed++ % ManySessions::kSessions), std::ios::app)
          << R"({"t":"transcript","timestamp_ms":1,"text":"more"})" << '\n';
    }
    const auto a = Clock::now();
    server.ask(line, reply);
    const auto b = Clock::now();
    server_ms.push_back(ms(b - a));
    state.SetIterationTime(std::chrono::duration<double>(b - a).count());
  }
  state.counters["first"] = first;
  state.counters["server_p50"] = percentile(server_ms, 0.5);
  state.counters["server_p99"] = percentile(server_ms, 0.99);
}

// A figure of /proc/<pid>/status ("VmRSS", "VmHWM") in MiB; -1 when it cannot be read.
double status_mib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  }
  return -1;
}

// A session log of about `bytes` bytes of transcript lines.
std::string large_log(size_t bytes) {
  std::mt19937 rng(11);
  std::string log;
  for (int k = 0; log.size() < bytes; ++k) {
    log += R"({"t":"transcript","timestamp_ms":)" + std::to_string(k * 1000) + R"(,"end_ms":)" +
           std::to_string(k * 1000 + 900) + R"(,"text":)" + quoted(sentence(rng, k % 25 == 0)) +
           "}\n";
  }
  return log;
}

void BM_LargeLogMemory(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  BenchHome home("marrowby-mcp-memory-bench-");
  const fs::path root = home.path / "Marrowby" / "Physics";
  for (int s = 0; s < 4; ++s) {
    const fs::path session = root / ("s" + std::to_string(s));
    write_file(session / "session.json", R"({"date":"2024-03-01","documents":[]})");
    write_file(session / "events.jsonl", event_log(200));
  }
  {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("HOME", home.path.c_str(), 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(MARROWBY_MCP_BUILD_INDEX, MARROWBY_MCP_BUILD_INDEX, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the index could not be built");
      return;
    }
  }
  const std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_transcripts",)"
      R"("arguments":{"query":"entropy"}}})"
      "\n";
  const std::string log = large_log(40u << 20);
  const fs::path big = root / "s0" / "events.jsonl";
  std::string reply;
  for (auto _ : state) {
    write_file(big, event_log(200));
    Child server = Child::server(home.path);
    server.ask(line, reply);
    state.counters["rss_start"] = status_mib(server.pid(), "VmRSS");
    write_file(big, log);
    server.ask(line, reply);
    if (reply.find("\"isError\"") != std::string::npos) {
      state.SkipWithError(("the tool failed: " + reply.substr(0, 300)).c_str());
      return;
    }
    state.counters["rss_after"] = status_mib(server.pid(), "VmRSS");
    state.counters["peak"] = status_mib(server.pid(), "VmHWM");
    write_file(big, event_log(200));
    server.ask(line, reply);
    state.counters["rss_let_go"] = status_mib(server.pid(), "VmRSS");
  }
  state.counters["log"] = static_cast<double>(log.size()) / (1024.0 * 1024.0);
}

BENCHMARK(BM_LargeLogMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_CAPTURE(BM_RepeatedSearch, markers, Repeat::kMarkers)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK_CAPTURE(BM_RepeatedSearch, indexed, Repeat::kIndexed)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK_CAPTURE(BM_RepeatedSearch, one_log_changed, Repeat::kOneLogChanged)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

BENCHMARK_CAPTURE(BM_Reply, get_session, std::string("get_session"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_Reply, search_transcripts, std::string("search_transcripts"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_Reply, search_sessions, std::string("search_sessions"))->Apply(sizes);

}  // namespace
