/*
 * Writes outputs beside their destinations and swaps them in by rename, and provides the buffered
 * stream that feeds a descriptor. `open` resolves the path through `output_target`, then either
 * creates a temporary or opens the existing node in place. The caller writes to the descriptor,
 * calls `finish`, and hands the set to `install_files`, which keeps the old files aside, renames
 * the new ones in and clears up. Failures travel as errno values, and an empty `temporary_` marks
 * a file written in place.
 */
#include "orvel_io/detail/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ranges>
#include <system_error>
#include <utility>

namespace orvel_io::detail {

namespace fs = std::filesystem;

namespace {

/// Symbolic links followed before giving up, as the kernel does.
constexpr int MAX_LINK_HOPS = 40;
/// "XXXXXX": the random part of a temporary name.
constexpr std::size_t RANDOM_PART = 6;

/// The permissions a newly created file gets under the process's umask.
mode_t new_file_mode() {
  // `umask` reports the old mask only while setting a new one, so it is set to 0 and put straight
  // back. A mask of 022 gives 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666U & ~static_cast<unsigned>(mask));
}

std::expected<std::string, int> read_link(const fs::path& path) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), text.data(), text.size());
    if (length < 0) {
      return std::unexpected(errno);
    }
    // `readlink` cuts long text off silently, so a result that fills the buffer may be incomplete:
    // 256 bytes returned means another try with 512.
    if (static_cast<std::size_t>(length) < text.size()) {
      text.resize(static_cast<std::size_t>(length));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

/// `.NAME.orvel-XXXXXX` beside `target`, NAME cut (at a character boundary) so that the whole
/// name stays within the folder's name limit.
std::string temporary_pattern(const fs::path& target) {
  const fs::path folder = target.parent_path();
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  const std::size_t name_max = limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
  const std::size_t extra = 1 + TEMPORARY_MARK.size() + RANDOM_PART;
  std::string name = target.filename().string();
  // With a limit of 255, `extra` is 1 + 7 + 6 = 14, which leaves 241 bytes for NAME.
  std::size_t keep = name_max > extra ? name_max - extra : 0;
  if (name.size() > keep) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until the first
    // dropped byte starts one.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0U) == 0x80U) {
      --keep;
    }
    name.resize(keep);
  }
  return (folder / ("." + name + std::string(TEMPORARY_MARK) + std::string(RANDOM_PART, 'X')))
      .string();
}

/// Creates a new empty file of a temporary name beside `target`; returns its name and descriptor.
std::expected<std::pair<std::string, int>, int> create_temporary(const fs::path& target) {
  std::string name = temporary_pattern(target);
  // `mkostemp` fills in the X's within `name` itself and creates the file with mode 0600; `finish`
  // sets the final mode.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(errno);
  }
  return std::pair{std::move(name), fd};
}

/// One replaced file during `install_files`.
struct Step {
  ReplacedFile* file = nullptr;
  /// The replaced file's second name while the set is installed; empty when there was none.
  std::string kept;
  /// Whether the replaced file was renamed to `kept` (no hard link possible): the target is then
  /// missing until the new file is renamed in.
  bool moved_aside = false;
  bool renamed = false;
};

/// Gives the file at `target` a second, temporary name: a hard link, or where the file system
/// refuses one, a rename.
std::expected<void, int> keep_aside(Step& step) {
  const fs::path& target = step.file->target();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The temporary serves only to find a free name and is removed at once, because `link` refuses
    // an existing one. If the name is taken again in between, EEXIST starts another attempt.
    auto reserved = create_temporary(target);
    if (!reserved) {
      return std::unexpected(reserved.error());
    }
    ::close(reserved->second);
    ::unlink(reserved->first.c_str());
    if (::link(target.c_str(), reserved->first.c_str()) == 0) {
      step.kept = std::move(reserved->first);
      return {};
    }
    if (errno == EEXIST) {
      continue;
    }
    if (::rename(target.c_str(), reserved->first.c_str()) != 0) {
      return std::unexpected(errno);
    }
    step.kept = std::move(reserved->first);
    step.moved_aside = true;
    return {};
  }
  return std::unexpected(EEXIST);
}

