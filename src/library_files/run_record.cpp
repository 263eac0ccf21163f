#include "library_files/run_record.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/run_token.h"
#include "library_files/names.h"
#include "marrowby_json/json.h"

namespace marrowby_lib::library_files {
namespace {

namespace files = marrowby_lib::common;

// A mark is a few hundred bytes; anything far larger is not one.
constexpr size_t kMarkCap = 64 * 1024;

}  // namespace

std::optional<nlohmann::json> read_mark(int folder, std::string_view name) {
  const std::string_view names[] = {name};
  auto file = files::open_file_below(folder, names);
  if (!file) return std::nullopt;
  auto bytes = files::read_all(file->get(), kMarkCap);
  if (!bytes) return std::nullopt;
  auto value = marrowby_json::parse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const auto by = value->find("written_by");
  if (by == value->end() || !by->is_string() || by->get_ref<const std::string&>() != kWrittenBy)
    return std::nullopt;
  const auto run = value->find("run");
  if (run != value->end() &&
      (!run->is_string() || !files::is_run_token(run->get_ref<const std::string&>())))
    return std::nullopt;
  return std::move(*value);
}

files::LibraryResult<void> write_mark(int folder, std::string_view name,
                                      const nlohmann::ordered_json& fields) {
  nlohmann::ordered_json value;
  value["written_by"] = kWrittenBy;
  for (const auto& [key, field] : fields.items()) value[key] = field;
  return files::write_file_atomic_at(folder, name, marrowby_json::dump_pretty(value));
}

bool RunRecord::knows(std::string_view token) const {
  return std::any_of(runs.begin(), runs.end(), [&](const Run& r) { return r.token == token; });
}

bool RunRecord::has_unswept() const {
  return std::any_of(runs.begin(), runs.end(), [](const Run& r) { return !r.swept; });
}

std::optional<RunRecord> read_run_record(int root) {
  const auto value = read_mark(root, kRunRecordFile);
  if (!value) return std::nullopt;
  const auto runs = value->find("runs");
  if (runs == value->end() || !runs->is_array()) return std::nullopt;
  RunRecord record;
  for (const auto& run : *runs) {
    if (!run.is_object()) return std::nullopt;
    const auto token = run.find("run");
    const auto swept = run.find("swept");
    if (token == run.end() || !token->is_string() || swept == run.end() || !swept->is_boolean() ||
        !files::is_run_token(token->get_ref<const std::string&>()))
      return std::nullopt;
    record.runs.push_back({token->get<std::string>(), swept->get<bool>()});
  }
  return record;
}

files::LibraryResult<void> write_run_record(int root, RunRecord record) {
  // The oldest swept runs go first, then the oldest of the others.
  while (record.runs.size() > kMaxRecordedRuns) {
    auto oldest = std::find_if(record.runs.begin(), record.runs.end(),
                               [](const RunRecord::Run& r) { return r.swept; });
    record.runs.erase(oldest != record.runs.end() ? oldest : record.runs.begin());
  }
  nlohmann::ordered_json fields;
  fields["runs"] = nlohmann::ordered_json::array();
  for (const auto& run : record.runs)
    fields["runs"].push_back(nlohmann::ordered_json{{"run", run.token}, {"swept", run.swept}});
  return write_mark(root, kRunRecordFile, fields);
}

}  // namespace marrowby_lib::library_files
