/*
 * Fills buffers that end in zeroed padding, from memory or from a file. The file's reported size
 * is only a first guess: reading goes on until the end is actually seen, and the padding is then
 * zeroed again behind the last byte read.
 */
#include "orvel_io/detail/padded_buffer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "orvel_support/str_cat.hpp"

namespace orvel_io::detail {

namespace {

std::unexpected<orvel_runtime::Error> cannot_read(int error) {
  return orvel_runtime::fail(
      orvel_support::str_cat("cannot read: ", std::generic_category().message(error)),
      {.kind = orvel_runtime::ErrorKind::Unreadable,
       .system = std::error_code(error, std::generic_category())});
}

}  // namespace

// Only the padding is set; the text bytes stay uninitialised until the caller fills them.
PaddedBuffer::PaddedBuffer(std::size_t size)
    : bytes(std::make_unique_for_overwrite<char[]>(size + PADDING)), size(size) {
  std::memset(bytes.get() + size, 0, PADDING);
}

PaddedBuffer::PaddedBuffer(std::string_view text) : PaddedBuffer(text.size()) {
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) {
    std::memcpy(bytes.get(), text.data(), text.size());
  }
}

orvel_runtime::Result<PaddedBuffer> read_padded_file(const std::filesystem::path& path) {
  struct Closer {
    void operator()(std::FILE* file) const { (void)std::fclose(file); }
  };
  const std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return cannot_read(errno);
  }
  // The size as the file reports it, then confirmed by reading: a file that is not a regular
  // file (or changes) is read to its end in growing steps.
  std::error_code size_error;
  const std::uintmax_t reported = std::filesystem::file_size(path, size_error);
  std::size_t expected = size_error || reported > std::numeric_limits<std::size_t>::max() / 2
                             ? std::size_t{64} * 1024
                             : static_cast<std::size_t>(reported);
  PaddedBuffer buffer(expected);
  std::size_t filled = 0;
  while (true) {
    const std::size_t got =
        std::fread(buffer.bytes.get() + filled, 1, buffer.size - filled, file.get());
    filled += got;
    // A short count means either an error or the end of the file, so the error is ruled out first.
    if (std::ferror(file.get()) != 0) {
      return cannot_read(errno != 0 ? errno : EIO);
    }
    if (filled < buffer.size) {
      break;  // end of file
    }
    // The buffer is full: check for more before growing it.
    const int next = std::fgetc(file.get());
    if (next == EOF) {
      if (std::ferror(file.get()) != 0) {
        return cannot_read(errno != 0 ? errno : EIO);
      }
      break;
    }
    // The added one lets an empty buffer grow: from a reported size of 0 the sizes run 1, 3, 7.
    PaddedBuffer larger(buffer.size * 2 + 1);
    std::memcpy(larger.bytes.get(), buffer.bytes.get(), filled);
    larger.bytes[filled++] = static_cast<char>(next);
    buffer = std::move(larger);
  }
  // The allocation keeps its larger size, so the padding still fits after the shortened text.
  buffer.size = filled;
  std::memset(buffer.bytes.get() + filled, 0, PADDING);
  return buffer;
}

}  // namespace orvel_io::detail
