#pragma once
// Where the lecture search index lives: the folder ".index" in the library root holds the engine's
// own folder "kestrow" and, beside it, "manifest.json" of the last full rebuild. Nothing here
// touches the file system.
#include <expected>
#include <filesystem>
#include <string>

namespace marrowby_lib::index {

inline constexpr const char* kIndexRootName = ".index";
inline constexpr const char* kEngineFolderName = "kestrow";
inline constexpr const char* kManifestFileName = "manifest.json";

// <home>/Marrowby/.index; "no home directory" when the home folder cannot be found.
std::expected<std::filesystem::path, std::string> index_root_dir();
// <index root>/kestrow.
std::expected<std::filesystem::path, std::string> engine_dir();
// <index root>/manifest.json.
std::expected<std::filesystem::path, std::string> manifest_path();

}  // namespace marrowby_lib::index
