#pragma once
// Helpers for the server tests: a library builder inside a temporary HOME and shortcuts for running
// the message loop over string streams.
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "mcp/protocol.h"
#include "testing/fixtures.h"

namespace marrowby_mcp::testing {

// The error text of an outcome, or a marker text when it succeeded (never reads an absent error).
template <typename T>
std::string err(const std::expected<T, std::string>& r) {
  return r.has_value() ? std::string("<succeeded>") : r.error();
}

struct LoopResult {
  int status;
  std::string out;
  std::string err;
};

inline LoopResult run_loop(const std::string& input,
                           const IndexSearch& index_search = lecture_index_search) {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  int status = run(in, out, err, index_search);
  return {status, out.str(), err.str()};
}

// A temporary HOME with helpers to lay out a library below "Marrowby".
class Library {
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

}  // namespace marrowby_mcp::testing
