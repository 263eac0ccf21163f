#pragma once
// The names of the library's own files, and the rule that puts a slide-text file beside its PDF.
// Every program that opens a file of the library spells its name through here.
#include <filesystem>
#include <string>
#include <string_view>

namespace marrowby_lib::library_files {

// In a session folder: the session record and the event log.
inline constexpr std::string_view kSessionFile = "session.json";
inline constexpr std::string_view kEventsFile = "events.jsonl";

// In the library root: the transcription-provider setting.
inline constexpr std::string_view kConfigFile = ".config.json";

// The program's own marks of work under way, which prove what an interrupted run left its own
// (the run tokens of common/run_token.h): in the library root, the runs that may have left such
// work; in a staging folder of a course, the record of what a session being created holds; in a
// session folder, the journal of an audio import.
inline constexpr std::string_view kRunRecordFile = ".marrowby-runs.json";
inline constexpr std::string_view kStagingRecordFile = ".marrowby-staging.json";
inline constexpr std::string_view kAudioImportJournal = ".marrowby-audio-import.json";
// What the program writes into each of them as its own, beside the run's token.
inline constexpr std::string_view kWrittenBy = "Marrowby";

// What a PDF's whole file name is followed by in the name of its slide-text file, so that
// lecture.pdf has lecture.pdf.text.json.
inline constexpr std::string_view kSlideTextSuffix = ".text.json";

// The slide-text file's name beside a PDF of that name.
std::string slide_text_name(std::string_view pdf_filename);

// The PDF's whole path with ".text.json" appended; nothing else of the path changes.
std::filesystem::path slide_text_path(const std::filesystem::path& pdf);

// True for a name read from a record (a "pdf_filename") that can only mean a file directly inside
// the session folder: not empty, not "." or "..", without "/" or NUL. Every name taken from a
// file passes this before anything is opened by it.
bool is_plain_file_name(std::string_view name);

}  // namespace marrowby_lib::library_files
