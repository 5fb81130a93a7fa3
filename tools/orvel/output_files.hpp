#pragma once

/// The files a command writes: whole or not at all, and never over one of its inputs.

#include <filesystem>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "tools/orvel/progress.hpp"

namespace orvel_tool {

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

  /// Creates the temporary file for `path` and returns its stream, whose byte count is `bytes`
  /// while it is written. Fails with status 2 when `path` is an input, is already an output of
  /// this run, or its folder cannot take a new file.
  std::ostream& open(const std::filesystem::path& path);

  /// Bytes written so far to the output opened last.
  const ByteCounter* bytes() const;

  /// Flushes every output and renames each into place. Fails with status 2, removing what is
  /// left, when a file could not be written whole.
  void commit();

 private:
  struct File;
  std::vector<std::filesystem::path> inputs_;
  std::vector<std::unique_ptr<File>> files_;
};

/// Whether `left` and `right` name the same file, or would once the missing one is created.
bool same_file(const std::filesystem::path& left, const std::filesystem::path& right);

/// Removes the temporary files of the run and re-raises the signal, on SIGINT, SIGTERM, SIGHUP
/// and SIGPIPE. Installed once, before any output is opened.
void remove_outputs_on_signals();

}  // namespace orvel_tool
