#pragma once

/// The files a command writes: whole or not at all, and never over one of its inputs.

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
/// interrupted, removes its temporary files and leaves every output path as it was.
class OutputFiles {
 public:
  /// `inputs` are the files the command reads: no output may be one of them.
  explicit OutputFiles(std::vector<std::filesystem::path> inputs);
  ~OutputFiles();
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;

  /// Creates the temporary file for `path` and returns its stream. Fails with status 2 when
  /// `path` is an input, is already an output of this run, or its folder cannot take a new file.
  /// Commands open every output before they start work, so that a bad path fails at once.
  Output open(const std::filesystem::path& path);
  /// The output of an optional path: none when no path is given.
  std::optional<Output> open(const std::optional<std::filesystem::path>& path);

  /// Flushes every output and renames each into place. Fails with status 2, removing what is
  /// left, when a file could not be written whole.
  void commit();

 private:
  struct File;
  std::vector<std::filesystem::path> inputs_;
  std::vector<std::unique_ptr<File>> files_;
};

/// Writes `bytes` to `output` as they are.
void write_text(const Output& output, std::string_view bytes, Progress& progress);

/// Whether `left` and `right` name the same file, or would once the missing one is created.
bool same_file(const std::filesystem::path& left, const std::filesystem::path& right);

/// Removes the temporary files of the run and re-raises the signal, on SIGINT, SIGTERM, SIGHUP
/// and SIGPIPE. Installed once, before any output is opened.
void remove_outputs_on_signals();

}  // namespace orvel_tool
