/*
 * Turns a command name and its JSON arguments into a call of the operation that does the work, and
 * turns the result back into JSON. find_command looks the name up in kTable, and the caller runs
 * the entry it gets. A body takes its arguments one after the other, so the first bad one ends the
 * command with its error before the operation is called. The reply helpers and the to_json
 * functions then shape the value, while a failure travels back as text. The bodies keep nothing
 * between calls: what must last lives in the Application they are handed or behind the functions
 * they call.
 */
#include "commands/command_table.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/import/import_audio.h"
#include "audio/recorder/recorder.h"
#include "commands/active_session.h"
#include "commands/command_args.h"
#include "common/open_below.h"
#include "config/config.h"
#include "connectors/connectors.h"
#include "documents/conversion.h"
#include "export/session_export.h"
#include "index/lecture_index.h"
#include "models/models.h"
#include "paths/paths.h"
#include "reveal/reveal.h"
#include "session/session_ops.h"
#include "slide_text/backfill.h"
#include "transcription/api/api.h"
#include "transcription/job.h"

namespace marrowby_lib::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// start_transcription casts the number of the chosen name straight to this enum. Renumbering it
// would start a different service without any error, so the build stops here instead.
static_assert(static_cast<int>(transcription::Backend::deepgram) == 2 &&
              static_cast<int>(transcription::Backend::openai) == 1);
// set_transcription_provider chooses from the backend names too, but casts the number to a
// Provider. Both enums therefore have to number their services alike: openai is 1 and deepgram is
// 2 in each.
static_assert(static_cast<int>(config::Provider::whisper) == 0 &&
              static_cast<int>(config::Provider::openai) == 1 &&
              static_cast<int>(config::Provider::deepgram) == 2);

