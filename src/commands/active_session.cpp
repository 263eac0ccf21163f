/*
 * Each command here settles on a session folder and hands it to the module that owns the file, the
 * event log or the slide text. The log commands first let a running take update the active
 * session, so they work in the folder where the take now is. The slide-text commands begin an
 * activity on their folder before merging and give up if it is refused. Failures travel back as
 * text in the result.
 */
#include "commands/active_session.h"

#include "audio/recorder/recorder.h"
#include "events/event_log.h"
#include "paths/paths.h"
#include "slide_text/slide_text.h"

namespace marrowby_lib::commands {

namespace {

// Converts to the result type of each command below, whatever its value type.
std::unexpected<std::string> no_active_session() {
  return std::unexpected(std::string("no active session"));
}

// The active session folder, where a running take has followed it (a course folder renamed
// outside the program while the take records: recorder.h).
std::optional<std::filesystem::path> active_folder(state::AppState& state) {
  (void)audio::recorder::follow_take(state);
  // Read only after follow_take, so that a folder it has just moved to is the one returned.
  return state.session->active();
}

}  // namespace

std::expected<std::optional<uint64_t>, std::string> append_event(state::AppState& state,
                                                                 nlohmann::json event,
                                                                 bool at_take_position) {
  const auto dir = active_folder(state);
  if (!dir) return no_active_session();
  if (at_take_position) {
    auto stamped = audio::recorder::log_at_take_position(state, *dir, event);
    // An error or a position ends the command here. An empty result means the event was not logged
    // at a take position, so it falls through to the plain append; going on after a position would
    // log it twice.
    if (!stamped || *stamped) return stamped;
  }
  // The event is moved only here, at its last use, since the attempt above may leave it still to
  // be written.
  if (auto logged = events::append_event_internal(*dir, std::move(event)); !logged)
    return std::unexpected(std::move(logged.error()));
  return std::nullopt;
}

std::expected<std::vector<nlohmann::json>, std::string> read_events(state::AppState& state) {
  const auto dir = active_folder(state);
  if (!dir) return no_active_session();
  return events::read_events_in(*dir);
}

std::expected<void, std::string> persist_slide_ocr(state::AppState& state, std::string_view doc_id,
                                                   uint32_t page, std::string_view text) {
  const auto dir = state.session->active();
  if (!dir) return no_active_session();
  // A named local, so that it lives until the merge has returned.
  const auto work = state.activities->begin(state::Activity::slide_text, *dir);
  if (!work) return std::unexpected(std::string(work.refusal()));
  return slide_text::merge_page_text(*dir, doc_id, page, text);
}

std::expected<void, std::string> persist_slide_ocr_in(state::AppState& state,
                                                      std::string_view course,
                                                      std::string_view session_id,
                                                      std::string_view doc_id, uint32_t page,
                                                      std::string_view text) {
  // Bad names fail here, before any activity is begun.
  auto dir = paths::resolve_session_dir(course, session_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const auto work = state.activities->begin(state::Activity::slide_text, *dir);
  if (!work) return std::unexpected(std::string(work.refusal()));
  return slide_text::merge_page_text(*dir, doc_id, page, text);
}

}  // namespace marrowby_lib::commands
