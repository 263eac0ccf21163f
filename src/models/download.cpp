// download_whisper_model: the GET into "<file>.part", progress events, and the checked install.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/os_error.h"
#include "common/write_all.h"
#include "models/models.h"
#include "paths/paths.h"

namespace marrowby_lib::models {

namespace {

// nlohmann::json keeps object keys sorted, so the payload dumps as done, downloaded, model, total
// whatever the order of assignment here.
void emit(const state::AppHandle& app, std::string_view model, uint64_t downloaded, uint64_t total,
          bool done) {
  nlohmann::json payload;
  payload["done"] = done;
  payload["downloaded"] = downloaded;
  payload["model"] = model;
  payload["total"] = total;
  app.emit("whisper-download-progress", payload);
}

// The error_code form does not throw and the outcome is dropped: a missing file is fine, and a
// failed removal does not displace the error the caller is about to return.
void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// The partial file, closed on every path.
class PartialFile {
 public:
  ~PartialFile() { close(); }
  std::expected<void, std::string> open(const std::filesystem::path& p) {
    fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return std::unexpected(marrowby_lib::common::last_os_error_text());
    return {};
  }
  bool is_open() const { return fd_ >= 0; }
  std::expected<void, std::string> write_all(const char* p, size_t n) {
    if (auto written = marrowby_lib::common::write_all(fd_, std::string_view(p, n)); !written) {
      return std::unexpected(marrowby_lib::common::os_error_text(written.error()));
    }
    return {};
  }
  // Syncs and closes; the bytes are on disk before the file gets its final name.
  std::expected<void, std::string> finish() {
    // When the sync fails, fd_ stays set, so the caller's error path can remove the file and the
    // destructor still closes the descriptor.
    if (::fsync(fd_) != 0) return std::unexpected(marrowby_lib::common::last_os_error_text());
    const int fd = fd_;
    // fd_ is cleared before the close, so the destructor does not close the same number again,
    // even when this close reports an error.
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(marrowby_lib::common::last_os_error_text());
    return {};
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string unknown_model_message(std::string_view name) {
  std::string names;
  for (const auto& e : kCatalogue) {
    if (!names.empty()) names += ", ";
    names += e.file;
  }
  return "unknown model " + quoted(name) + " — pick one of: " + names;
}

}  // namespace

std::expected<std::string, std::string> download_whisper_model(state::AppHandle app,
                                                               std::string_view model_name) {
  return download_whisper_model(std::move(app), model_name, DownloadOptions{});
}

std::expected<std::string, std::string> download_whisper_model(state::AppHandle app,
                                                               std::string_view model_name,
                                                               const DownloadOptions& options) {
  const ModelEntry* entry = nullptr;
  for (const auto& e : kCatalogue) {
    if (e.file == model_name) entry = &e;
  }
  // The name is checked before the folder is made, so an unknown name leaves the disk untouched.
  if (entry == nullptr) return std::unexpected(unknown_model_message(model_name));
  auto dir = ensure_models_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::filesystem::path final_path = *dir / std::string(entry->file);
  const std::filesystem::path part_path = *dir / (std::string(entry->file) + ".part");
  {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::status(final_path, ec))) {
      return paths::path_text(final_path);
    }
  }
  remove_quietly(part_path);

  const std::string url =
      model_url(options.base.empty() ? download_base() : options.base, entry->file);
  PartialFile file;
  // Empty means the server gave no usable length, which switches off the length check after the
  // transfer; total then stays 0 in the progress events.
  std::optional<uint64_t> announced;
  uint64_t total = 0;
  uint64_t downloaded = 0;
  uint64_t last_emitted = 0;
  uint64_t step = progress_step(0);
  // The handlers can only answer true or false, so the reason for stopping is kept here and read
  // back once http::get has returned.
  std::optional<std::string> open_error;
  std::optional<std::string> write_error;

  http::GetHandlers handlers;
  // The partial file is opened only when headers arrive, so a connection that fails earlier
  // creates nothing. The zero event goes out after a successful open, so a file that cannot be
  // opened reports no progress.
  handlers.on_headers = [&](const std::optional<std::string>& content_length) {
    if (content_length) announced = http::parse_content_length(*content_length);
    total = announced.value_or(0);
    step = progress_step(total);
    if (auto r = file.open(part_path); !r) {
      open_error = r.error();
      return false;
    }
    emit(app, entry->file, 0, total, false);
    return true;
  };
  handlers.on_block = [&](std::span<const char> block) {
    if (auto r = file.write_all(block.data(), block.size()); !r) {
      write_error = r.error();
      return false;
    }
    downloaded += block.size();
    // Counting from the last event keeps events at least one step apart whatever the block size.
    // With a total of 3,000,000 the step is 65,536, so blocks of 16,384 bytes give an event on
    // every fourth block.
    if (downloaded - last_emitted >= step) {
      last_emitted = downloaded;
      emit(app, entry->file, downloaded, total, false);
    }
    return true;
  };

  auto got = http::get(url, handlers, options.limits);
  if (!got) {
    // A handler that returns false also makes the transfer fail, so the local cause is looked at
    // first; otherwise a disk problem would be reported as a network one.
    if (open_error) return std::unexpected(*open_error);
    if (got.error().stage == http::GetStage::request) {
      return std::unexpected("HTTP request: " + got.error().message);
    }
    file.close();
    remove_quietly(part_path);
    if (write_error) return std::unexpected("write: " + *write_error);
    return std::unexpected("read: " + got.error().message);
  }
  // A body shorter or longer than the server announced is a cut or broken transfer, never a model.
  if (announced && downloaded != *announced) {
    file.close();
    remove_quietly(part_path);
    return std::unexpected(
        fmt::format("read: download ended after {} of {} bytes", downloaded, *announced));
  }
  // The order matters: sync and close first, rename second. Renaming earlier could leave the final
  // name on a file whose bytes had not reached the disk, and the next call would take it as
  // installed.
  if (auto r = file.finish(); !r) {
    remove_quietly(part_path);
    return std::unexpected("write: " + r.error());
  }
  std::error_code ec;
  // Both names are in the same folder, so the rename stays on one file system and the final name
  // appears in one step.
  std::filesystem::rename(part_path, final_path, ec);
  if (ec) {
    remove_quietly(part_path);
    return std::unexpected(marrowby_lib::common::os_error_text(ec.value()));
  }
  // Without an announced length total is 0, so the final event reports the received size for both
  // numbers; with one, the two are already equal here.
  emit(app, entry->file, downloaded, std::max(total, downloaded), true);
  return paths::path_text(final_path);
}

}  // namespace marrowby_lib::models