// Takes an argument or returns its error from the enclosing command body.
#define MB_TAKE(var, expr)                                                  \
  auto var##_taken = (expr);                                                \
  if (!var##_taken) return std::unexpected(std::move(var##_taken.error())); \
  [[maybe_unused]] auto var = std::move(*var##_taken)

// A path argument: one holding a NUL byte is refused before anything is done with it.
template <class T>
std::expected<T, std::string> take_path(const json& a, std::string_view command,
                                        std::string_view key) {
  // The views collected below point into the strings of this value, so it must stay where it is
  // until the check is over. Only then is it handed back.
  auto taken = take<T>(a, command, key);
  if (!taken) return taken;
  std::vector<std::string_view> each;
  // A single path is checked as a list of one, so one loop serves both shapes. An empty list
  // passes, having nothing to check.
  if constexpr (std::is_same_v<T, Strings>) {
    each.assign(taken->begin(), taken->end());
  } else {
    each.push_back(*taken);
  }
  // One bad path refuses the whole argument: of three paths with a NUL in the second, the command
  // gets an error and none of the paths. System calls take a path to end at its first NUL, so such
  // a name would reach them cut short and mean another file.
  for (const auto path : each)
    if (std::string nul = common::nul_in_path(path); !nul.empty())
      return std::unexpected(arg_error(command, key, nul));
  return taken;
}

// Passes an operation's failure on unchanged, or its value as the reply.
template <class T>
Reply reply_of(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return ordered_json(std::move(*r));
}

// An expected<void> has no value to move out, so the template above cannot serve it. Success is
// answered as a JSON null, which the page can tell from an error because the Reply still holds a
// value.
Reply reply_of(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return ordered_json(nullptr);
}

Reply meta_reply(std::expected<session::SessionMeta, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return session::to_ordered_json(*r);
}

// Free-form values keep their sorted key order.
ordered_json ordered(const json& v) { return ordered_json::parse(v.dump()); }

// Starting, pausing, resuming and stopping all answer with the state the recorder is in
// afterwards, so the page need not ask for it separately.
Reply recording_reply(std::expected<audio::recorder::RecordingState, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return r->to_json();
}

// Each body is a lambda without captures, which is what lets it become the plain function pointer
// of CommandEntry and the whole table a constant. Whatever a body needs must come from app or its
// arguments. The command's name is written again in its takes, for use in argument errors, so
// renaming an entry means renaming it there too.
constexpr CommandEntry kTable[] = {
    {"root_dir", [](Application&, const json&) -> Reply { return reply_of(paths::root_dir()); }},
    {"list_courses",
     [](Application&, const json&) -> Reply { return reply_of(session::list_courses()); }},
    {"list_sessions",
     [](Application&, const json& a) -> Reply {
       // MB_TAKE declares two names, here course_taken and course, so an argument name can be used
       // once in a body. On a bad argument it returns from the lambda itself.
       MB_TAKE(course, take<std::string>(a, "list_sessions", "course"));
       auto metas = session::list_sessions(course);
       if (!metas) return std::unexpected(std::move(metas.error()));
       // Made an array at the start, since a course without sessions must answer [] and a
       // default-built value would stay null.
       ordered_json out = ordered_json::array();
       for (const auto& m : *metas) out.push_back(session::to_ordered_json(m));
       return out;
     }},
    {"create_session",
     [](Application& app, const json& a) -> Reply {
       MB_TAKE(course, take<std::string>(a, "create_session", "course"));
       // A NUL in any of the paths ends the command here, before create_session has made anything.
       MB_TAKE(paths, take_path<Strings>(a, "create_session", "documentPaths"));
       MB_TAKE(name, take_optional<std::string>(a, "create_session", "name"));
       return meta_reply(session::create_session(app.state, course, paths, name));
     }},
    {"open_session",
     [](Application& app, const json& a) -> Reply {
       MB_TAKE(course, take<std::string>(a, "open_session", "course"));
       MB_TAKE(id, take<std::string>(a, "open_session", "sessionId"));
       return meta_reply(session::open_session(app.state, course, id));
     }},
    {"delete_session",
     [](Application& app, const json& a) -> Reply {
       MB_TAKE(course, take<std::string>(a, "delete_session", "course"));
       MB_TAKE(id, take<std::string>(a, "delete_session", "sessionId"));
       return reply_of(session::delete_session(app.state, course, id));
     }},
    {"add_documents",
     [](Application& app, const json& a) -> Reply {
       MB_TAKE(paths, take_path<Strings>(a, "add_documents", "documentPaths"));
       return meta_reply(session::add_documents(app.state, paths));
     }},
    {"current_session",
     [](Application& app, const json&) -> Reply {
       auto active = session::current_session(app.state);
       // Having no open session is an ordinary answer here, null, whereas read_events and
       // append_event report it as an error.
       if (!active) return ordered_json(nullptr);
       return ordered_json(*active);
     }},
    {"read_events",
     [](Application& app, const json&) -> Reply {
       auto events = read_events(app.state);
       if (!events) return std::unexpected(std::move(events.error()));
       ordered_json out = ordered_json::array();
       // Dumping and parsing each event again gives the sorted key order: one logged as
       // {"t":"marker","a":1} is answered as {"a":1,"t":"marker"}.
       for (const json& e : *events) out.push_back(ordered(e));
       return out;
     }},
    {"append_event",
     [](Application& app, const json& a) -> Reply {
       MB_TAKE(event, take<json>(a, "append_event", "event"));
       MB_TAKE(at_take, take_optional<bool>(a, "append_event", "atTakePosition"));
       // A call without atTakePosition counts as false. The event is moved, so it must not be read
       // after this line.
       auto stamped = append_event(app.state, std::move(event), at_take.value_or(false));
       if (!stamped) return std::unexpected(std::move(stamped.error()));
       // There are two layers: the outer one was the failure just handled, the inner one may be
       // empty after a success. That empty case is answered with null and has to be tested before
       // the second dereference.
       return *stamped ? ordered_json(**stamped) : ordered_json(nullptr);
     }},
    {"export_json",
     [](Application& app, const json&) -> Reply {
       return reply_of(session_export::export_json(app.state));
     }},
    {"export_markdown",
     [](Application& app, const json&) -> Reply {
       return reply_of(session_export::export_markdown(app.state));
     }},
    {"reveal_in_folder",
     [](Application&, const json& a) -> Reply {
       MB_TAKE(path, take_path<std::string>(a, "reveal_in_folder", "path"));
       return reply_of(reveal::reveal_in_folder(path));
     }},
    {"open_external_url",
     [](Application&, const json& a) -> Reply {
       MB_TAKE(url, take<std::string>(a, "open_external_url", "url"));
       return reply_of(reveal::open_external_url(url));
     }},
    {"persist_slide_ocr",
     [](Application& app, const json& a) -> Reply {
       MB_TAKE(doc, take<std::string>(a, "persist_slide_ocr", "documentId"));
       MB_TAKE(page, take<uint32_t>(a, "persist_slide_ocr", "page"));
       MB_TAKE(text, take<std::string>(a, "persist_slide_ocr", "text"));
       // With "course" and "sessionId": a session of the library other than the active one.
       MB_TAKE(course, take_optional<std::string>(a, "persist_slide_ocr", "course"));
       MB_TAKE(id, take_optional<std::string>(a, "persist_slide_ocr", "sessionId"));
       // One of the two is enough to leave the active session alone. With just a course given, the
       // id goes on as an empty string and the named-session function decides on it, so half a
       // pair is never taken to mean the open session.
       if (course || id) {
         return reply_of(persist_slide_ocr_in(app.state, course.value_or(""), id.value_or(""), doc,
                                              page, text));
       }
       return reply_of(persist_slide_ocr(app.state, doc, page, text));
     }},
    {"backfill_slide_text",
     [](Application& app, const json&) -> Reply {
       // It may write into any session of the library: none is deleted meanwhile.
       auto root = paths::root_dir_path();
       if (!root) return std::unexpected(std::move(root.error()));
       // The activity lasts as long as this object, so it has to be a named local that lives until
       // the body returns. As a temporary it would end on this line, before the backfill had
       // begun.
       const auto work = app.state.activities->begin(state::Activity::slide_text, *root);
       // The refusal's words become the reply, copied into a string of their own because work is
       // gone once the body returns.
       if (!work) return std::unexpected(std::string(work.refusal()));
       auto report = slide_text::backfill_slide_text();
       if (!report) return std::unexpected(std::move(report.error()));
       return slide_text::to_ordered_json(*report);
     }},
    {"libreoffice_available",
     [](Application&, const json&) -> Reply {
       return ordered_json(documents::libreoffice_available());
     }},
    {"xfa_flattener_available",
     [](Application&, const json&) -> Reply {
       return ordered_json(documents::xfa_flattener_available());
     }},
    {"detect_mcp_hosts",
     [](Application&, const json&) -> Reply {
       return connectors::to_json(connectors::detect_mcp_hosts());
     }},
    {"install_mcp_connector",
     [](Application&, const json& a) -> Reply {
       MB_TAKE(host, take<std::string>(a, "install_mcp_connector", "hostId"));
       return reply_of(connectors::install_mcp_connector(host));
     }},
    {"uninstall_mcp_connector",
     [](Application&, const json& a) -> Reply {
       MB_TAKE(host, take<std::string>(a, "uninstall_mcp_connector", "hostId"));
       return reply_of(connectors::uninstall_mcp_connector(host));
     }},
    {"get_transcription_settings",
     [](Application&, const json&) -> Reply {
       return ordered(config::to_json(config::get_transcription_settings()));
     }},
    {"set_transcription_provider",
     [](Application&, const json& a) -> Reply {
       MB_TAKE(provider, take_choice(a, "set_transcription_provider", "provider",
                                     transcription::kBackendNames));
       // This cast relies on the assertions at the top of the namespace, as the number was chosen
       // from the backends' names.
       return reply_of(config::set_transcription_provider(static_cast<config::Provider>(provider)));
     }},
    {"audio_info",
     [](Application& app, const json&) -> Reply {
       auto info = audio::import::audio_info(app.state);
       if (!info) return std::unexpected(std::move(info.error()));
       return info->to_json();
     }},
    {"import_audio",
     [](Application& app, const json& a) -> Reply {
       MB_TAKE(source, take_path<std::string>(a, "import_audio", "sourcePath"));
       // A transcription of another session may begin while the import decodes: the import holds
       // its lease against the session registry's table again before it replaces the audio.
       auto report = audio::import::import_audio(app.state, source);
       if (!report) return std::unexpected(std::move(report.error()));
       return report->to_json();
     }},
    {"start_recording",
     [](Application& app, const json& a) -> Reply {
       MB_TAKE(fresh, take<bool>(a, "start_recording", "fresh"));
       return recording_reply(audio::recorder::start_recording(app.state, fresh, &app.handle));
     }},
    {"pause_recording",
     [](Application& app, const json&) -> Reply {
       return recording_reply(audio::recorder::pause_recording(app.state));
     }},
    {"resume_recording",
     [](Application& app, const json&) -> Reply {
       return recording_reply(audio::recorder::resume_recording(app.state));
     }},
    {"stop_recording",
     [](Application& app, const json&) -> Reply {
       return recording_reply(audio::recorder::stop_recording(app.state));
     }},
    {"recording_state",
     [](Application& app, const json&) -> Reply {
       // Asking for the state cannot fail, so there is no error to pass on and recording_reply is
       // not needed.
       return audio::recorder::recording_state(app.state).to_json();
     }},
    {"current_time_ms",
     [](Application& app, const json&) -> Reply {
       return ordered_json(audio::recorder::current_time_ms(app.state));
     }},
    {"start_transcription",
     [](Application& app, const json& a) -> Reply {
       MB_TAKE(backend,
               take_choice(a, "start_transcription", "backend", transcription::kBackendNames));
       MB_TAKE(token, take_optional<std::string>(a, "start_transcription", "clerkToken"));
       MB_TAKE(proxy, take_optional<std::string>(a, "start_transcription", "proxyUrl"));
       MB_TAKE(take_number, take_optional<uint64_t>(a, "start_transcription", "take"));
       MB_TAKE(take_file, take_optional<std::string>(a, "start_transcription", "file"));
       // Success is answered with null once the job is started; the transcription goes on in a
       // worker, which may ask the page for a token later.
       return reply_of(transcription::start_transcription(
           app.handle, app.state, static_cast<transcription::Backend>(backend), std::move(token),
           std::move(proxy), {.take = take_number, .file = std::move(take_file)}));
     }},
    {"stop_transcription",
     [](Application& app, const json&) -> Reply {
       // This waits for the piece in hand, so the command is given a thread for each call and does
       // not hold up the recorder's commands. The answer is null whether or not a transcription
       // was running.
       transcription::stop_transcription(app.state);
       return ordered_json(nullptr);
     }},
    {"transcription_state",
     [](Application& app, const json&) -> Reply {
       auto backend = transcription::transcription_state(app.state);
       // Null means that no transcription is running.
       if (!backend) return ordered_json(nullptr);
       return ordered_json(transcription::to_string(*backend));
     }},
    {"clerk_token_response",
     [](Application& app, const json& a) -> Reply {
       MB_TAKE(nonce, take<uint64_t>(a, "clerk_token_response", "nonce"));
       MB_TAKE(token, take<std::string>(a, "clerk_token_response", "token"));
       // The nonce is the number the page was sent with the token request, and it picks out the
       // waiter that gets this token. The command runs in the same lane as start_transcription, so
       // the job must do its waiting on its own worker: waiting inside the start command would
       // keep this answer from ever being run.
       transcription::api::clerk_token_response(nonce, std::move(token),
                                                app.handle.token_waiters());
       return ordered_json(nullptr);
     }},
    {"whisper_available", [](Application&, const json&) -> Reply { return ordered_json(true); }},
    {"list_whisper_models",
     [](Application&, const json&) -> Reply { return models::list_whisper_models(); }},
    {"download_whisper_model",
     [](Application& app, const json& a) -> Reply {
       MB_TAKE(model, take<std::string>(a, "download_whisper_model", "modelName"));
       return reply_of(models::download_whisper_model(app.handle, model));
     }},
    {"delete_whisper_model",
     [](Application&, const json& a) -> Reply {
       MB_TAKE(model, take<std::string>(a, "delete_whisper_model", "modelName"));
       return reply_of(models::delete_whisper_model(model));
     }},
    {"any_whisper_model_present",
     [](Application&, const json&) -> Reply {
       return reply_of(models::any_whisper_model_present());
     }},
    {"build_search_index",
     [](Application& app, const json&) -> Reply {
       const state::AppHandle& handle = app.handle;
       // The factory is asked once for each rebuild, so every rebuild gets a sink of its own.
       // Without a factory the sink is empty and is skipped below.
       const index::ProgressSink also = app.rebuild_progress ? app.rebuild_progress() : nullptr;
       auto status = app.index.desktop_index().rebuild(
           [&handle, &also](const index::BuildProgress& p) {
             // The page is told first, because the extra sink may hold the rebuild and the page
             // should have the report by then.
             handle.emit(index::kProgressEvent, index::progress_payload(p));
             if (also) also(p);
           },
           *app.state.clock);
       if (!status) return std::unexpected(std::move(status.error()));
       return index::to_json(*status);
     }},
    {"update_search_index",
     [](Application& app, const json&) -> Reply {
       // Just the sessions that changed; where only a whole rebuild can bring the index up to
       // date (none yet, an earlier version's), that rebuild, with its progress.
       const state::AppHandle& handle = app.handle;
       const index::ProgressSink also = app.rebuild_progress ? app.rebuild_progress() : nullptr;
       // Named rather than written into the call, as the update and the rebuild that may follow it
       // share this one sink.
       const index::ProgressSink progress = [&handle, &also](const index::BuildProgress& p) {
         handle.emit(index::kProgressEvent, index::progress_payload(p));
         if (also) also(p);
       };
       const index::LectureIndex& lecture = app.index.desktop_index();
       auto status = lecture.update(progress, *app.state.clock);
       // The need for a whole rebuild is told from other failures by the exact error text, so
       // update has to return this very constant. The test of status comes first because error()
       // may be read only on a failure. The rebuild's result replaces the update's, and other
       // errors fall through to the return below.
       if (!status && status.error() == index::LectureIndex::kNeedsUpdateRebuildText) {
         status = lecture.rebuild(progress, *app.state.clock);
       }
       if (!status) return std::unexpected(std::move(status.error()));
       return index::to_json(*status);
     }},
    {"search_index_status",
     [](Application& app, const json&) -> Reply {
       auto status = app.index.desktop_index().status();
       if (!status) return std::unexpected(std::move(status.error()));
       return index::to_json(*status);
     }},
    {"delete_search_index",
     [](Application& app, const json&) -> Reply {
       return reply_of(app.index.desktop_index().remove());
     }},
    {"search_hybrid",
     [](Application& app, const json& a) -> Reply {
       MB_TAKE(query, take<std::string>(a, "search_hybrid", "query"));
       MB_TAKE(course, take_optional<std::string>(a, "search_hybrid", "course"));
       MB_TAKE(top_k, take_optional<uint64_t>(a, "search_hybrid", "topK"));
       MB_TAKE(include, take_optional<Strings>(a, "search_hybrid", "include"));
       // A course, topK or include left out is passed on as an empty optional, so its default is
       // chosen by the search and not here.
       auto hits = app.index.desktop_index().search_library(
           {.query = std::move(query), .course = course, .top_k = top_k, .include = include});
       if (!hits) return std::unexpected(std::move(hits.error()));
       return index::to_json(*hits);
     }},
};
// Adding or removing an entry stops the build until this number is changed along with it.
static_assert(std::size(kTable) == 45);

#undef MB_TAKE

}  // namespace

// Names are compared one by one, exactly and with case, and the first match wins, so a second
// entry of the same name would never run. The pointer leads into a constant table and stays valid
// for the whole run of the program.
const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& e : kTable) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace marrowby_lib::commands
