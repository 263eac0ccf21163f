/*
 * Wraps another directory, remembers which files were written through it and handles their
 * footers. The names live in a set that all copies share under a read-write lock, and in a JSON
 * list on disk, which wrap loads and which is rewritten when a name is added. open_write registers
 * the name and then sends the data through a FooterProxy; open_read strips the footer and refuses
 * an unsupported index format. atomic_read and atomic_write pass bytes on without a footer, so a
 * file has to be read by the counterpart of the call that wrote it.
 */
#include "kestrow/files/directory/managed_directory.h"

#include <fmt/format.h>

#include "kestrow/files/directory/footer.h"
#include "kestrow_common/assert.h"
#include "kestrow_common/debug_fmt.h"
#include "kestrow_common/logging.h"
#include "kestrow_common/serialize.h"
#include "marrowby_json/json.h"
#include "marrowby_json/record.h"
#include "marrowby_json/utf8.h"

namespace kestrow::files::directory {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;
using kestrow_common::IoResult;

namespace {

constexpr const char* kManagedDirectoryLog = "kestrow::directory::managed_directory";

// A leading dot keeps a file off the managed list, both when registering and when loading the
// list.
bool is_managed(const Path& path) { return !path.native().starts_with("."); }

IoError not_plain_error(const Path& path) {
  return IoError::make(IoErrorKind::InvalidInput,
                       fmt::format("Path {} is not a plain file name inside the index folder.",
                                   kestrow_common::debug_quote(path.native())));
}

// serde_json's debug form of a parse error: Error("message", line: L, column: C)
std::string json_error_debug(const marrowby_json::Error& e) {
  auto [line, column] = e.position.value_or(std::pair<size_t, size_t>{0, 0});
  return fmt::format("Error({}, line: {}, column: {})", kestrow_common::debug_quote(e.message),
                     line, column);
}

}  // namespace

bool is_plain_file_name(const Path& path) {
  const std::string& s = path.native();
  // The zero byte is refused because C calls would stop reading there and act on a shorter name.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

std::string MetaInformation::debug_string() const {
  std::string set = "{";
  bool first = true;
  for (const auto& p : managed_paths) {
    if (!first) set += ", ";
    first = false;
    set += kestrow_common::debug_quote(p.native());
  }
  set += "}";
  return kestrow_common::DebugStruct("MetaInformation")
      .field("managed_paths", kestrow_common::DebugRaw{set})
      .finish();
}

IoResult<void> save_managed_paths(const Directory& directory, const std::set<Path>& paths) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : paths) {
    if (!kestrow_common::serialize::is_valid_utf8(p.native())) {
      return std::unexpected(
          IoError::make(IoErrorKind::InvalidData, "path contains invalid UTF-8 characters"));
    }
    list.push_back(p.native());
  }
  std::string text = marrowby_json::dump_compact(list) + "\n";
  // Registration passes the inner directory here, so writing the list does not come back to
  // register the list file itself.
  return directory.atomic_write(
      MANAGED_FILEPATH(),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Result<ManagedDirectory> ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
  auto meta = std::make_shared<SharedMetaInformation>();
  auto content = directory->atomic_read(MANAGED_FILEPATH());
  if (content) {
    std::string text = marrowby_json::utf8::to_valid_utf8(
        std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
    // An unreadable list stops the opening. Going on with an empty set would lose the recorded
    // names at the next save.
    auto corrupt = [](const marrowby_json::Error& e) {
      return KestrowError(DataCorruption::in_file(
          MANAGED_FILEPATH(),
          fmt::format("Managed file cannot be deserialized: {}. ", json_error_debug(e))));
    };
    auto node = marrowby_json::parse_tree(text);
    if (!node) return std::unexpected(corrupt(node.error()));
    std::vector<std::string> names;
    if (auto f = marrowby_json::read(*node, names)) return std::unexpected(corrupt(*f));
    for (auto& name : names) {
      Path p(std::move(name));
      // Only plain names the engine itself could have recorded are kept: the list decides what
      // garbage collection deletes.
      if (!is_plain_file_name(p) || !is_managed(p)) {
        KESTROW_LOG_WARN(kManagedDirectoryLog,
                         "Ignoring entry {} of the managed file list: not a managed file name",
                         kestrow_common::debug_quote(p.native()));
        continue;
      }
      meta->meta.managed_paths.insert(std::move(p));
    }
  } else {
    const OpenReadError& err = content.error();
    if (err.is<OpenReadError::FileDoesNotExist>()) {
      // A fresh folder, or one that was only ever read: nothing is managed yet.
    } else if (const auto* inc = std::get_if<OpenReadError::IncompatibleIndex>(&err.value())) {
      return std::unexpected(KestrowError(inc->incompatibility));
    } else {
      return std::unexpected(KestrowError(err));
    }
  }
  return ManagedDirectory(std::move(directory), std::move(meta));
}

ManagedDirectory::ManagedDirectory(const ManagedDirectory& other)
    : directory_(other.directory_->box_clone()), meta_(other.meta_) {}

ManagedDirectory& ManagedDirectory::operator=(const ManagedDirectory& other) {
  if (this != &other) {
    directory_ = other.directory_->box_clone();
    meta_ = other.meta_;
  }
  return *this;
}

IoResult<void> ManagedDirectory::register_file_as_managed(const Path& path) const {
  return register_files_as_managed(std::span<const Path>(&path, 1));
}

IoResult<void> ManagedDirectory::register_files_as_managed(std::span<const Path> paths) const {
  // Every path is checked before the set changes, so one bad path rejects the whole batch.
  for (const Path& path : paths) {
    // sub/a.idx is refused for its slash and .x/../a for its dots. .x/a passes here but is skipped
    // below, since its leading dot keeps it off the list.
    if (!is_plain_file_name(path) &&
        (is_managed(path) || path.native().find("..") != std::string::npos)) {
      return std::unexpected(not_plain_error(path));
    }
  }
  // Held until the list is saved, so that of two threads registering files neither can put an
  // older list on disk over a newer one.
  std::unique_lock lock(meta_->lock);
  const bool list_was_empty = meta_->meta.managed_paths.empty();
  bool inserted = false;
  for (const Path& path : paths) {
    if (!is_plain_file_name(path) || !is_managed(path)) continue;
    // insert stands left of the || so that it runs for each path; the other way round, nothing
    // would be inserted after the first new name.
    inserted = meta_->meta.managed_paths.insert(path).second || inserted;
  }
  // Writing a file that is already listed, or whose name starts with a dot, costs no rewrite of
  // the list.
  if (!inserted) return {};
  if (auto r = save_managed_paths(*directory_, meta_->meta.managed_paths); !r) return r;
  if (list_was_empty) {
    // The list file was just created: make its directory entry durable.
    if (auto r = directory_->sync_directory(); !r) return r;
  }
  return {};
}

std::set<Path> ManagedDirectory::list_managed_files() const {
  // The set is copied under the lock, so the caller can walk through the result while other
  // threads register files.
  std::shared_lock lock(meta_->lock);
  return meta_->meta.managed_paths;
}

std::unique_ptr<Directory> ManagedDirectory::box_clone() const {
  return std::make_unique<ManagedDirectory>(*this);
}

std::string ManagedDirectory::debug_string() const {
  // Another copy may be adding names meanwhile, so the set is printed under the shared lock.
  std::shared_lock lock(meta_->lock);
  return kestrow_common::DebugStruct("ManagedDirectory")
      .field("directory", kestrow_common::DebugRaw{directory_->debug_string()})
      .field("meta_informations",
             kestrow_common::DebugRaw{"RwLock { data: " + meta_->meta.debug_string() + " }"})
      .finish();
}

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> ManagedDirectory::get_file_handle(
    const Path& path) const {
  // Going through open_read means that the handle, too, covers only the body and has passed the
  // version check.
  auto slice = open_read(path);
  if (!slice) return std::unexpected(std::move(slice.error()));
  return slice->into_handle();
}

std::expected<FileSlice, OpenReadError> ManagedDirectory::open_read(const Path& path) const {
  auto file = directory_->open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto extracted = Footer::extract_footer(*file);
  if (!extracted)
    return std::unexpected(OpenReadError::wrap_io(std::move(extracted.error()), path));
  auto& [footer, body] = *extracted;
  if (!footer.is_compatible()) {
    return std::unexpected(OpenReadError(OpenReadError::IncompatibleIndex{
        Incompatibility::format_version_mismatch(kestrow::version(), footer.version)}));
  }
  return body;
}

std::expected<void, DeleteError> ManagedDirectory::delete_file(const Path& path) const {
  // Names with a leading dot pass this check. Deleting does not take the name off the managed
  // list.
  if (!is_plain_file_name(path)) {
    return std::unexpected(
        DeleteError(DeleteError::IoError{share_io_error(not_plain_error(path)), path}));
  }
  return directory_->delete_file(path);
}

std::expected<bool, OpenReadError> ManagedDirectory::exists(const Path& path) const {
  return directory_->exists(path);
}

std::expected<WritePtr, OpenWriteError> ManagedDirectory::open_write(const Path& path) const {
  // Registering comes before creating: a crash in between leaves a listed name without a file,
  // rather than a file the list does not know.
  if (auto r = register_file_as_managed(path); !r)
    return std::unexpected(OpenWriteError::wrap_io(r.error(), path));
  auto inner = directory_->open_write(path);
  if (!inner) return std::unexpected(std::move(inner.error()));
  // The inner writer is taken out of its buffer so that the only buffer sits outside the proxy.
  // Bytes left in the old one would miss both the file and the checksum, hence the assertion.
  auto [writer, buffered] = std::move(*inner).into_parts();
  KESTROW_ASSERT(buffered.empty(), "buffer should be empty");
  return WritePtr(std::make_unique<FooterProxy>(std::move(writer)), kWriteBufferSize);
}

std::expected<std::vector<uint8_t>, OpenReadError> ManagedDirectory::atomic_read(
    const Path& path) const {
  return directory_->atomic_read(path);
}

IoResult<void> ManagedDirectory::atomic_write(const Path& path,
                                              std::span<const uint8_t> data) const {
  // The same order as in open_write: the name is on the list before the file can appear, and if it
  // cannot be registered nothing is written.
  if (auto r = register_file_as_managed(path); !r) return r;
  return directory_->atomic_write(path, data);
}

IoResult<void> ManagedDirectory::sync_directory() const { return directory_->sync_directory(); }

std::expected<DirectoryLock, LockError> ManagedDirectory::acquire_lock(const Lock& lock) const {
  return directory_->acquire_lock(lock);
}

Result<WatchHandle> ManagedDirectory::watch(WatchCallback callback) const {
  return directory_->watch(std::move(callback));
}

IoResult<void> ManagedDirectory::remove_atomic_write_leftovers() const {
  return directory_->remove_atomic_write_leftovers();
}

}  // namespace kestrow::files::directory
