#pragma once

/// Texts laid out for the reader: the bytes followed by zeroed padding, made from a text in memory
/// or read straight from a file (no second copy).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "orvel_runtime/error.hpp"

namespace orvel_io::detail {

/// Zero bytes after every text the reader reads: they stop the scanning loops without bounds
/// checks (no scan goes on past a zero byte) and leave room for comparing a key with a name.
inline constexpr std::size_t PADDING = 64;

/// A buffer of `size` bytes followed by `PADDING` zero bytes.
struct PaddedBuffer {
  explicit PaddedBuffer(std::size_t size);
  /// A padded copy of `text`.
  explicit PaddedBuffer(std::string_view text);

  const char* data() const { return bytes.get(); }

  std::unique_ptr<char[]> bytes;
  std::size_t size;
};

/// The whole content of the file at `path` in a padded buffer, read in one pass; a file that is
/// not a regular file (or changes while read) is read to its end in growing steps. Fails with
/// "cannot read: <reason>".
[[nodiscard]] orvel_runtime::Result<PaddedBuffer> read_padded_file(
    const std::filesystem::path& path);

}  // namespace orvel_io::detail
