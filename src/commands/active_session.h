#pragma once
// The commands on the active session's files that the modules below leave to the command layer:
// they take the active session folder from the shared state and hand it to the owning operation.
// Each fails with "no active session" when none is open.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.h"

namespace marrowby_lib::commands {

// "append_event": appends the page's value unchanged to the active session's log. While a take
// records, the log is the one of the take's folder where it is now (moved within the library: the
// active session follows it). With `at_take_position`, an object appended while a take of that
// session runs is logged at the take's position as the command runs (its "timestamp_ms"
// replaced), which is returned; otherwise nothing is returned and the value goes in unchanged.
std::expected<std::optional<uint64_t>, std::string> append_event(state::AppState& state,
                                                                 nlohmann::json event,
                                                                 bool at_take_position = false);

// "read_events": every parsed line of the active session's log, in file order (followed as
// append_event's).
std::expected<std::vector<nlohmann::json>, std::string> read_events(state::AppState& state);

// "persist_slide_ocr": merges the trimmed text of one page into the slide-text file of the active
// session's document `doc_id`.
std::expected<void, std::string> persist_slide_ocr(state::AppState& state, std::string_view doc_id,
                                                   uint32_t page, std::string_view text);

// The same for a session named by its course and folder (the page reading every deck of the
// library), which need not be the active one. Errors: the names' own ("course contains invalid
// character '/'"), then those of the active session's form.
std::expected<void, std::string> persist_slide_ocr_in(state::AppState& state,
                                                      std::string_view course,
                                                      std::string_view session_id,
                                                      std::string_view doc_id, uint32_t page,
                                                      std::string_view text);

}  // namespace marrowby_lib::commands
