/*
 * Writes each output under a temporary name beside its target and renames it once all are
 * complete. OutputFiles::open checks the path, creates the temporary file and records its name in
 * the process-wide pending_names; the stream it returns runs through a FileBuffer, which keeps the
 * first write error and adds to the byte count. commit must come last: it flushes and closes every
 * file before the first rename. Without it the destructor unlinks the temporary files, and the
 * signal handler does so from pending_names.
 */
#include "tools/orvel/output_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <streambuf>
#include <utility>

#include "orvel_support/str_cat.hpp"
#include "tools/orvel/failure.hpp"

namespace orvel_tool {

using orvel_support::str_cat;

namespace {

/// The temporary names the signal handler removes. A slot holds a name from the moment its file
/// is created until it is renamed or removed.
constexpr std::size_t MAX_OUTPUTS = 32;
// Atomic because the handler can interrupt the main code at any point; a null slot is free. The
// pointers are borrowed from File::temporary, so a slot must be cleared before that string is
// destroyed.
std::array<std::atomic<const char*>, MAX_OUTPUTS> pending_names{};

extern "C" void remove_pending_and_reraise(int signal_number) {
  for (auto& name : pending_names) {
    if (const char* path = name.load(); path != nullptr) {
      ::unlink(path);
    }
  }
  // The default action is restored first; otherwise the raised signal would enter this handler
  // again. The process then ends by the signal itself, which its parent can see.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

std::size_t claim_slot(const char* name) {
  for (std::size_t slot = 0; slot < MAX_OUTPUTS; ++slot) {
    // The exchange succeeds only on a null slot. On failure it overwrites empty with the name
    // found there, hence a fresh null on each turn.
    const char* empty = nullptr;
    if (pending_names[slot].compare_exchange_strong(empty, name)) {
      return slot;
    }
  }
  usage_failed(str_cat("cannot write more than ", MAX_OUTPUTS, " files in one run"));
}

/// The permissions a newly created file gets under the process's umask.
mode_t new_file_mode() {
  // umask can only be read by setting it, so it is zeroed and put straight back. A mask of 022
  // gives 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666U & ~static_cast<unsigned>(mask));
}

/// A stream buffer over a file descriptor that hands the file large writes, counts the bytes
/// and remembers the first write error instead of losing it.
class FileBuffer : public std::streambuf {
 public:
  FileBuffer(int fd, ByteCounter& bytes) : fd_(fd), bytes_(bytes), buffer_(CAPACITY) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

  /// The errno of the first failed write, or 0.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* data, std::streamsize count) override {
    const auto size = static_cast<std::size_t>(count);
    // With 100 bytes of room, 80 bytes are copied into the buffer, but 200 go straight to the file
    // after the buffered ones are drained, which keeps them in order.
    if (size <= static_cast<std::size_t>(epptr() - pptr())) {
      std::memcpy(pptr(), data, size);
      pbump(static_cast<int>(count));
      return count;
    }
    if (!drain() || !write_all(data, size)) {
      return 0;
    }
    return count;
  }

  int sync() override { return drain() ? 0 : -1; }

 private:
  static constexpr std::size_t CAPACITY = std::size_t{1} << 20;

  bool drain() {
    const auto pending = static_cast<std::size_t>(pptr() - pbase());
    // Resetting the pointers leaves the bytes in place for the write below. After a failed write
    // they are dropped, since the file can no longer be whole.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return write_all(buffer_.data(), pending);
  }

  bool write_all(const char* data, std::size_t size) {
    // write may take part of the data: of 1000 bytes with 600 taken, the next turn sends the last
    // 400. EINTR is retried; another error ends the loop and blocks later writes.
    while (size > 0 && error_ == 0) {
      const ssize_t written = ::write(fd_, data, size);
      if (written < 0) {
        if (errno != EINTR) {
          error_ = errno;
        }
        continue;
      }
      data += written;
      size -= static_cast<std::size_t>(written);
      bytes_.fetch_add(static_cast<std::uint64_t>(written), std::memory_order_relaxed);
    }
    return error_ == 0;
  }

  int fd_;
  ByteCounter& bytes_;
  std::vector<char> buffer_;
  int error_ = 0;
};

}  // namespace

struct OutputFiles::File {
  File(std::filesystem::path target, std::string temporary_name, int descriptor)
      : path(std::move(target)),
        temporary(std::move(temporary_name)),
        fd(descriptor),
        buffer(descriptor, bytes),
        stream(&buffer) {}

