#include "tools/orvel/output_files.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <utility>

#include "orvel_io/detail/replace_file.hpp"
#include "orvel_support/str_cat.hpp"
#include "tools/orvel/failure.hpp"

namespace orvel_tool {

using orvel_io::detail::DescriptorBuffer;
using orvel_io::detail::ReplacedFile;
using orvel_support::str_cat;

namespace fs = std::filesystem;

const std::string_view LEFTOVER_TEMPORARIES =
    "Outputs are written under temporary names beside them and renamed into place when the\n"
    "command succeeds. A run killed by SIGKILL (or a crash of the machine) can leave such files\n"
    "behind: hidden, named .NAME.orvel-XXXXXX (NAME shortened when long). List them with\n"
    "  find DIR -name '.*.orvel-\?\?\?\?\?\?'\n"
    "and remove them; they are never needed again.";

namespace {

/// The signals that remove the run's temporary files before they end it.
constexpr std::array HANDLED_SIGNALS = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE, SIGQUIT,
                                        SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU};

/// The temporary names the signal handler removes. A slot holds a name from the moment its file
/// is created until it is renamed or removed.
constexpr std::size_t MAX_OUTPUTS = 32;
std::array<std::atomic<const char*>, MAX_OUTPUTS> pending_names{};
/// The folders created for the run, innermost last; removed (when empty) after the names.
constexpr std::size_t MAX_FOLDERS = 16;
std::array<std::atomic<const char*>, MAX_FOLDERS> pending_folders{};

extern "C" void remove_pending_and_reraise(int signal_number) {
  for (auto& name : pending_names) {
    if (const char* path = name.load(); path != nullptr) {
      ::unlink(path);
    }
  }
  for (std::size_t slot = MAX_FOLDERS; slot-- > 0;) {
    if (const char* path = pending_folders[slot].load(); path != nullptr) {
      ::rmdir(path);
    }
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

/// Takes a free slot for `name`; `what` names the slots ("files") when none is left.
template <std::size_t N>
std::size_t claim_slot(std::array<std::atomic<const char*>, N>& slots, const char* name,
                       std::string_view what) {
  for (std::size_t slot = 0; slot < N; ++slot) {
    const char* empty = nullptr;
    if (slots[slot].compare_exchange_strong(empty, name)) {
      return slot;
    }
  }
  usage_failed(str_cat("cannot write more than ", N, " ", what, " in one run"));
}

sigset_t handled_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : HANDLED_SIGNALS) {
    sigaddset(&set, signal_number);
  }
  return set;
}

/// Holds the handled signals while it lives: they are delivered when it ends.
class HeldSignals {
 public:
  HeldSignals() {
    const sigset_t set = handled_set();
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t previous_{};
};

/// The buffer behind `std::cout`; never destroyed, so that the stream may flush it at exit.
DescriptorBuffer& standard_output_buffer() {
  static auto* buffer = new DescriptorBuffer(STDOUT_FILENO);
  return *buffer;
}

[[noreturn]] void cannot_write(const fs::path& path, int error_number) {
  if (path == "-") {
    usage_failed(str_cat("standard output: ", system_message(error_number)));
  }
  usage_failed(str_cat(path.string(), ": cannot write: ", system_message(error_number)));
}

}  // namespace

/// What makes two spellings one file: the file itself when it exists, its canonical folder and
/// name in any case.
struct OutputFiles::Identity {
  bool standard_stream = false;
  std::optional<fs::path> target;
  std::optional<std::pair<dev_t, ino_t>> node;

  static Identity of(const fs::path& path, bool output) {
    Identity identity;
    struct stat status {};
    if (path == "-") {
      identity.standard_stream = true;
      if (output && ::fstat(STDOUT_FILENO, &status) == 0) {
        identity.node = std::pair{status.st_dev, status.st_ino};
      }
      return identity;
    }
    if (auto target = orvel_io::detail::output_target(path)) {
      identity.target = std::move(*target);
    } else {
      // A folder that does not exist: the spelling, made absolute and normal, is all there is.
      std::error_code error;
      identity.target = std::filesystem::absolute(path, error).lexically_normal();
    }
    if (::stat(path.c_str(), &status) == 0) {
      identity.node = std::pair{status.st_dev, status.st_ino};
    }
    return identity;
  }

  bool same(const Identity& other) const {
    return (standard_stream && other.standard_stream) ||
           (node && other.node && *node == *other.node) ||
           (target && other.target && *target == *other.target);
  }
};

struct OutputFiles::File {
  File(fs::path given, Identity file_identity, std::unique_ptr<ReplacedFile> file)
      : path(std::move(given)),
        identity(std::move(file_identity)),
        replaced(std::move(file)),
        temporary(replaced->temporary()),
        buffer(replaced->descriptor(), &bytes),
        stream(&buffer) {}

