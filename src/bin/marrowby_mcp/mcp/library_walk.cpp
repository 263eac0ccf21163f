#include "mcp/library_walk.h"

#include <vector>

#include "library_files/folders.h"
#include "mcp/fs.h"
#include "mcp/library.h"

namespace marrowby_mcp {

namespace {

// Every real folder of the course, in listing order, dot names included.
std::expected<std::vector<std::string>, std::string> session_folders(
    const std::filesystem::path& root, const std::string& course) {
  auto base = marrowby_lib::common::open_base_folder(root);
  if (!base) return std::unexpected(base.error().message());
  const std::string_view folder[] = {course};
  auto names = marrowby_lib::library_files::list_subfolders(base->get(), folder);
  if (!names) return std::unexpected(names.error().message());
  return std::move(*names);
}

}  // namespace

std::expected<void, std::string> for_each_session(
    const std::optional<std::string>& course_arg,
    const std::function<bool(const SessionAt& session)>& visit) {
  auto root = library::root_dir();
  if (!root) return std::unexpected(root.error());
  if (!fs::metadata_ok(*root, {})) return {};

  std::vector<std::string> courses;
  if (course_arg) {
    auto c = library::validate_component("course", *course_arg);
    if (!c) return std::unexpected(c.error());
    courses.push_back(std::move(*c));
  } else {
    auto all = library::all_course_dirs(*root);
    if (!all) return std::unexpected(all.error());
    courses = std::move(*all);
  }

  for (const auto& course : courses) {
    if (!fs::metadata_ok(*root, {course})) continue;
    auto sessions = session_folders(*root, course);
    if (!sessions) return std::unexpected(sessions.error());
    for (const std::string& session : *sessions) {
      if (!visit(SessionAt{*root, course, session})) return {};
    }
  }
  return {};
}

}  // namespace marrowby_mcp
