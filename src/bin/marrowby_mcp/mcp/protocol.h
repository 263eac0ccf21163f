#pragma once
// The server's JSON-RPC 2.0 message loop: one message per line in, one compact reply per line out,
// one request at a time. Kept between messages: the markers of the event logs and the listings of
// the library's folders, each standing until its file or folder changes (watched_markers.h,
// marker_cache.h), and the memory a log was last read into; nothing that changes an answer. Requests (messages with an "id", null
// included) are answered, unless cancelled; notifications are not, except that the notification
// "exit" ends the loop.
// The search tools ask the index search they are handed (none: they scan the library files) and
// search markers through the marker lists handed (none: lists made for each call); the server's
// main hands its own (index_answer.h, marker_walk.h), and its index keeper, which hears of each
// call and whose note on an index it could not keep up to date the search replies carry.
#include <expected>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/version.h"
#include "mcp/call_context.h"
#include "mcp/index_answer.h"
#include "mcp/marker_walk.h"

namespace marrowby_mcp {

inline constexpr const char* kProtocolVersion = "2024-11-05";
inline constexpr const char* kServerName = "marrowby-mcp";
inline constexpr const char* kServerVersion = MARROWBY_VERSION;  // the project version

class IndexKeeper;

// What the loop hands the tools besides their arguments; all of it outlives the loop.
struct ServerTools {
  ServerTools(IndexSearch search = {}, ServerMarkers* marker_lists = nullptr,
              const IndexKeeper* index_keeper = nullptr)
      : index_search(std::move(search)), markers(marker_lists), keeper(index_keeper) {}

  IndexSearch index_search;
  ServerMarkers* markers = nullptr;
  const IndexKeeper* keeper = nullptr;
};

// The "tools/call" result object for the request's "params", or "missing name" when "params" has no
// string "name". The server itself writes the result straight into its reply (handle_line).
std::expected<nlohmann::json, std::string> handle_call_tool(const nlohmann::json& params,
                                                            const ServerTools& server = {});

// What one input line asks of the loop.
struct LineOutcome {
  bool reply = false;  // `reply` holds the compact reply, without its line feed
  bool exit = false;   // the "exit" notification
};

// Handles one line (without its line ending), writing the reply once into `reply` (emptied first):
// a tool's text goes straight into the reply's "text" string, escaped as it is written. Blank
// lines and lines that are not one JSON value give neither a reply nor an exit.
// A reply longer than `max_reply_bytes` (with its line feed) is never written: a tool result that
// would be is answered with a text that says how to narrow the call.
LineOutcome handle_line(std::string_view line, std::string& reply, const ServerTools& server = {},
                        size_t max_reply_bytes = kMaxReplyBytes);

// Reads lines until the end of input or "exit" (0), or an input or output failure (1, after writing
// "Error: <description>" to `err`); memory running out while a request is read or answered counts
// as such a failure. Requests are answered one at a time in the order they came, each reply
// flushed before the next request is taken; the input is read meanwhile on a thread of its own
// (input_reader.h), so that a "notifications/cancelled" for the request being answered stops it
// between two sessions of the library, and a cancelled request gets no reply. Sets `in` to throw on
// badbit, so that a read failure arrives with its cause. With `leave_reader_running` (the program's
// standard input, which lives as long as the process), a reader still waiting for input when the
// loop ends is left to itself; otherwise `run` waits for it to stop at its next line.
int run(std::istream& in, std::ostream& out, std::ostream& err, const ServerTools& server = {},
        bool leave_reader_running = false);

}  // namespace marrowby_mcp
