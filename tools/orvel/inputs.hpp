#pragma once

/// Reading the files a command is given. Every failure ends the run with status 2 and a message
/// that starts with the file's name.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tools/orvel/failure.hpp"
#include "tools/orvel/progress.hpp"

namespace orvel_tool {

/// An input read front to back in chunks, with its byte count for the progress line.
class InputFile {
 public:
  /// Fails with "<path>: cannot read: <reason>". `-` is standard input.
  explicit InputFile(std::filesystem::path path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  /// Fills `buffer` as far as the file goes; a result shorter than the buffer means the end.
  std::size_t read(std::span<std::uint8_t> buffer);
  /// The size of a regular file, known before reading; none for a pipe or a device.
  std::optional<std::uint64_t> size() const;

  const std::filesystem::path& path() const { return path_; }
  const ByteCounter& bytes() const { return bytes_; }

  /// Ends the run with status 2 and "<path>: <message>".
  [[noreturn]] void fail(const std::string& message) const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool close_ = true;
  ByteCounter bytes_{0};
};

/// The whole content of `path`.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path, Progress& progress);

}  // namespace orvel_tool
