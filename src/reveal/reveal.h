#pragma once
// Handing things to the desktop: show a library file or folder in the file manager, or open one of
// a fixed set of web pages in the default browser. Both guard what they pass on: only paths that
// resolve inside the library root, only the exact addresses of the allow-list. The opener is
// started by absolute path with an argument vector and watched for a few seconds: one that ends in
// failure opened nothing, which is said in words (a file falls back to opening its folder first);
// one still running then is left to its work and reaped later.
#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/conversion.h"

namespace marrowby_lib::reveal {

// Matched byte for byte: no normalisation, no trailing-slash tolerance, no query or fragment.
inline constexpr std::array<std::string_view, 3> kAllowedUrls = {
    "https://huggingface.co/ggerganov/whisper.cpp/tree/main",
    "https://www.adobe.com/acrobat/online/sign-pdf.html",
    documents::kLibreOfficeDownloadUrl,
};

enum class OpenKind { Folder, FileInFolder, Url };

struct OpenCommand {
  std::filesystem::path program;  // absolute
  std::vector<std::string> args;

  bool operator==(const OpenCommand&) const = default;
};

// The platform's way of opening a target. macOS: "open <folder>", "open -R <file>", "open <url>".
// Elsewhere: "xdg-open <folder|url>", and for a file the file manager's ShowItems call over D-Bus
// (falling back to opening the containing folder when dbus-send is missing). Programs are looked up
// in the absolute entries of PATH; error: the system's not-found text.
std::expected<OpenCommand, std::string> opener_command(OpenKind kind, const std::string& target);

// Starts the command; error: the system's text when it cannot be started, or what became of it.
using Launcher = std::function<std::expected<void, std::string>(const OpenCommand&)>;
// Not waited for at all (the window shell's opener, which runs on the window's thread).
std::expected<void, std::string> launch_detached(const OpenCommand& command);
// Watched until it ends, for kOpenerWatch at the most; error: "<program> ended with <status>" when
// it ended in failure. The commands' launcher.
inline constexpr std::chrono::milliseconds kOpenerWatch{5000};
std::expected<void, std::string> launch_watched(const OpenCommand& command,
                                                std::chrono::milliseconds watch = kOpenerWatch);

// Command "reveal_in_folder".
std::expected<void, std::string> reveal_in_folder(std::string_view path);
std::expected<void, std::string> reveal_in_folder(std::string_view path, const Launcher& launch);

// Command "open_external_url".
std::expected<void, std::string> open_external_url(std::string_view url);
std::expected<void, std::string> open_external_url(std::string_view url, const Launcher& launch);

// "file://" followed by the path with every byte outside A-Z a-z 0-9 - . _ ~ / percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace marrowby_lib::reveal
