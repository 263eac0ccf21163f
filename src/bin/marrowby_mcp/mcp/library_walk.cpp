#include "mcp/library_walk.h"

#include <vector>

#include "mcp/fs.h"
#include "mcp/library.h"

namespace marrowby_mcp {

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
    auto entries = fs::list_dir(*root, {course});
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
      if (!entry.is_dir) continue;
      if (!visit(SessionAt{*root, course, entry.name})) return {};
    }
  }
  return {};
}

}  // namespace marrowby_mcp
