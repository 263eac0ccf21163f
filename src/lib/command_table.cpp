/*
 * Maps a command's name to its entry in a constant table, where each entry pairs the name with a
 * handler function. The entries made here share one handler template, which leaves its arguments
 * unread and answers with an error naming the command, so a call changes nothing. A lookup gives
 * back a pointer into the table.
 */
#include "lib/command_table.h"

#include <array>

#include <fmt/format.h>

namespace marrowby_lib::commands {
namespace {

template <const char* Name>
Reply not_yet(AppHandle&, const nlohmann::json&) {
  // The name is a template argument, not a parameter, so each command gets a function of its own
  // with the signature an entry holds.
  return std::unexpected(fmt::format("command `{}` is not available in this build yet", Name));
}

// A string literal cannot be a template argument itself, so the name first goes into a constant
// array, which can be. MB_PENDING(root_dir) defines k_root_dir, holding "root_dir", and the entry
// e_root_dir with the handler not_yet<k_root_dir>.
#define MB_PENDING(name)                      \
  constexpr char k_##name[] = #name;          \
  constexpr CommandEntry e_##name{#name, &not_yet<k_##name>};

MB_PENDING(root_dir)
MB_PENDING(list_courses)
MB_PENDING(list_sessions)
MB_PENDING(create_session)
MB_PENDING(open_session)
MB_PENDING(delete_session)
MB_PENDING(add_documents)
MB_PENDING(current_session)
MB_PENDING(read_events)
MB_PENDING(append_event)
MB_PENDING(export_json)
MB_PENDING(export_markdown)
MB_PENDING(reveal_in_folder)
MB_PENDING(open_external_url)
MB_PENDING(persist_slide_ocr)
MB_PENDING(backfill_slide_text)
MB_PENDING(libreoffice_available)
MB_PENDING(xfa_flattener_available)
MB_PENDING(detect_mcp_hosts)
MB_PENDING(install_mcp_connector)
MB_PENDING(uninstall_mcp_connector)
MB_PENDING(get_transcription_settings)
MB_PENDING(set_transcription_provider)
MB_PENDING(audio_info)
MB_PENDING(import_audio)
MB_PENDING(start_recording)
MB_PENDING(pause_recording)
MB_PENDING(resume_recording)
MB_PENDING(stop_recording)
MB_PENDING(recording_state)
MB_PENDING(current_time_ms)
MB_PENDING(start_transcription)
MB_PENDING(stop_transcription)
MB_PENDING(transcription_state)
MB_PENDING(clerk_token_response)
MB_PENDING(whisper_available)
MB_PENDING(list_whisper_models)
MB_PENDING(download_whisper_model)
MB_PENDING(delete_whisper_model)
MB_PENDING(any_whisper_model_present)
MB_PENDING(build_search_index)
MB_PENDING(search_index_status)
MB_PENDING(delete_search_index)
MB_PENDING(search_hybrid)

constexpr std::array kTable = {
    e_root_dir, e_list_courses, e_list_sessions, e_create_session, e_open_session,
    e_delete_session, e_add_documents, e_current_session, e_read_events, e_append_event,
    e_export_json, e_export_markdown, e_reveal_in_folder, e_open_external_url,
    e_persist_slide_ocr, e_backfill_slide_text, e_libreoffice_available,
    e_xfa_flattener_available, e_detect_mcp_hosts, e_install_mcp_connector,
    e_uninstall_mcp_connector, e_get_transcription_settings, e_set_transcription_provider,
    e_audio_info, e_import_audio, e_start_recording, e_pause_recording, e_resume_recording,
    e_stop_recording, e_recording_state, e_current_time_ms, e_start_transcription,
    e_stop_transcription, e_transcription_state, e_clerk_token_response, e_whisper_available,
    e_list_whisper_models, e_download_whisper_model, e_delete_whisper_model,
    e_any_whisper_model_present, e_build_search_index, e_search_index_status,
    e_delete_search_index, e_search_hybrid,
};
// The macro line alone does not make a command findable: its entry must also stand in kTable.
// Adding or removing one changes this count too.
static_assert(kTable.size() == 44);

}  // namespace

// The name must match exactly, case included; any other gives null, which the caller has to check.
// The table is static, so the pointer stays valid for the whole run.
const CommandEntry* find_command(std::string_view name) {
  // Taken by reference: the address returned must be that of the table's element, not of a loop
  // copy.
  for (const CommandEntry& e : kTable) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace marrowby_lib::commands
