#pragma once

/// The files a command writes: whole or not at all, and never over one of its inputs.

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/orvel/progress.hpp"

namespace orvel_tool {

/// One output file while it is being written.
struct Output {
  /// The path it will have, as given.
  const std::filesystem::path& path;
  std::ostream& stream;
  /// Bytes written so far, for the progress line.
  const ByteCounter& bytes;
};

/// Every output of one run. Each file is written under a temporary name in its own folder and
/// renamed into place by `commit`, once the whole command has succeeded; a run that fails, or is
/// interrupted, removes its temporary files and leaves every output path as it was. An existing
/// device or FIFO, and `-` (standard output), are written through instead, never replaced.
class OutputFiles {
 public:
  /// `inputs` are the files the command reads: no output may be one of them.
  explicit OutputFiles(const std::vector<std::filesystem::path>& inputs);
  ~OutputFiles();
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;

  /// Prepares the output `path` and returns its stream. Fails with status 2 when `path` is an
  /// input, is already an output of this run (however either is spelled), or its folder cannot
  /// take a new file. Commands open every output before they start work, so that a bad path
  /// fails at once. Once standard output (`-`, `/dev/stdout`) is an output, what the command
  /// prints goes to standard error.
  Output open(const std::filesystem::path& path);
  /// The output of an optional path: none when no path is given.
  std::optional<Output> open(const std::optional<std::filesystem::path>& path);

  /// Records a folder that this run created for its outputs: it is removed again (when empty)
  /// if the run does not commit, on failure and on the handled signals alike.
  void created_folder(const std::filesystem::path& folder);

  /// Flushes every output and renames each into place, all or nothing, with the handled signals
  /// held meanwhile. Fails with status 2, leaving every output path as it was, when a file
  /// could not be written whole or renamed.
  void commit();

 private:
  struct File;
  struct Identity;
  std::vector<Identity> inputs_;
  std::vector<std::unique_ptr<File>> files_;
  /// A deque, so that the names the signal handler holds stay where they are.
  std::deque<std::string> folders_;
  bool committed_ = false;
};

/// Writes `bytes` to `output` as they are.
void write_text(const Output& output, std::string_view bytes, Progress& progress);

/// Removes the temporary files (and created folders) of the run and re-raises the signal, on
/// SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM and SIGXCPU. SIGXFSZ is
/// ignored, so that a file-size limit makes the write fail ("File too large") instead of
/// killing the run. Installed once, before any output is opened.
void remove_outputs_on_signals();

/// What a user reads about temporary names, for `--help`.
extern const std::string_view LEFTOVER_TEMPORARIES;

/// Sends what the commands print on `std::cout` through a buffer that keeps the first write
/// error; called once at the start of `main`.
void buffer_standard_output();
/// Flushes `std::cout`; the errno of the first failed write to standard output, or 0.
int finish_standard_output();

}  // namespace orvel_tool
