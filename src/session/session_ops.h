#pragma once
// The course and session operations behind the page's commands: list courses and sessions, create,
// open and delete a session, add documents to the open one, and say which one is open. Each returns
// its result or one message text; messages of other layers (path rules, JSON reader, file system)
// pass through unchanged.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/session_meta.h"
#include "state/app_state.h"

namespace marrowby_lib::session {

// Course folders of the library root (real folders, valid UTF-8 names not starting with "."), in
// ascending byte order. No root yet: an empty list.
std::expected<std::vector<std::string>, std::string> list_courses();

// The readable session records of a course, newest "created_at" first (ties keep listing order).
// A course is its folder and a session its folder: each record carries the names of the folders it
// was read from as "course" and "session_id", whatever its file says (a course folder renamed in
// the file manager), so that it opens, renames and deletes by them. The files are not rewritten.
std::expected<std::vector<SessionMeta>, std::string> list_sessions(std::string_view course);

// Makes root/course/<sanitized course>_<local time>, imports the documents (ids from doc_0), writes
// the session record and an empty event log, makes the session active and zeroes the last-take
// values. Every time value of the session is read from the state's clock.
std::expected<SessionMeta, std::string> create_session(
    state::AppState& state, std::string_view course, const std::vector<std::string>& document_paths,
    const std::optional<std::string>& name);

// Reads the session's record (giving it an identifier when it has none), makes it active and zeroes
// the last-take values. The reply names the session by its folders, as list_sessions does.
std::expected<SessionMeta, std::string> open_session(state::AppState& state,
                                                     std::string_view course,
                                                     std::string_view session_id);

// Imports more documents into the active session (ids continue from its document count). The
// session record is read again once the documents are in, so a change made to it meanwhile (a new
// name) is kept.
std::expected<SessionMeta, std::string> add_documents(
    state::AppState& state, const std::vector<std::string>& document_paths);

// A delete's refusals (the session registry's words, state/session_activities.h).
inline constexpr std::string_view kDeleteWhileRecordingMessage = state::kDeleteWhileRecording;
inline constexpr std::string_view kDeleteWhileImportingMessage = state::kDeleteWhileImporting;
inline constexpr std::string_view kDeleteWhileTranscribingMessage = state::kDeleteWhileTranscribing;
inline constexpr std::string_view kDeleteWhileAddingDocumentsMessage =
    state::kDeleteWhileAddingDocuments;
inline constexpr std::string_view kDeleteWhileWritingSlideTextMessage =
    state::kDeleteWhileWritingSlideText;

// Removes a session folder with everything in it. Only a real folder at course/session depth
// strictly inside the library root is ever removed: a target that resolves elsewhere (the root, a
// course folder, anything outside) or a session entry that is a link is refused, and so is the
// session a take is recording into, an audio import is writing, a transcription job works on or
// document work writes into (the messages above). Work that would begin in the session while it is
// removed waits, and then finds it gone. Deleting the active session clears the selection.
std::expected<void, std::string> delete_session(state::AppState& state, std::string_view course,
                                                std::string_view session_id);

// The active session folder as text, or none.
std::optional<std::string> current_session(state::AppState& state);

}  // namespace marrowby_lib::session
