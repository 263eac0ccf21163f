/*
 * Runs one file-system command for the page and answers with JSON or an error text. run turns away
 * unsupported names, then reads the path, refuses a NUL and checks the scope before it reaches a
 * command's branch. Reading, listing and mkdir work on the resolved path, while write_file gets
 * the path as given, normalized only lexically, and descends from the library root. A success with
 * nothing to tell is JSON null.
 */
#include "shell/plugins/fs_plugin.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/file_read.h"
#include "common/open_below.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/write_all.h"
#include "marrowby_json/utf8.h"
#include "paths/paths.h"
#include "shell/base64.h"
#include "shell/plugins/plugin_args.h"

namespace marrowby_lib::shell::fs_plugin {
namespace {

namespace fs = std::filesystem;
using Reply = std::expected<nlohmann::json, std::string>;

using marrowby_lib::common::LibraryFileError;
using plugins::invalid_args;
using plugins::missing_field;

// A missing `options`, a missing key or a value that is not a boolean counts as false, so a
// mistyped option is no error.
bool option(const nlohmann::json& args, const char* key) {
  if (!args.contains("options") || !args["options"].is_object()) return false;
  const auto& o = args["options"];
  return o.contains(key) && o[key].is_boolean() && o[key].get<bool>();
}

std::expected<std::string, std::string> read_bytes(const fs::path& p) {
  auto bytes = marrowby_lib::common::read_whole_file(p);
  if (!bytes)
    return std::unexpected(fmt::format("failed to open file at path: {} with error: {}", p.string(),
                                       bytes.error().message));
  return std::move(*bytes);
}

// Writes `data` to the file `target` of the library, reached from the library root without
// following any link (a link at any level, the file's own name included, is refused, so nothing
// outside the library is ever written); `shown` names it in messages.
Reply write_file(const fs::path& target, const std::string& shown, std::string_view data,
                 bool append) {
  // Shared wording for failures before any byte is written; later ones say "failed to write"
  // instead.
  const auto cannot_open = [&](const std::string& why) {
    return std::unexpected(
        fmt::format("failed to open file at path: {} with error: {}", shown, why));
  };
  // The folder is held as a descriptor and the file reached by name from it, so renaming a folder
  // on the way meanwhile cannot redirect the write.
  auto folder = marrowby_lib::paths::open_library_folder(target.parent_path());
  if (!folder) return cannot_open(folder.error().message());
  const std::string name = target.filename().string();
  // The name is used relative to the folder descriptor and so must be a single component. A target
  // ending in a slash has an empty filename.
  if (!marrowby_lib::common::is_single_name(name)) return cannot_open("not a file name");
  if (!append) {
    // Replaced whole (the page rewrites session.json this way): a write that fails part-way
    // leaves the old file as it was, and the file keeps its permission bits.
    if (auto written = marrowby_lib::common::write_file_atomic_at(folder->get(), name, data);
        !written)
      return std::unexpected(fmt::format("failed to write file at path: {} with error: {}", shown,
                                         written.error().message()));
    return nullptr;
  }
  // O_NOFOLLOW makes a link as the last name fail with ELOOP, which gets its own message below.
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_APPEND puts each write at the file's
  // current end. The mode 0666 matters only for a new file and is cut by the umask.
  const marrowby_lib::common::UniqueFd file(
      ::openat(folder->get(), name.c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!file)
    return cannot_open(errno == ELOOP
                           ? LibraryFileError{.kind = LibraryFileError::Kind::Link}.message()
                           : marrowby_lib::common::last_os_error_text());
  // The type is read from the open descriptor, not from the name, so it describes the very object
  // that would be written.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return cannot_open(LibraryFileError{.kind = LibraryFileError::Kind::NotRegular}.message());
  if (auto written = marrowby_lib::common::write_all(file.get(), data); !written)
    return std::unexpected(fmt::format("failed to write file at path: {} with error: {}", shown,
                                       marrowby_lib::common::os_error_text(written.error())));
  return nullptr;
}

}  // namespace

Reply run(const std::string& command, const nlohmann::json& args, const acl::Scope& scope,
          const std::string& home) {
  static const char* unsupported[] = {"open", "write", "read_text_file_lines",
                                      "read_text_file_lines_next"};
  // These are answered before `path` is read, so the reply is the same whatever the arguments are.
  for (const char* u : unsupported)
    if (command == u)
      return std::unexpected(fmt::format("plugin:fs|{} is not supported by this shell", command));

  MB_PLUGIN_ARG(path, "fs", command, plugins::str_arg(args, "path"));
  // System calls end a name at the first NUL, so a path holding one could be checked as one name
  // and opened as another.
  if (std::string nul = marrowby_lib::common::nul_in_path(path); !nul.empty())
    return std::unexpected(std::move(nul));
  if (!acl::path_allowed(scope, path, home))
    return std::unexpected(fmt::format("forbidden path: {}", path));
  std::error_code ec;
  // The weak form accepts a path whose last parts do not exist yet, which exists, mkdir and
  // writing a new file need.
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return std::unexpected(ec.message());

  // A status that cannot be read also answers false.
  if (command == "exists") return fs::exists(real, ec);
  if (command == "mkdir") {
    if (option(args, "recursive")) {
      fs::create_directories(real, ec);
    } else {
      // Without "recursive" the parent must exist. In both forms a folder that is already there is
      // a success.
      fs::create_directory(real, ec);
    }
    if (ec)
      return std::unexpected(
          fmt::format("failed to create directory at path: {} with error: {}", path, ec.message()));
    return nullptr;
  }
  if (command == "read_dir") {
    nlohmann::json out = nlohmann::json::array();
    std::vector<fs::directory_entry> entries;
    for (const auto& e : fs::directory_iterator(real, ec)) entries.push_back(e);
    if (ec)
      return std::unexpected(
          fmt::format("failed to read directory at path: {} with error: {}", path, ec.message()));
    // The system lists entries in no set order; sorting by name makes the answer repeatable.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename() < b.path().filename();
    });
    for (const auto& e : entries) {
      // Errors for a single entry are dropped: one that vanished since the listing still appears,
      // with its flags false. The first two flags follow links, so a link to a folder has both
      // isDirectory and isSymlink true.
      std::error_code e1;
      out.push_back({{"name", e.path().filename().string()},
                     {"isDirectory", e.is_directory(e1)},
                     {"isFile", e.is_regular_file(e1)},
                     {"isSymlink", e.is_symlink(e1)}});
    }
    return out;
  }
  if (command == "read_file" || command == "read_text_file") {
    auto bytes = read_bytes(real);
    if (!bytes) return std::unexpected(bytes.error());
    if (command == "read_file")
      return nlohmann::json{{"base64", marrowby_lib::shell::base64_encode(*bytes)}};
    // The text goes out as a JSON string, which must be UTF-8; other bytes have to be fetched with
    // read_file as Base64.
    if (!marrowby_json::utf8::is_valid_utf8(*bytes))
      return std::unexpected(fmt::format("file is not valid UTF-8: {}", path));
    return *bytes;
  }
  if (command == "write_file") {
    std::string data;
    // The bytes come either as Base64 text or as an array of integers.
    if (args.contains("data") && args["data"].is_string()) {
      auto decoded = marrowby_lib::shell::base64_decode(args["data"].get<std::string>());
      if (!decoded) return std::unexpected(invalid_args("fs", command, "`data` is not Base64"));
      data = *decoded;
    } else if (args.contains("data") && args["data"].is_array()) {
      for (const auto& b : args["data"]) {
        if (!b.is_number_integer())
          return std::unexpected(invalid_args("fs", command, missing_field("data")));
        // Only the low eight bits are kept: 255 stays 255, 256 becomes 0 and -1 becomes 255.
        data += static_cast<char>(b.get<int64_t>() & 0xff);
      }
    } else {
      return std::unexpected(invalid_args("fs", command, missing_field("data")));
    }
    const bool append = option(args, "append");
    // Only an explicit `create` of false refuses a missing file; when the option is absent the
    // file is created.
    if (!fs::exists(real, ec) && args.contains("options") && args["options"].is_object() &&
        args["options"].contains("create") && args["options"]["create"] == false)
      return std::unexpected(fmt::format(
          "failed to open file at path: {} with error: No such file or directory", path));
    // The resolved path would have its links already followed; passing the given one lets
    // write_file meet them and refuse.
    return write_file(fs::path(path).lexically_normal(), path, data, append);
  }
  return std::unexpected(fmt::format("plugin:fs|{} is not supported by this shell", command));
}

}  // namespace marrowby_lib::shell::fs_plugin