  fs::path path;
  Identity identity;
  std::unique_ptr<ReplacedFile> replaced;
  /// The signal handler's copy of the temporary name, which outlives `replaced`.
  std::string temporary;
  ByteCounter bytes{0};
  DescriptorBuffer buffer;
  std::ostream stream;
  std::size_t slot = MAX_OUTPUTS;
};

OutputFiles::OutputFiles(const std::vector<fs::path>& inputs) {
  for (const fs::path& input : inputs) {
    // Standard input is no file an output could name.
    if (input != "-") {
      inputs_.push_back(Identity::of(input, false));
    }
  }
}

OutputFiles::~OutputFiles() {
  for (const auto& file : files_) {
    file->replaced.reset();
    if (file->slot < MAX_OUTPUTS) {
      pending_names[file->slot].store(nullptr);
    }
  }
  for (std::size_t index = folders_.size(); index-- > 0;) {
    if (!committed_) {
      ::rmdir(folders_[index].c_str());
    }
  }
  // One run at a time writes outputs: every folder slot is this run's.
  for (auto& slot : pending_folders) {
    slot.store(nullptr);
  }
}

Output OutputFiles::open(const fs::path& path) {
  const std::string shown = path.string();
  if (shown.empty()) {
    usage_failed("an output path is empty");
  }
  Identity identity = Identity::of(path, true);
  for (const Identity& input : inputs_) {
    if (identity.same(input)) {
      usage_failed(str_cat(shown, ": is an input of this command; it is never written over"));
    }
  }
  for (const auto& file : files_) {
    if (identity.same(file->identity)) {
      usage_failed(str_cat(shown, ": is given for two outputs"));
    }
  }
  if (files_.size() == MAX_OUTPUTS) {
    usage_failed(str_cat("cannot write more than ", MAX_OUTPUTS, " files in one run"));
  }
  const bool standard_output = path == "-";
  struct stat status {};
  const bool onto_standard_output = identity.node && ::fstat(STDOUT_FILENO, &status) == 0 &&
                                    *identity.node == std::pair{status.st_dev, status.st_ino};
  // A temporary is created and recorded for the signal handler with the signals held, so that
  // none can fall between the two. Opening a FIFO waits for its reader: signals stay free then.
  const bool fifo = ::stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
  std::optional<HeldSignals> held;
  if (!fifo) {
    held.emplace();
  }
  auto replaced = standard_output ? ReplacedFile::standard_output() : ReplacedFile::open(path);
  if (!replaced) {
    held.reset();
    cannot_write(path, replaced.error());
  }
  // Registered before anything else can fail, so that the destructor removes the temporary.
  File& added =
      *files_.emplace_back(std::make_unique<File>(path, std::move(identity), std::move(*replaced)));
  if (!added.temporary.empty()) {
    added.slot = claim_slot(pending_names, added.temporary.c_str(), "files");
  }
  held.reset();
  if (onto_standard_output) {
    std::cout.flush();
    standard_output_buffer().reset(STDERR_FILENO);
  }
  return Output{added.path, added.stream, added.bytes};
}

std::optional<Output> OutputFiles::open(const std::optional<fs::path>& path) {
  if (!path) {
    return std::nullopt;
  }
  return open(*path);
}

void OutputFiles::created_folder(const fs::path& folder) {
  const std::string& added = folders_.emplace_back(folder.string());
  claim_slot(pending_folders, added.c_str(), "new folders");
}

void OutputFiles::commit() {
  for (const auto& file : files_) {
    file->stream.flush();
    int error = file->buffer.error();
    if (const auto finished = file->replaced->finish(); error == 0 && !finished) {
      error = finished.error();
    }
    if (error != 0) {
      cannot_write(file->path, error);
    }
  }
  std::vector<ReplacedFile*> replaced;
  replaced.reserve(files_.size());
  for (const auto& file : files_) {
    replaced.push_back(file->replaced.get());
  }
  const HeldSignals held;
  if (const auto installed = orvel_io::detail::install_files(replaced); !installed) {
    cannot_write(files_[installed.error().index]->path, installed.error().error);
  }
  committed_ = true;
  for (const auto& file : files_) {
    if (file->slot < MAX_OUTPUTS) {
      pending_names[file->slot].store(nullptr);
      file->slot = MAX_OUTPUTS;
    }
  }
  for (auto& slot : pending_folders) {
    slot.store(nullptr);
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
  // One handler at a time: a second signal waits until the first has removed the files.
  action.sa_mask = handled_set();
  for (const int signal_number : HANDLED_SIGNALS) {
    ::sigaction(signal_number, &action, nullptr);
  }
  std::signal(SIGXFSZ, SIG_IGN);
}

void buffer_standard_output() { std::cout.rdbuf(&standard_output_buffer()); }

int finish_standard_output() {
  std::cout.flush();
  return standard_output_buffer().error();
}

}  // namespace orvel_tool
