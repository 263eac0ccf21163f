#include "mcp/protocol.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <ios>
#include <istream>
#include <new>
#include <optional>
#include <ostream>
#include <system_error>

#include "common/os_error.h"
#include "marrowby_json/json.h"
#include "marrowby_json/utf8.h"
#include "mcp/call_context.h"
#include "mcp/fs.h"
#include "mcp/highlights.h"
#include "mcp/index_keeper.h"
#include "mcp/input_reader.h"
#include "mcp/reading_tools.h"
#include "mcp/search_tools.h"
#include "mcp/tool_table.h"

namespace marrowby_mcp {

namespace {

using Json = nlohmann::json;

using marrowby_json::Writer;

const Json kNull;  // an absent "params" or "arguments"

struct ToolEntry {
  std::string_view name;
  ToolStatus (*run)(const Json& arguments, TextWriter& out, const ServerTools& server);
};

// A tool that reads the library files only.
template <ToolWrite write>
ToolStatus files_only(const Json& arguments, TextWriter& out, const ServerTools&) {
  return write(arguments, out);
}

ToolStatus transcripts_search(const Json& arguments, TextWriter& out, const ServerTools& server) {
  return write_search_transcripts(arguments, out, server.index_search);
}

ToolStatus sessions_search(const Json& arguments, TextWriter& out, const ServerTools& server) {
  return write_search_sessions(arguments, out, server.index_search, server.markers);
}

constexpr ToolEntry kTools[] = {
    {"list_courses", files_only<write_list_courses>},
    {"list_sessions", files_only<write_list_sessions>},
    {"get_session", files_only<write_get_session>},
    {"list_session_documents", files_only<write_list_session_documents>},
    {"get_slide_text", files_only<write_get_slide_text>},
    {"get_highlights", files_only<write_get_highlights>},
    {"search_transcripts", transcripts_search},
    {"search_sessions", sessions_search},
    {"get_export_markdown", files_only<write_get_export_markdown>},
};

ToolStatus run_tool(const std::string& name, const Json& arguments, TextWriter& out,
                    const ServerTools& server) {
  for (const auto& t : kTools) {
    if (t.name == name) return t.run(arguments, out, server);
  }
  return std::unexpected("unknown tool: " + name);
}

// What a reply needs after a tool's text, with room to spare: the text's closing quote, the content
// item's "type", "isError", the brackets and the line feed.
constexpr size_t kReplyTrailerBytes = 64;

// What one request is answered with beyond its id and method.
struct Call {
  const ServerTools& server;
  const std::atomic<bool>* cancelled = nullptr;  // set once the request is cancelled
  size_t max_reply_bytes = kMaxReplyBytes;
};

// The tool result of a call, as the value the reply writer is at: the tool writes its text
// straight into the "text" string through a quoted writer; when it fails, what it wrote is cut
// off and its error text written instead. A text that would make the reply longer than the call
// allows is cut off too, and replaced by a text that says how to narrow the call: the tools whose
// text can grow that large write their own, naming what they found.
void write_tool_result(const std::string& name, const Json& params, Writer& reply,
                       const Call& call) {
  const Json* arguments = member(params, "arguments");
  // A search answered while the index on disk could not be kept up to date says so, and why, in
  // a text of its own after the hits (room is kept for it).
  const std::optional<std::string> note =
      call.server.keeper && (name == "search_transcripts" || name == "search_sessions")
          ? call.server.keeper->behind_note()
          : std::nullopt;
  reply.begin_object();
  reply.key("content");
  reply.begin_array();
  reply.begin_object();
  reply.key("text");
  reply.begin_string();
  std::string& buffer = reply.buffer();
  const size_t text_start = buffer.size();
  const size_t used =
      text_start + kReplyTrailerBytes + (note ? 2 * note->size() + kReplyTrailerBytes : 0);
  const size_t text_room = call.max_reply_bytes > used ? call.max_reply_bytes - used : 0;
  TextWriter text(buffer, TextWriter::Layout::Pretty, /*quoted=*/true);
  ToolStatus status;
  {
    const IndexKeeper::Answering answering(call.server.keeper);
    CallScope scope(call.cancelled, text, text_room, call.max_reply_bytes);
    status = run_tool(name, arguments ? *arguments : kNull, text, call.server);
    if (status && text_over_limit(text)) {
      status =
          std::unexpected(fmt::format("The result of {} is more than one reply can carry ({}).",
                                      name, size_text(call.max_reply_bytes)));
    }
  }
  if (!status) {
    buffer.resize(text_start);
    marrowby_json::append_escaped(buffer, status.error());
  }
  reply.end_string();
  reply.key("type");
  reply.string("text");
  reply.end_object();
  if (status && note) {
    reply.begin_object();
    reply.key("text");
    reply.string(*note);
    reply.key("type");
    reply.string("text");
    reply.end_object();
  }
  reply.end_array();
  if (!status) {
    reply.key("isError");
    reply.boolean(true);
  }
  reply.end_object();
}

void write_initialize_result(Writer& w) {
  w.begin_object();
  w.key("capabilities");
  w.begin_object();
  w.key("tools");
  w.begin_object();
  w.end_object();
  w.end_object();
  w.key("protocolVersion");
  w.string(kProtocolVersion);
  w.key("serverInfo");
  w.begin_object();
  w.key("name");
  w.string(kServerName);
  w.key("version");
  w.string(kServerVersion);
  w.end_object();
  w.end_object();
}

template <class Result>
void write_success(Writer& w, const Json& id, Result&& write_result) {
  w.begin_object();
  w.key("id");
  w.value(id);
  w.key("jsonrpc");
  w.string("2.0");
  w.key("result");
  write_result(w);
  w.end_object();
}

void write_error(Writer& w, const Json& id, std::string_view message) {
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.key("code");
  w.number(-32603);
  w.key("message");
  w.string(message);
  w.end_object();
  w.key("id");
  w.value(id);
  w.key("jsonrpc");
  w.string("2.0");
  w.end_object();
}

void answer(Writer& w, const Json& id, const std::string& method, const Json& params,
            const Call& call) {
  if (method == "initialize") return write_success(w, id, write_initialize_result);
  if (method == "ping") {
    return write_success(w, id, [](Writer& r) {
      r.begin_object();
      r.end_object();
    });
  }
  if (method == "shutdown") return write_success(w, id, [](Writer& r) { r.null(); });
  if (method == "tools/list") {
    return write_success(w, id, [](Writer& r) { r.value(handle_list_tools()); });
  }
  if (method == "tools/call") {
    auto name = string_member(params, "name");
    if (!name) return write_error(w, id, "missing name");
    return write_success(w, id, [&](Writer& r) { write_tool_result(*name, params, r, call); });
  }
  write_error(w, id, "unknown method: " + method);
}

}  // namespace

std::expected<Json, std::string> handle_call_tool(const Json& params, const ServerTools& server) {
  auto name = string_member(params, "name");
  if (!name) return std::unexpected(std::string("missing name"));
  std::string text;
  Writer result(text);
  write_tool_result(*name, params, result, Call{.server = server});
  auto value = marrowby_json::parse(text);
  if (!value) return std::unexpected(value.error().to_string());  // not reached: the text is ours
  return std::move(*value);
}

namespace {

// Answers the message, or writes nothing when it is a notification.
LineOutcome answer_message(const Json& message, std::string& reply, const Call& call) {
  reply.clear();
  const Json* id = member(message, "id");
  std::string method = string_member_or(message, "method", "");
  if (id == nullptr) return LineOutcome{.reply = false, .exit = method == "exit"};
  const Json* params = member(message, "params");
  Writer writer(reply);
  answer(writer, *id, method, params ? *params : kNull, call);
  return LineOutcome{.reply = true, .exit = false};
}

// A request can be large: it is released without nlohmann's extra copy, also when answering it
// runs out of memory.
struct Release {
  Json& value;
  ~Release() { marrowby_json::dispose(value); }
};

}  // namespace

LineOutcome handle_line(std::string_view line, std::string& reply, const ServerTools& server,
                        size_t max_reply_bytes) {
  reply.clear();
  if (marrowby_json::utf8::trim(line).empty()) return {};
  auto message = marrowby_json::parse(line);
  if (!message) return {};
  Release release{*message};
  return answer_message(*message, reply,
                        Call{.server = server, .max_reply_bytes = max_reply_bytes});
}

namespace {

// The reply buffer is used again from one message to the next up to this size.
constexpr size_t kKeptReplyCapacity = size_t{4} << 20;

int loop(InputReader& reader, std::ostream& out, std::ostream& err, const ServerTools& server) {
  std::string reply;
  for (;;) {
    Incoming item = reader.next();
    if (item.kind == Incoming::Kind::End) return 0;
    if (item.kind == Incoming::Kind::Failure) {
      err << item.failure << '\n';
      return 1;
    }
    Release release{item.message};
    // A request cancelled before its turn is not answered at all, and one cancelled while it ran
    // is not answered either: the assistant has given up on it.
    if (item.cancelled && item.cancelled->load()) {
      reader.finished(item);
      continue;
    }
    LineOutcome outcome = answer_message(item.message, reply,
                                         Call{.server = server, .cancelled = item.cancelled.get()});
    const bool dropped = item.cancelled && item.cancelled->load();
    reader.finished(item);
    if (outcome.exit) return 0;
    if (!outcome.reply || dropped) continue;
    reply += '\n';
    errno = 0;
    out.write(reply.data(), static_cast<std::streamsize>(reply.size()));
    out.flush();
    // One large reply does not keep its memory for the rest of the process.
    if (reply.capacity() > kKeptReplyCapacity) std::string().swap(reply);
    if (!out) {
      int e = errno;
      err << "Error: failed to write to standard output"
          << (e != 0 ? ": " + marrowby_lib::common::os_error_text(e) : std::string()) << '\n';
      return 1;
    }
  }
}

}  // namespace

int run(std::istream& in, std::ostream& out, std::ostream& err, const ServerTools& server,
        bool leave_reader_running) {
  try {
    // A failing read then surfaces as the exception that caused it (a read error, or memory
    // running out while a long line is gathered) instead of a silent bad state.
    in.exceptions(std::ios::badbit);
  } catch (const std::ios_base::failure&) {
    err << "Error: failed to read standard input\n";
    return 1;
  }
  try {
    InputReader reader(in, leave_reader_running);
    return loop(reader, out, err, server);
  } catch (const std::bad_alloc&) {
    // Everything the request held is released by now.
    err << "Error: out of memory while reading or answering a request\n";
    return 1;
  }
}

}  // namespace marrowby_mcp
