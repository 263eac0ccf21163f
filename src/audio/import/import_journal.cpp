/*
 * Keeps a durable record of how far an import got and uses it to settle one that stopped part-way.
 * A repair reads the journal, asks the caller whether the run named there has ended, then compares
 * the stored device and inode numbers with the files now under the scratch name and the session
 * audio's name. The match decides whether the earlier take is archived, the new audio moved into
 * place or the scratch file deleted. The journal goes last, so a repair that is itself cut short
 * can be repeated.
 */
#include "audio/import/import_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <kestrow_common/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "audio/session_audio.h"
#include "common/open_below.h"
#include "library_files/names.h"
#include "library_files/run_record.h"

namespace marrowby_lib::audio::import {
namespace {

namespace files = marrowby_lib::common;
using library_files::kAudioImportJournal;

// Serialises repairs between threads of this process; it does not hold off another process.
std::mutex& repair_mutex() {
  static std::mutex m;
  return m;
}

// The array order is device, then inode, and read_identity depends on it: device 5, inode 20
// becomes [5,20].
nlohmann::ordered_json identity_json(const std::optional<FileIdentity>& id) {
  if (!id) return nullptr;
  return nlohmann::ordered_json::array({id->device, id->inode});
}

// `value` as a file identity; false when it is neither null nor one.
bool read_identity(const nlohmann::json& value, std::optional<FileIdentity>& out) {
  // Null is a valid answer, "not recorded", and must stay distinct from a damaged value, which
  // returns false.
  if (value.is_null()) {
    out.reset();
    return true;
  }
  // Negative and fractional numbers are rejected before the conversion to uint64_t: [5,-7] fails
  // here, as does [5,7,9] by its size.
  if (!value.is_array() || value.size() != 2 || !value[0].is_number_unsigned() ||
      !value[1].is_number_unsigned())
    return false;
  out = FileIdentity{value[0].get<uint64_t>(), value[1].get<uint64_t>()};
  return true;
}

// The identity of the regular file `name` of the open folder; none when nothing (or anything but
// a regular file) has the name.
std::optional<FileIdentity> regular_file(int folder, const std::string& name) {
  struct stat st {};
  // A symbolic link is judged as itself, so it never passes for the file it points to.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool nothing_named(int folder, const char* name) {
  struct stat st {};
  // Only ENOENT proves the name free; after any other error the new audio must not be moved there.
  return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace

std::expected<void, std::string> write_journal(int folder, const ImportJournal& journal) {
  nlohmann::ordered_json fields;
  fields["run"] = journal.run;
  fields["scratch"] = journal.scratch;
  fields["new"] = identity_json(journal.new_audio);
  fields["old"] = identity_json(journal.old_audio);
  auto written = library_files::write_mark(folder, kAudioImportJournal, fields);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

std::expected<std::optional<ImportJournal>, std::string> read_journal(int folder) {
  const std::string_view names[] = {kAudioImportJournal};
  if (auto there = files::status_below(folder, names); !there) {
    const auto& e = there.error();
    // Only a missing file means "no journal"; other errors are passed on so that the repair
    // refuses.
    if (e.kind == files::LibraryFileError::Kind::System && e.os_errno == ENOENT)
      return std::optional<ImportJournal>();
    return std::unexpected(fmt::format("{}: {}", kAudioImportJournal, e.message()));
  }
  const auto value = library_files::read_mark(folder, kAudioImportJournal);
  const auto member = [&](const char* key) -> const nlohmann::json* {
    // A failed read and an absent key both give nullptr, so one condition below covers both.
    if (!value) return nullptr;
    const auto it = value->find(key);
    return it == value->end() ? nullptr : &*it;
  };
  const auto* run = member("run");
  const auto* scratch = member("scratch");
  const auto* fresh = member("new");
  const auto* old = member("old");
  ImportJournal journal;
  if (run == nullptr || scratch == nullptr || !scratch->is_string() || fresh == nullptr ||
      old == nullptr || !read_identity(*fresh, journal.new_audio) ||
      !read_identity(*old, journal.old_audio))
    return std::unexpected(fmt::format("{} is not a journal of this program", kAudioImportJournal));
  journal.run = run->get<std::string>();
  journal.scratch = scratch->get<std::string>();
  // This name is later unlinked or renamed. If it were the session audio's own name and no
  // identities were recorded, the undo branch would delete the take.
  if (!files::is_single_name(journal.scratch) || journal.scratch == kAudioFileName)
    return std::unexpected(fmt::format("{} is not a journal of this program", kAudioImportJournal));
  return std::optional(std::move(journal));
}

void remove_journal(int folder) {
  // The folder is synced so that the removal survives a power loss.
  if (::unlinkat(folder, kAudioImportJournal.data(), 0) == 0) (void)::fsync(folder);
}

// Example: the journal has new [5,20] and old [5,10]. If the session audio is inode 20 and the
// scratch file inode 10, the swap happened and the scratch file is archived; the other way round,
// the scratch file is deleted.
Repair repair_interrupted_import(int folder, const std::function<bool(std::string_view)>& ended_run,
                                 const marrowby_lib::common::Clock& clock) {
  const std::lock_guard lock(repair_mutex());
  auto read = read_journal(folder);
  if (!read) {
    KESTROW_LOG_WARN("audio", "an audio import's journal is left as it is: {}", read.error());
    return Repair::refused;
  }
  if (!*read) return Repair::none;
  const ImportJournal& journal = **read;
  if (!ended_run(journal.run)) return Repair::refused;

  const std::optional<FileIdentity> scratch = regular_file(folder, journal.scratch);
  const std::optional<FileIdentity> audio = regular_file(folder, kAudioFileName);
  Repair outcome = Repair::undone;
  // Two empty optionals compare equal, so without the first test a missing audio file and an
  // unrecorded identity would count as a finished swap.
  if (journal.new_audio && audio == journal.new_audio) {
    // Swapped: the earlier take, now under the scratch file's name, goes to its archive name.
    if (journal.old_audio && scratch == journal.old_audio) {
      if (auto archived = archive_audio_file(folder, journal.scratch, clock); !archived) {
        KESTROW_LOG_ERROR("audio", "the earlier take stays as {}: {}", journal.scratch,
                          archived.error());
        return Repair::refused;
      }
    }
    outcome = Repair::finished;
  } else if (journal.new_audio && scratch == journal.new_audio &&
             nothing_named(folder, kAudioFileName)) {
    // Between the two renames of a file system that cannot swap: the new audio goes into place.
    if (::renameat2(folder, journal.scratch.c_str(), folder, kAudioFileName, RENAME_NOREPLACE) !=
            0 &&
        (errno != EINVAL ||
         ::renameat(folder, journal.scratch.c_str(), folder, kAudioFileName) != 0)) {
      // EEXIST, when something took the name meanwhile, comes straight here; only EINVAL tries the
      // plain rename first. The journal stays for another attempt.
      KESTROW_LOG_ERROR("audio", "the imported audio stays as {}: {}", journal.scratch,
                        std::strerror(errno));
      return Repair::refused;
    }
    outcome = Repair::finished;
  } else if (scratch && (!journal.new_audio || scratch == journal.new_audio)) {
    // The new audio never took audio.wav's place: what was decoded goes. Before the new audio was
    // complete, the journal names the scratch file before it is made, where nothing had that name.
    (void)::unlinkat(folder, journal.scratch.c_str(), 0);
  }
  (void)::fsync(folder);
  // Comes after the folder sync, so the journal does not vanish before the changes it explains are
  // on disk.
  remove_journal(folder);
  KESTROW_LOG_INFO("audio", "an audio import that did not end was {}",
                   outcome == Repair::finished ? "finished" : "undone");
  return outcome;
}

}  // namespace marrowby_lib::audio::import
