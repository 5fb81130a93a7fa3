#pragma once

/// JSON documents as files: read whole, written whole or not at all.

#include <filesystem>

#include "orvel_io/json.hpp"

namespace orvel_io {

// `read_json_file`, the reading half, is declared in json.hpp, which this header includes.

/// Writes the document of `value` to `path` atomically: under a temporary name in the same
/// folder, renamed over `path` once complete, so that a reader never sees a part. A replaced file
/// keeps its mode; a new one gets 0666 under the umask. A symbolic link is followed and stays; an
/// existing device or FIFO is written through, never replaced. Errors do not name the file (the
/// caller prefixes it): "cannot write: <reason>"; `path` is then as it was.
template <DocumentKind T>
[[nodiscard]] Result<void> write_json_file(const std::filesystem::path& path, const T& value);

}  // namespace orvel_io