/// Puts every target of `steps` back as it was before `install_files`.
void roll_back(std::span<Step> steps) {
  for (const Step& step : std::views::reverse(steps)) {
    const char* target = step.file->target().c_str();
    // With no old file kept, only a newly installed one is removed. Otherwise `kept` is renamed
    // back if the target was replaced or moved away. If neither happened, both names are hard
    // links to one file, for which `rename` does nothing, so the extra name is unlinked.
    if (step.kept.empty()) {
      if (step.renamed) {
        ::unlink(target);
      }
    } else if (step.renamed || step.moved_aside) {
      ::rename(step.kept.c_str(), target);
    } else {
      ::unlink(step.kept.c_str());
    }
  }
}

}  // namespace

std::string error_text(int error_number) { return std::generic_category().message(error_number); }

std::expected<fs::path, int> output_target(const fs::path& path) {
  fs::path current = path;
  for (int hops = 0;; ++hops) {
    // A chain of 40 links still resolves; following a 41st ends in ELOOP.
    if (hops > MAX_LINK_HOPS) {
      return std::unexpected(ELOOP);
    }
    struct stat status {};
    if (::lstat(current.c_str(), &status) != 0) {
      // A missing path is no error here: it is a new file, or the absent end of a dangling link.
      if (errno != ENOENT) {
        return std::unexpected(errno);
      }
      break;
    }
    if (!S_ISLNK(status.st_mode)) {
      break;
    }
    auto link = read_link(current);
    if (!link) {
      return std::unexpected(link.error());
    }
    if (link->starts_with("/proc/")) {
      // A descriptor of the process (/dev/stdout): its "target" may be no path at all.
      return current;
    }
    const fs::path next(*link);
    // A relative link counts from the folder holding it: `/a/b` pointing to `../c` continues at
    // `/a/../c`.
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  const fs::path name = current.filename();
  std::error_code error;
  // A path such as `out/` or `..` has no file name to split off, so it is resolved whole; `open`
  // then answers EISDIR for the folder.
  if (name.empty() || name == "." || name == "..") {
    fs::path folder = fs::canonical(current, error);
    if (error) {
      return std::unexpected(error.value());
    }
    return folder;
  }
  // Only the folder is made canonical, since the file itself may not exist yet. A bare name has an
  // empty parent, hence ".".
  const fs::path folder =
      fs::canonical(current.has_parent_path() ? current.parent_path() : fs::path("."), error);
  if (error) {
    return std::unexpected(error.value());
  }
  return folder / name;
}

std::expected<std::unique_ptr<ReplacedFile>, int> ReplacedFile::open(const fs::path& path) {
  auto target = output_target(path);
  if (!target) {
    return std::unexpected(target.error());
  }
  std::unique_ptr<ReplacedFile> file(new ReplacedFile());
  file->target_ = std::move(*target);
  const char* name = file->target_.c_str();
  struct stat link_status {};
  // `output_target` returns a link unresolved only when it leads into `/proc`, so a link found
  // here means writing through.
  const bool magic = ::lstat(name, &link_status) == 0 && S_ISLNK(link_status.st_mode);
  struct stat status {};
  if (::stat(name, &status) == 0) {
    if (S_ISDIR(status.st_mode)) {
      return std::unexpected(EISDIR);
    }
    if (magic || !S_ISREG(status.st_mode)) {
      // Written through: a device or FIFO keeps its node, a regular file behind a descriptor of
      // the process gets appended to, as the shell's redirection decided.
      const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (S_ISREG(status.st_mode) ? O_APPEND : 0);
      file->fd_ = ::open(name, flags);
      if (file->fd_ < 0) {
        return std::unexpected(errno);
      }
      return file;
    }
    file->mode_ = static_cast<mode_t>(status.st_mode & 07777U);
  } else if (errno != ENOENT) {
    return std::unexpected(errno);
  } else {
    file->mode_ = new_file_mode();
  }
  auto temporary = create_temporary(file->target_);
  if (!temporary) {
    return std::unexpected(temporary.error());
  }
  file->temporary_ = std::move(temporary->first);
  file->fd_ = temporary->second;
  return file;
}

std::expected<std::unique_ptr<ReplacedFile>, int> ReplacedFile::standard_output() {
  std::unique_ptr<ReplacedFile> file(new ReplacedFile());
  file->target_ = "-";
  // A duplicate is taken so that closing this object leaves the process's own standard output
  // open.
  file->fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (file->fd_ < 0) {
    return std::unexpected(errno);
  }
  return file;
}

ReplacedFile::~ReplacedFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (!temporary_.empty() && !installed_) {
    ::unlink(temporary_.c_str());
  }
}

