#pragma once

/// Replacing files whole: each output is written under a temporary name beside its target and
/// renamed over it once complete, so that a reader sees the old file or the new one, never a
/// part. Shared by `write_json_file` and the `orvel` tool.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <streambuf>
#include <string>
#include <vector>

#include "orvel_runtime/error.hpp"

namespace orvel_io::detail {

/// What every temporary and kept-aside name contains: `.NAME.orvel-XXXXXX`, NAME shortened
/// where the file system's name limit requires it.
inline constexpr std::string_view TEMPORARY_MARK = ".orvel-";

/// The file an output path ends at: symbolic links followed (the links stay), its folder made
/// canonical. Fails with errno when the folder does not exist or the links loop. A link into
/// `/proc` (such as `/dev/stdout`) is not followed: such a file is written through as it is.
[[nodiscard]] std::expected<std::filesystem::path, int> output_target(
    const std::filesystem::path& path);

/// The file that could not be installed, and why.
struct InstallFailure {
  std::size_t index = 0;
  int error = 0;
};

class ReplacedFile;
[[nodiscard]] std::expected<void, InstallFailure> install_files(
    std::span<ReplacedFile* const> files);

/// One output file on its way to its path. A missing file or a regular file is written under a
/// temporary name and replaced by `install_files`; an existing device, FIFO or terminal is
/// written through in place and never replaced.
class ReplacedFile {
 public:
  /// Prepares `path`. Fails with errno ("Is a directory" for a folder, and the reasons of
  /// `output_target`, of creating the temporary and of opening a device).
  [[nodiscard]] static std::expected<std::unique_ptr<ReplacedFile>, int> open(
      const std::filesystem::path& path);
  /// Writes through the process's standard output.
  [[nodiscard]] static std::expected<std::unique_ptr<ReplacedFile>, int> standard_output();
  /// Closes the file; removes the temporary unless it was installed.
  ~ReplacedFile();
  ReplacedFile(const ReplacedFile&) = delete;
  ReplacedFile& operator=(const ReplacedFile&) = delete;

  /// The descriptor to write the content to.
  int descriptor() const { return fd_; }
  /// Whether the file is written in place rather than replaced.
  bool writes_through() const { return temporary_.empty(); }
  /// The temporary's path; empty for a file written through.
  const std::string& temporary() const { return temporary_; }
  /// The path the file is installed at (see `output_target`).
  const std::filesystem::path& target() const { return target_; }

  /// Gives the content its final mode and closes it: the replaced file's mode, or for a new
  /// file 0666 under the umask. Fails with errno.
  [[nodiscard]] std::expected<void, int> finish();

 private:
  ReplacedFile() = default;
  friend std::expected<void, InstallFailure> install_files(std::span<ReplacedFile* const> files);

  std::filesystem::path target_;
  std::string temporary_;
  int fd_ = -1;
  mode_t mode_ = 0;
  bool installed_ = false;
};

/// Renames every finished file over its target, all or nothing: each file it replaces is kept
/// under a temporary name until every rename has succeeded, and put back if one fails (files
/// that did not exist are removed again). Files written through are skipped. The caller holds
/// its signals meanwhile if an interruption must not split the set.
[[nodiscard]] std::expected<void, InstallFailure> install_files(
    std::span<ReplacedFile* const> files);

/// A stream buffer over a descriptor that hands it large writes, counts the bytes written and
/// keeps the errno of the first failed write instead of losing it.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd, std::atomic<std::uint64_t>* written = nullptr);

  /// The errno of the first failed write, or 0.
  int error() const { return error_; }
  /// Points the buffer at another descriptor (pending bytes are written first).
  void reset(int fd);

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize count) override;
  int sync() override;

 private:
  bool drain();
  bool write_all(const char* data, std::size_t size);

  int fd_;
  std::atomic<std::uint64_t>* written_;
  std::vector<char> buffer_;
  int error_ = 0;
};

/// The text of `error_number`, as the system gives it ("No such file or directory").
std::string error_text(int error_number);

}  // namespace orvel_io::detail
