/*
 * Builds the JSON list of tools, with descriptions and input schemas, that a client reads to learn
 * what it may call. Small helpers make the repeated pieces, `schema` and `tool` put them together,
 * and `build_table` adds the tools one by one to a single array. The table only describes the
 * tools: the limits and source names in it are applied elsewhere, for the searches by `read_args`
 * in search_tools.cpp, and have to be kept equal by hand.
 */
#include "mcp/tool_table.h"

#include <string>

namespace marrowby_mcp {

namespace {

using Json = nlohmann::json;

// The doubled braces matter: nlohmann reads a list of pairs that each start with a string as an
// object, here {"type": "string"} for "string".
Json type_only(const char* type) { return Json{{"type", type}}; }

Json described(const char* type, const char* description) {
  return Json{{"description", description}, {"type", type}};
}

// Makes an object schema from its properties and the names that must be present. Nothing checks
// that a required name is also a property, so a misspelt one would go out to clients.
Json schema(Json properties, std::initializer_list<const char*> required) {
  Json s = Json::object();
  // Null properties become an empty object, so "properties" is an object even for a tool without
  // arguments.
  s["properties"] = properties.is_null() ? Json::object() : std::move(properties);
  // With no required names the key is left out altogether, rather than written as an empty array.
  if (required.size() > 0) {
    Json r = Json::array();
    for (const char* name : required) r.push_back(name);
    s["required"] = std::move(r);
  }
  s["type"] = "object";
  return s;
}

Json tool(const char* name, const std::string& description, Json input_schema) {
  return Json{
      {"description", description}, {"inputSchema", std::move(input_schema)}, {"name", name}};
}

// Returns a new object at each call, so a tool can add its own properties to it without changing
// the schema of another. Whether the two are required is decided by the list passed to `schema`.
Json course_and_session() {
  return Json{{"course", type_only("string")}, {"session_id", type_only("string")}};
}

// The same default and upper bound as `kDefaultTopK` and `kMaxTopK` in search_tools.cpp. The
// search does not refuse a number outside the range but moves it to the nearest bound.
Json top_k() {
  return Json{{"default", 20}, {"maximum", 200}, {"minimum", 1}, {"type", "integer"}};
}

// What a search query matches, as both search tools read it.
const std::string kQueryHelp =
    "The query matches whole words, case ignored (accents are not): words alone are alternatives, "
    "any of which may match; \"in double quotes\" a phrase, its words in that order; a phrase "
    "whose last word ends in a star after the quotes, \"second law of thermo\"*, matches any "
    "word starting so in that place (a word's start is searched only after another word); +word "
    "must and -word must not be there; AND, OR and parentheses join parts. A query not in this "
    "syntax is searched as the words it holds.";

// The array keeps the order in which the tools are added, so that is the order a client sees.
Json build_table() {
  Json tools = Json::array();

  tools.push_back(tool("list_courses",
                       "List every course folder present in the user's Marrowby data directory.",
                       schema(Json::object(), {})));

  tools.push_back(tool(
      "list_sessions", "List sessions, sorted newest-first. Optionally filter by course.",
      schema(Json{{"course",
                   described("string",
                             "Course name; if omitted, sessions from every course are returned.")}},
             {})));

  tools.push_back(
      tool("get_session",
           "Return the full event log (slide changes, markers, transcript segments, etc.) plus "
           "metadata for one session.",
           schema(course_and_session(), {"course", "session_id"})));

  tools.push_back(
      tool("list_session_documents",
           "List documents (PDFs / converted slide decks) attached to a session, including page "
           "counts when slide text is available.",
           schema(course_and_session(), {"course", "session_id"})));

  {
    Json props = course_and_session();
    props["doc_id"] =
        described("string", "Document id from list_session_documents (e.g. \"doc_0\")");
    // Left out of the required names below, since a call without a page asks for all of them.
    props["page"] = Json{{"minimum", 1}, {"type", "integer"}};
    tools.push_back(
        tool("get_slide_text",
             "Return text content of slides. Pass `page` to get one slide, omit it to get all "
             "pages.",
             schema(std::move(props), {"course", "session_id", "doc_id"})));
  }

  {
    Json props = course_and_session();
    // These are the annotation kinds as stored. `search_sessions` reports the kind "text" as
    // source "note", so the two tools name the same thing differently.
    props["kind"] = Json{{"enum", Json::array({"highlight", "text"})}, {"type", "string"}};
    tools.push_back(tool("get_highlights",
                         "Return the words the user HIGHLIGHTED plus their text notes — the bits "
                         "they flagged as important — across sessions. Each entry has kind "
                         "(\"highlight\" or \"text\"), the text, slide page, doc_id, color and "
                         "timestamp. Optionally filter by course, session_id, or kind.",
                         schema(std::move(props), {})));
  }

  tools.push_back(tool(
      "search_transcripts",
      "Word search across every transcript event in every session. Returns matches with "
      "course, session_id, timestamp and surrounding text. " +
          kQueryHelp + " Use `search_sessions` for a wider search that also covers slide text.",
      schema(
          Json{{"course", type_only("string")}, {"query", type_only("string")}, {"top_k", top_k()}},
          {"query"})));

  {
    // Has to list the same names as `kAllSources` in search_tools.cpp. A name outside the list
    // causes no error there; it simply selects no source.
    Json items = Json{{"enum", Json::array({"transcript", "slide", "highlight", "note", "marker"})},
                      {"type", "string"}};
    // The default told here comes from `read_args`, which takes all sources when "include" is
    // absent. An empty array is not the same: it selects none.
    Json include = Json{{"description", "Limit which sources to search; defaults to all."},
                        {"items", std::move(items)},
                        {"type", "array"}};
    tools.push_back(tool("search_sessions",
                         "Search across EVERYTHING in every session: transcripts (what was said), "
                         "slide text incl. OCR (what was on screen), the user's highlights + notes "
                         "(what they flagged), and markers. Each hit is tagged with source = "
                         "\"transcript\" | \"slide\" | \"highlight\" | \"note\" | "
                         "\"marker\". " +
                             kQueryHelp,
                         schema(Json{{"course", type_only("string")},
                                     {"include", std::move(include)},
                                     {"query", type_only("string")},
                                     {"top_k", top_k()}},
                                {"query"})));
  }

  tools.push_back(
      tool("get_export_markdown",
           "Return the rendered Markdown export for a session. The session must have been "
           "exported once (Export ▸ Markdown in the Marrowby app) for this tool to find a file.",
           schema(course_and_session(), {"course", "session_id"})));

  return Json{{"tools", std::move(tools)}};
}

}  // namespace

// The table is built anew for each request, so the caller owns the result and may change it.
nlohmann::json handle_list_tools() { return build_table(); }

}  // namespace marrowby_mcp