std::expected<void, int> ReplacedFile::finish() {
  if (fd_ < 0) {
    return {};
  }
  int error = 0;
  // The mode is set before the rename, so the target does not appear with the temporary's narrower
  // permissions.
  if (!writes_through() && ::fchmod(fd_, mode_) != 0) {
    error = errno;
  }
  if (::close(fd_) != 0 && error == 0 && errno != EINTR) {
    error = errno;
  }
  // Cleared even after a failed close, so that the destructor does not close the number again,
  // when it may belong to another file.
  fd_ = -1;
  if (error != 0) {
    return std::unexpected(error);
  }
  return {};
}

std::expected<void, InstallFailure> install_files(std::span<ReplacedFile* const> files) {
  std::vector<Step> steps;
  // Maps each step back to its place in `files`: if the first of three is written through, the
  // steps carry indices 1 and 2.
  std::vector<std::size_t> indices;
  for (std::size_t index = 0; index < files.size(); ++index) {
    if (!files[index]->writes_through()) {
      Step step;
      step.file = files[index];
      steps.push_back(std::move(step));
      indices.push_back(index);
    }
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    struct stat status {};
    if (::lstat(steps[i].file->target().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      continue;
    }
    if (auto kept = keep_aside(steps[i]); !kept) {
      // Step `i` is left out because a failed `keep_aside` has changed nothing for it; no new file
      // is in place yet.
      roll_back(std::span(steps).first(i));
      return std::unexpected(InstallFailure{indices[i], kept.error()});
    }
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Step& step = steps[i];
    if (::rename(step.file->temporary().c_str(), step.file->target().c_str()) != 0) {
      // Saved first, because the calls in `roll_back` may overwrite errno.
      const int error = errno;
      roll_back(steps);
      return std::unexpected(InstallFailure{indices[i], error});
    }
    step.renamed = true;
  }
  // Every rename has succeeded, so the old files' second names can go; before this point they are
  // needed for `roll_back`.
  for (Step& step : steps) {
    step.file->installed_ = true;
    if (!step.kept.empty()) {
      ::unlink(step.kept.c_str());
    }
  }
  return {};
}

DescriptorBuffer::DescriptorBuffer(int fd, std::atomic<std::uint64_t>* written)
    : fd_(fd), written_(written), buffer_(std::size_t{1} << 20) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

void DescriptorBuffer::reset(int fd) {
  // Must come before the switch, or pending bytes would go to the new descriptor.
  drain();
  fd_ = fd;
}

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c) {
  if (!drain()) {
    return traits_type::eof();
  }
  // Draining has emptied the buffer, so there is room for `c`; an eof argument asks for a flush
  // only.
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize DescriptorBuffer::xsputn(const char* data, std::streamsize count) {
  const auto size = static_cast<std::size_t>(count);
  if (size <= static_cast<std::size_t>(epptr() - pptr())) {
    std::memcpy(pptr(), data, size);
    pbump(static_cast<int>(count));
    return count;
  }
  // Pending bytes go out first to keep the order, then `data` is written directly without passing
  // through the buffer.
  if (!drain() || !write_all(data, size)) {
    return 0;
  }
  return count;
}

int DescriptorBuffer::sync() { return drain() ? 0 : -1; }

bool DescriptorBuffer::drain() {
  const auto pending = static_cast<std::size_t>(pptr() - pbase());
  // `setp` moves only the pointers, so the bytes are still there to write. They count as consumed
  // even if the write fails.
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return write_all(buffer_.data(), pending);
}

bool DescriptorBuffer::write_all(const char* data, std::size_t size) {
  // `write` may take only part of the data, so the loop continues with the rest, and repeats after
  // EINTR. Another error stays in `error_` and stops later writes too, even empty ones report
  // failure.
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
    if (written_ != nullptr) {
      written_->fetch_add(static_cast<std::uint64_t>(written), std::memory_order_relaxed);
    }
  }
  return error_ == 0;
}

}  // namespace orvel_io::detail
