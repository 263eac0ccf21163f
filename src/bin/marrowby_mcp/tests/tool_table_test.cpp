// The tool table: names in table order, byte-exact descriptions and the input schemas.
#include "mcp/tool_table.h"

#include <gtest/gtest.h>

#include "marrowby_json/json.h"

// What both search tools say of the query.
#define QUERY_HELP                                                                                \
  "The query matches whole words, case ignored (accents are not): words alone are alternatives, " \
  "any of which may match; \"in double quotes\" a phrase, its words in that order; a phrase "     \
  "whose last word ends in a star after the quotes, \"second law of thermo\"*, matches any "      \
  "word starting so in that place (a word's start is searched only after another word); +word "   \
  "must and -word must not be there; AND, OR and parentheses join parts. A query not in this "    \
  "syntax is searched as the words it holds."

namespace marrowby_mcp {
namespace {

using nlohmann::json;

// One expected row of the table. The schema is held as JSON text and parsed inside the test, so a
// row can be read as the exact object a tool should carry.
struct ToolCase {
  // Also the label that a failed check prints, so it should stay unique among the rows.
  const char* name;
  // Compared by content, byte for byte, so a changed space or punctuation mark in the tool's text
  // fails the test.
  const char* description;
  const char* schema;  // JSON text of "inputSchema"
};

// Row i is compared with tool i, so the order of the rows is part of what is tested: a new tool
// needs its row at the same place. Adjacent literals join into one string, and QUERY_HELP joins
// the same way because it is a macro and not a constant. The schemas use the delimiter j because
// one of them holds a parenthesis followed by a quote (after doc_0), which would end a plain raw
// string early.
const ToolCase kTable[] = {
    {"list_courses", "List every course folder present in the user's Marrowby data directory.",
     R"j({"properties":{},"type":"object"})j"},
    {"list_sessions", "List sessions, sorted newest-first. Optionally filter by course.",
     R"j({"properties":{"course":{"description":"Course name; if omitted, sessions from every course are returned.","type":"string"}},"type":"object"})j"},
    {"get_session",
     "Return the full event log (slide changes, markers, transcript segments, etc.) plus metadata "
     "for one "
     "session.",
     R"j({"properties":{"course":{"type":"string"},"session_id":{"type":"string"}},"required":["course","session_id"],"type":"object"})j"},
    {"list_session_documents",
     "List documents (PDFs / converted slide decks) attached to a session, including page counts "
     "when slide "
     "text is available.",
     R"j({"properties":{"course":{"type":"string"},"session_id":{"type":"string"}},"required":["course","session_id"],"type":"object"})j"},
    {"get_slide_text",
     "Return text content of slides. Pass `page` to get one slide, omit it to get all pages.",
     R"j({"properties":{"course":{"type":"string"},"doc_id":{"description":"Document id from list_session_documents (e.g. \"doc_0\")","type":"string"},"page":{"minimum":1,"type":"integer"},"session_id":{"type":"string"}},"required":["course","session_id","doc_id"],"type":"object"})j"},
    {"get_highlights",
     "Return the words the user HIGHLIGHTED plus their text notes \u2014 the bits they flagged as "
     "important "
     "\u2014 across sessions. Each entry has kind (\"highlight\" or \"text\"), the text, slide "
     "page, doc_id, "
     "color and timestamp. Optionally filter by course, session_id, or kind.",
     R"j({"properties":{"course":{"type":"string"},"kind":{"enum":["highlight","text"],"type":"string"},"session_id":{"type":"string"}},"type":"object"})j"},
    {"search_transcripts",
     "Word search across every transcript event in every session. Returns matches with course, "
     "session_id, timestamp and surrounding text. " QUERY_HELP
     " Use `search_sessions` for a wider search that also covers slide text.",
     R"j({"properties":{"course":{"type":"string"},"query":{"type":"string"},"top_k":{"default":20,"maximum":200,"minimum":1,"type":"integer"}},"required":["query"],"type":"object"})j"},
    {"search_sessions",
     "Search across EVERYTHING in every session: transcripts (what was said), slide text incl. OCR "
     "(what was "
     "on screen), the user's highlights + notes (what they flagged), and markers. Each hit is "
     "tagged with "
     "source = \"transcript\" | \"slide\" | \"highlight\" | \"note\" | \"marker\". " QUERY_HELP,
     R"j({"properties":{"course":{"type":"string"},"include":{"description":"Limit which sources to search; defaults to all.","items":{"enum":["transcript","slide","highlight","note","marker"],"type":"string"},"type":"array"},"query":{"type":"string"},"top_k":{"default":20,"maximum":200,"minimum":1,"type":"integer"}},"required":["query"],"type":"object"})j"},
    {"get_export_markdown",
     "Return the rendered Markdown export for a session. The session must have been exported once "
     "(Export "
     "\u25B8 Markdown in the Marrowby app) for this tool to find a file.",
     R"j({"properties":{"course":{"type":"string"},"session_id":{"type":"string"}},"required":["course","session_id"],"type":"object"})j"},
};

