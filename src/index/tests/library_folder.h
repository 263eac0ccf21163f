#pragma once
// A library laid out by hand in a temporary HOME, for the tests of the marker lists and of the
// assistant server: session folders with a record, and any file put where a test wants it; and
// the marker lines and file times those tests write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/fixtures.h"

namespace marrowby_lib::index::testing {

class LibraryFolder {
 public:
  const std::filesystem::path& home() const { return home_.home(); }
  std::filesystem::path root() const { return home_.library_root(); }
  std::filesystem::path session(const std::string& course, const std::string& id) const {
    return root() / course / id;
  }

  void file(const std::filesystem::path& p, const std::string& bytes) const {
    marrowby_lib::testing::write_file(p, bytes);
  }
  void json(const std::filesystem::path& p, const nlohmann::json& v) const { file(p, v.dump(2)); }
  void dir(const std::filesystem::path& p) const { std::filesystem::create_directories(p); }

  // A session folder with a session.json built from `meta`.
  std::filesystem::path add_session(const std::string& course, const std::string& id,
                                    nlohmann::json meta) const {
    auto folder = session(course, id);
    json(folder / "session.json", meta);
    return folder;
  }

 private:
  marrowby_lib::testing::TempHome home_;
};

// One "marker" event's line, with its line feed.
inline std::string marker_line(const std::string& note) {
  return nlohmann::json{{"t", "marker"}, {"marker", "Exam"}, {"note", note}, {"timestamp_ms", 5}}
             .dump() +
         "\n";
}

// Sets the file's access and modification times.
inline void set_mtime(const std::filesystem::path& file, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

}  // namespace marrowby_lib::index::testing
