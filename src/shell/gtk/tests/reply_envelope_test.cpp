// The text a command's answer travels in to the page: the compact writer's form, so numbers read
// back as the same values and records keep their declared key order.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/gtk/page_text.h"

namespace {

using marrowby_lib::shell::Reply;
using marrowby_lib::shell::gtk::reply_envelope_text;
using nlohmann::ordered_json;

TEST(ReplyEnvelope, ValuesAndErrorsInTheCompactWritersForm) {
  ordered_json record = ordered_json::object();
  record["source"] = "slide";
  record["course"] = "Physics";
  record["score"] = static_cast<double>(1.1f);  // all of the float's binary digits
  record["page"] = 3;
  // 2.7498224 is where a printer that is not shortest gives 2.7498223999999998.
  ordered_json floats = ordered_json::array({2.7498224, 0.1, 1e-7, 1e21, -0.0, 100.0});
  floats.push_back(std::numeric_limits<double>::infinity());

  const std::pair<Reply, std::string> cases[] = {
      {ordered_json(nullptr), R"({"ok":true,"value":null})"},
      {record,
       R"({"ok":true,"value":{"source":"slide","course":"Physics","score":1.100000023841858,"page":3}})"},
      {floats, R"({"ok":true,"value":[2.7498224,0.1,1e-07,1e+21,-0.0,100.0,null]})"},
      {std::unexpected(std::string("index not built \u2014 \"quoted\"")),
       R"({"ok":false,"error":"index not built — \"quoted\""})"},
      {std::unexpected(std::string("bad \xff byte")),
       "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const auto& [reply, text] : cases) {
    EXPECT_EQ(reply_envelope_text(reply), text);
    EXPECT_NO_THROW((void)ordered_json::parse(text)) << text;
  }
}

}  // namespace
