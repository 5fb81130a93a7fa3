/*
 * Reads a command's inputs through raw file descriptors, so that a pipe or standard input is
 * handled like a regular file. An InputFile opens its path on construction, adds to its byte
 * counter as data arrives, and sends its errors through `fail`, which throws with the path in
 * front. `read_bytes` drives one to its end, under a progress stage that watches the counter.
 */
#include "tools/orvel/inputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "orvel_support/str_cat.hpp"

namespace orvel_tool {

using orvel_support::str_cat;

InputFile::InputFile(std::filesystem::path path) : path_(std::move(path)) {
  if (path_ == "-") {
    fd_ = STDIN_FILENO;
    close_ = false;
    return;
  }
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    fail(str_cat("cannot read: ", system_message(errno)));
  }
  // Opening a directory read-only succeeds, so it is refused here rather than at the first read.
  struct stat status {};
  if (::fstat(fd_, &status) == 0 && S_ISDIR(status.st_mode)) {
    fail(str_cat("cannot read: ", system_message(EISDIR)));
  }
}

InputFile::~InputFile() {
  if (fd_ >= 0 && close_) {
    ::close(fd_);
  }
}

std::size_t InputFile::read(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    // A pipe may deliver less than asked, so short reads are continued; only a count of 0 is the
    // end.
    const ssize_t count = ::read(fd_, buffer.data() + filled, buffer.size() - filled);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail(str_cat("cannot read: ", system_message(errno)));
    }
    if (count == 0) {
      break;
    }
    filled += static_cast<std::size_t>(count);
    bytes_.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
  }
  return filled;
}

std::optional<std::uint64_t> InputFile::size() const {
  struct stat status {};
  if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(status.st_size);
}

void InputFile::fail(const std::string& message) const {
  usage_failed(str_cat(path_.string(), ": ", message));
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path, Progress& progress) {
  InputFile input(path);
  const Stage stage(progress, str_cat("reading ", path.string()), &input.bytes());
  std::vector<std::uint8_t> content;
  if (const auto size = input.size()) {
    content.reserve(static_cast<std::size_t>(*size) + 1);
  }
  constexpr std::size_t CHUNK = std::size_t{1} << 20;
  std::size_t used = 0;
  for (;;) {
    content.resize(used + CHUNK);
    const std::size_t count = input.read(std::span(content).subspan(used, CHUNK));
    used += count;
    // `read` fills the chunk unless the input ends. An input of exactly 1 MiB takes a second pass,
    // which returns 0.
    if (count < CHUNK) {
      break;
    }
  }
  content.resize(used);
  return content;
}

}  // namespace orvel_tool
