/*
 * Visits the session folders of one course or of all of them, handing each to a callback while the
 * root and the course folder are held open. for_each_session() settles the list of courses and
 * runs for_each_session_in() on each, passing along the one root descriptor they share. The inner
 * result steers the loop: an error ends the walk with that error, false ends it as a success, and
 * true moves on to the next course.
 */
#include "mcp/library_walk.h"

#include <optional>
#include <vector>

#include "library_files/folders.h"
#include "mcp/call_context.h"
#include "mcp/fs.h"
#include "mcp/library.h"

namespace marrowby_mcp {

namespace {

// The session folders of the open course folder by the rule, in listing order.
std::expected<std::vector<std::string>, std::string> session_folders(int course, SessionRule rule) {
  marrowby_lib::library_files::FolderFilter keep;
  if (rule == SessionRule::Indexed) keep = {.visible_only = true, .utf8_only = true};
  auto names = marrowby_lib::library_files::list_subfolders(course, {}, keep);
  if (!names) return std::unexpected(names.error().message());
  return std::move(*names);
}

}  // namespace

std::expected<void, std::string> for_each_session(
    const std::optional<std::string>& course_arg,
    const std::function<bool(const SessionAt& session)>& visit, SessionRule rule) {
  auto root = library::root_dir();
  if (!root) return std::unexpected(root.error());
  // This comes before the course name is checked, so without a library even a malformed name gives
  // an empty success.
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

  // The root is opened once, when the first course folder is there to be listed.
  std::optional<marrowby_lib::common::UniqueFd> root_folder;
  for (const auto& course : courses) {
    auto more = for_each_session_in(*root, root_folder, course, visit, rule);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
  return {};
}

std::expected<bool, std::string> for_each_session_in(
    const std::filesystem::path& root, std::optional<marrowby_lib::common::UniqueFd>& root_folder,
    const std::string& course, const std::function<bool(const SessionAt& session)>& visit,
    SessionRule rule) {
  // Tested before anything is opened, so a course without a folder is passed over as true and the
  // remaining courses still get their turn.
  if (!fs::metadata_ok(root, {course})) return true;
  if (!root_folder) {
    auto opened = marrowby_lib::common::open_base_folder(root);
    if (!opened) return std::unexpected(opened.error().message());
    root_folder = std::move(*opened);
  }
  const std::string_view names[] = {course};
  auto course_folder = marrowby_lib::common::open_folder_below(root_folder->get(), names);
  if (!course_folder) return std::unexpected(course_folder.error().message());
  auto sessions = session_folders(course_folder->get(), rule);
  if (!sessions) return std::unexpected(sessions.error());
  for (const std::string& session : *sessions) {
    // The text is never shown: a cancelled request gets no reply.
    if (call_cancelled()) return std::unexpected(std::string("cancelled"));
    // `at` only borrows: its references and descriptors belong to this walk, and the course folder
    // closes when the function returns. A visitor that needs a name later must copy it.
    const SessionAt at{root, root_folder->get(), course_folder->get(), course, session};
    // files() can be dereferenced untested because it merely wraps the open root and the two
    // names, and so always holds a value.
    if (at.files()->record_refused()) continue;
    if (!visit(at)) return false;
  }
  return true;
}

}  // namespace marrowby_mcp
