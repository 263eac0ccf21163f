#pragma once
// Removing a folder with everything it holds, without ever leaving it: each entry is removed
// relative to the folder opened before it, a link is removed as a link (its target is never
// touched, whatever it points at), a FIFO, socket or device is removed unopened, and a folder is
// opened with O_NOFOLLOW before its own entries go. An entry replaced meanwhile by something of
// another kind is removed as what it has become.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace marrowby_lib::common {

// Removes entries of the open folder `folder`, each with everything inside it: all of them in
// listing order, or only those named in `entries` (single names), in that order, so that a mark
// naming what the folder holds can go last. The folder itself stays. A name that is missing is
// taken as removed. Stops at the first entry that cannot be removed: the system's text
// (os_error.h).
std::expected<void, std::string> remove_entries(
    int folder, std::optional<std::span<const std::string>> entries = std::nullopt);

// Removes the folder `name` of the open folder `parent` with everything inside it. A `name` that
// is not a folder (a link to one included) is refused with ENOTDIR's text and left. Here and in
// `entries`, a name that is not one entry's ("", ".", "..", with "/") is refused with EINVAL's.
std::expected<void, std::string> remove_tree(int parent, std::string_view name);

}  // namespace marrowby_lib::common
