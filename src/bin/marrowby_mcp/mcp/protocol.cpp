#include "mcp/protocol.h"

#include <cerrno>
#include <ios>
#include <istream>
#include <new>
#include <ostream>
#include <system_error>

#include "common/os_error.h"
#include "marrowby_json/json.h"
#include "marrowby_json/utf8.h"
#include "mcp/fs.h"
#include "mcp/highlights.h"
#include "mcp/reading_tools.h"
#include "mcp/search_tools.h"
#include "mcp/tool_table.h"

namespace marrowby_mcp {

namespace {

using Json = nlohmann::json;

using ToolFn = ToolOutcome (*)(const Json&);

const Json kNull;  // an absent "params" or "arguments"

ToolOutcome list_courses_tool(const Json&) { return list_courses_text(); }

struct ToolEntry {
  std::string_view name;
  ToolFn run;
};

constexpr ToolEntry kTools[] = {
    {"list_courses", list_courses_tool},
    {"list_sessions", list_sessions_text},
    {"get_session", get_session_text},
    {"list_session_documents", list_session_documents_text},
    {"get_slide_text", get_slide_text_text},
    {"get_highlights", get_highlights_text},
    {"search_transcripts", search_transcripts_text},
    {"search_sessions", search_sessions_text},
    {"get_export_markdown", get_export_markdown_text},
};

ToolOutcome run_tool(const std::string& name, const Json& arguments) {
  for (const auto& t : kTools) {
    if (t.name == name) return t.run(arguments);
  }
  return std::unexpected("unknown tool: " + name);
}

Json initialize_result() {
  return Json{{"capabilities", {{"tools", Json::object()}}},
              {"protocolVersion", kProtocolVersion},
              {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
}

Json success_reply(const Json& id, Json result) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  return reply;
}

Json error_reply(const Json& id, const std::string& message) {
  Json reply = Json::object();
  reply["error"] = Json{{"code", -32603}, {"message", message}};
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  return reply;
}

Json answer(const Json& id, const std::string& method, const Json& params) {
  if (method == "initialize") return success_reply(id, initialize_result());
  if (method == "ping") return success_reply(id, Json::object());
  if (method == "shutdown") return success_reply(id, nullptr);
  if (method == "tools/list") return success_reply(id, handle_list_tools());
  if (method == "tools/call") {
    auto result = handle_call_tool(params);
    if (!result) return error_reply(id, result.error());
    return success_reply(id, std::move(*result));
  }
  return error_reply(id, "unknown method: " + method);
}

}  // namespace

std::expected<Json, std::string> handle_call_tool(const Json& params) {
  auto name = string_member(params, "name");
  if (!name) return std::unexpected(std::string("missing name"));
  const Json* arguments = member(params, "arguments");
  ToolOutcome outcome = run_tool(*name, arguments ? *arguments : kNull);
  Json item = Json{{"text", outcome ? *outcome : outcome.error()}, {"type", "text"}};
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  if (!outcome) result["isError"] = true;
  return result;
}

LineOutcome handle_line(std::string_view line) {
  if (marrowby_json::utf8::trim(line).empty()) return {};
  auto message = marrowby_json::parse(line);
  if (!message) return {};
  // A request can be large: it is released without nlohmann's extra copy, also when answering it
  // runs out of memory.
  struct Release {
    Json& value;
    ~Release() { marrowby_json::dispose(value); }
  } release{*message};
  const Json* id = member(*message, "id");
  std::string method = string_member(*message, "method").value_or("");
  if (id == nullptr) return LineOutcome{.reply = std::nullopt, .exit = method == "exit"};
  const Json* params = member(*message, "params");
  return LineOutcome{
      .reply = marrowby_json::dump_compact(answer(*id, method, params ? *params : kNull)),
      .exit = false};
}

namespace {

std::string read_failure_text(int e) {
  return "Error: failed to read standard input" +
         (e != 0 ? ": " + marrowby_common::os_error_text(e) : std::string());
}

int loop(std::istream& in, std::ostream& out, std::ostream& err) {
  std::string line;
  for (;;) {
    try {
      errno = 0;
      if (!std::getline(in, line)) return 0;
    } catch (const std::ios_base::failure& failure) {
      int e = errno;
      if (failure.code().category() == std::system_category() && failure.code().value() != 0)
        e = failure.code().value();
      err << read_failure_text(e) << '\n';
      return 1;
    }
    // getline drops the line feed; a carriage return before it belongs to the line ending too.
    if (!in.eof() && !line.empty() && line.back() == '\r') line.pop_back();
    if (!marrowby_json::utf8::is_valid_utf8(line)) {
      err << "Error: " << fs::kInvalidUtf8Text << '\n';
      return 1;
    }
    LineOutcome outcome = handle_line(line);
    if (outcome.exit) return 0;
    if (!outcome.reply) continue;
    errno = 0;
    out << *outcome.reply << '\n';
    out.flush();
    if (!out) {
      int e = errno;
      err << "Error: failed to write to standard output"
          << (e != 0 ? ": " + marrowby_common::os_error_text(e) : std::string()) << '\n';
      return 1;
    }
  }
}

}  // namespace

int run(std::istream& in, std::ostream& out, std::ostream& err) {
  try {
    // A failing read then surfaces as the exception that caused it (a read error, or memory
    // running out while a long line is gathered) instead of a silent bad state.
    in.exceptions(std::ios::badbit);
  } catch (const std::ios_base::failure&) {
    err << read_failure_text(0) << '\n';
    return 1;
  }
  try {
    return loop(in, out, err);
  } catch (const std::bad_alloc&) {
    // Everything the request held is released by now.
    err << "Error: out of memory while reading or answering a request\n";
    return 1;
  }
}

}  // namespace marrowby_mcp
