#pragma once

/// Progress of long work on stderr, shown only when stderr is a terminal.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace orvel_tool {

/// Bytes a stage has read or written so far; updated by the stage, read by the progress line.
using ByteCounter = std::atomic<std::uint64_t>;

/// One status line on stderr for the stage under way, drawn once the stage has run for a second
/// and redrawn a few times a second; cleared when the stage ends. Silent when stderr is not a
/// terminal, so that scripts and logs see only the command's own messages.
class Progress {
 public:
  Progress();
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  /// Starts a stage named `label` ("reading graph.json"); `bytes`, when given, is shown with it
  /// and must outlive the stage.
  void stage(std::string label, const ByteCounter* bytes = nullptr);
  /// Ends the current stage and clears its line.
  void done();

 private:
  void run(const std::stop_token& stop);
  void clear_line();

  bool enabled_ = false;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::string label_;
  const ByteCounter* bytes_ = nullptr;
  std::chrono::steady_clock::time_point started_;
  bool drawn_ = false;
  std::jthread ticker_;
};

/// A stage that ends when it goes out of scope, even when the command fails.
class Stage {
 public:
  Stage(Progress& progress, std::string label, const ByteCounter* bytes = nullptr)
      : progress_(progress) {
    progress_.stage(std::move(label), bytes);
  }
  ~Stage() { progress_.done(); }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

 private:
  Progress& progress_;
};

}  // namespace orvel_tool