// Walks the built table and kTable side by side. The size checks are ASSERTs because the loop
// below indexes by them; the checks inside the loop are EXPECTs, so one run reports the mismatches
// of several tools.
TEST(ToolTable, NineToolsInTableOrderWithExactTextsAndSchemas) {
  json table = handle_list_tools();
  // The result has "tools" as its one member; a further top-level key fails here.
  ASSERT_EQ(table.size(), 1u);
  const json& tools = table.at("tools");
  // Must stop the test on a mismatch: with fewer tools than rows, tools[i] on a const array would
  // read past its end.
  ASSERT_EQ(tools.size(), std::size(kTable));
  for (size_t i = 0; i < std::size(kTable); ++i) {
    SCOPED_TRACE(kTable[i].name);
    const json& t = tools[i];
    // Together with the three lookups below, this means exactly name, description and inputSchema:
    // a missing key makes at() throw, an extra one changes the size.
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t.at("name"), kTable[i].name);
    EXPECT_EQ(t.at("description"), kTable[i].description);
    // Compared as values: integers stay integers ("default": 20 is not 20.0 or "20").
    json expected = json::parse(kTable[i].schema);
    EXPECT_EQ(t.at("inputSchema"), expected);
    // The JSON library's == converts between number types, so 20 and 20.0 are equal to it.
    // Comparing the written texts as well holds both sides to the same spelling.
    EXPECT_EQ(marrowby_json::dump_compact(t.at("inputSchema")),
              marrowby_json::dump_compact(expected));
  }
}

// The test above compares parsed values, which says nothing of how the table is written. This one
// looks for fragments in the serialized text, so key order, spacing and escaping matter.
TEST(ToolTable, WrittenWithSortedKeysAndRawUtf8) {
  std::string text = marrowby_json::dump_compact(handle_list_tools());
  // A tool object reads description, inputSchema, name; a property schema default..type.
  EXPECT_NE(text.find(R"({"description":"List every course)"), std::string::npos);
  // Runs from one key across the next to the closing brace, so it fixes that inputSchema stands
  // before name, that name comes last, and that empty properties are written as {} and not left
  // out.
  EXPECT_NE(text.find(R"("inputSchema":{"properties":{},"type":"object"},"name":"list_courses"})"),
            std::string::npos);
  // This is the top_k property of the two search tools, with its keys in alphabetical order and
  // its numbers unquoted.
  EXPECT_NE(text.find(R"({"default":20,"maximum":200,"minimum":1,"type":"integer"})"),
            std::string::npos);
  // The three bytes are the UTF-8 form of U+2014, which kTable spells as an escape. A writer that
  // emitted ASCII only would put a backslash escape there and the search would fail. The space
  // after \x94 also ends the hex escape.
  EXPECT_NE(text.find("notes \xE2\x80\x94 the bits"), std::string::npos);
  // The same for U+25B8, whose UTF-8 bytes are E2 96 B8.
  EXPECT_NE(text.find("(Export \xE2\x96\xB8 Markdown"), std::string::npos);
  // In a raw literal the backslashes are real characters, so this expects the quotes inside a
  // description to be escaped in the output.
  EXPECT_NE(text.find(R"(kind (\"highlight\" or \"text\"))"), std::string::npos);
  // A second call must give an equal table, so building it may not use up or alter anything the
  // next call needs.
  EXPECT_EQ(handle_list_tools(), handle_list_tools());
}

}  // namespace
}  // namespace marrowby_mcp
