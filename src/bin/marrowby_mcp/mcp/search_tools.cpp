#include "mcp/search_tools.h"

namespace marrowby_mcp {

ToolOutcome search_transcripts_text(const Json&) {
  return std::unexpected(std::string(kSearchUnavailableText));
}

ToolOutcome search_sessions_text(const Json&) {
  return std::unexpected(std::string(kSearchUnavailableText));
}

}  // namespace marrowby_mcp