  std::filesystem::path path;
  std::string temporary;
  int fd;
  // Declared before buffer, which keeps a reference to it, as buffer is before stream: members are
  // initialised in this order.
  ByteCounter bytes{0};
  FileBuffer buffer;
  std::ostream stream;
  std::size_t slot = MAX_OUTPUTS;
  bool renamed = false;
};

bool same_file(const std::filesystem::path& left, const std::filesystem::path& right) {
  std::error_code error;
  if (std::filesystem::exists(left, error) && std::filesystem::exists(right, error)) {
    return std::filesystem::equivalent(left, right, error);
  }
  // With a file missing there is nothing to compare on disk, so resolved paths are compared: when
  // folder demo exists, demo/x.json and demo/./x.json match.
  const auto left_path = std::filesystem::weakly_canonical(left, error);
  if (error) {
    return false;
  }
  const auto right_path = std::filesystem::weakly_canonical(right, error);
  return !error && left_path == right_path;
}

OutputFiles::OutputFiles(std::vector<std::filesystem::path> inputs) : inputs_(std::move(inputs)) {}

OutputFiles::~OutputFiles() {
  for (const auto& file : files_) {
    if (file->fd >= 0) {
      ::close(file->fd);
    }
    if (!file->renamed) {
      ::unlink(file->temporary.c_str());
    }
    if (file->slot < MAX_OUTPUTS) {
      // Cleared after the unlink, so a signal in between still finds the name.
      pending_names[file->slot].store(nullptr);
    }
  }
}

Output OutputFiles::open(const std::filesystem::path& path) {
  const std::string shown = path.string();
  if (shown.empty()) {
    usage_failed("an output path is empty");
  }
  for (const auto& input : inputs_) {
    if (same_file(path, input)) {
      usage_failed(str_cat(shown, ": is an input of this command; it is never written over"));
    }
  }
  for (const auto& file : files_) {
    if (same_file(path, file->path)) {
      usage_failed(str_cat(shown, ": is given for two outputs"));
    }
  }
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    usage_failed(str_cat(shown, ": cannot write: ", system_message(EISDIR)));
  }
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  // Sharing the target's folder keeps the rename within one directory. demo/a.json gives
  // demo/.a.json.orvel-XXXXXX, and mkstemp replaces the X's in place.
  std::string temporary =
      (folder / str_cat(".", path.filename().string(), ".orvel-XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    usage_failed(str_cat(shown, ": cannot write: ", system_message(errno)));
  }
  auto file = std::make_unique<File>(path, std::move(temporary), fd);
  // Registered before anything else can fail, so that the destructor removes it.
  File& added = *files_.emplace_back(std::move(file));
  // The File is on the heap, so this pointer and the references in Output stay valid as files_
  // grows.
  added.slot = claim_slot(added.temporary.c_str());
  return Output{added.path, added.stream, added.bytes};
}

std::optional<Output> OutputFiles::open(const std::optional<std::filesystem::path>& path) {
  if (!path) {
    return std::nullopt;
  }
  return open(*path);
}

void OutputFiles::commit() {
  const mode_t mode = new_file_mode();
  for (const auto& file : files_) {
    file->stream.flush();
    int error = file->buffer.error();
    if (error == 0 && ::fchmod(file->fd, mode) != 0) {
      error = errno;
    }
    if (::close(file->fd) != 0 && error == 0) {
      error = errno;
    }
    // Marked closed even after an error, so the destructor cannot close a descriptor number that
    // may be in use again.
    file->fd = -1;
    if (error != 0) {
      usage_failed(str_cat(file->path.string(), ": cannot write: ", system_message(error)));
    }
  }
  for (const auto& file : files_) {
    if (::rename(file->temporary.c_str(), file->path.c_str()) != 0) {
      usage_failed(str_cat(file->path.string(), ": cannot write: ", system_message(errno)));
    }
    file->renamed = true;
  }
}

void write_text(const Output& output, std::string_view bytes, Progress& progress) {
  const Stage stage(progress, str_cat("writing ", output.path.string()), &output.bytes);
  output.stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void remove_outputs_on_signals() {
  struct sigaction action {};
  action.sa_handler = remove_pending_and_reraise;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace orvel_tool
