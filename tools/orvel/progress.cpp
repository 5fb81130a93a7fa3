/*
 * Keeps one status line on a terminal's stderr up to date from a background thread, while the
 * working code only records what it is doing. Starting or ending a stage changes the label, byte
 * counter and start time under a mutex, and the thread reads them under the same mutex at each
 * tick. A flag remembers whether a line is on screen, so the erase sequence is written only when
 * there is something to erase.
 */
#include "tools/orvel/progress.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "orvel_support/str_cat.hpp"

namespace orvel_tool {

namespace {

constexpr auto SHOW_AFTER = std::chrono::seconds(1);
constexpr auto REDRAW_EVERY = std::chrono::milliseconds(250);

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Works in whole tenths and cuts off the rest: 2,000,000 bytes give 19 tenths, shown as "1.9 MiB".
std::string megabytes(std::uint64_t bytes) {
  const std::uint64_t tenths = bytes * 10 / (std::uint64_t{1} << 20);
  return orvel_support::str_cat(tenths / 10, ".", tenths % 10, " MiB");
}

}  // namespace

Progress::Progress() : enabled_(::isatty(STDERR_FILENO) == 1) {
  if (enabled_) {
    // The line's thread takes no signal: the commands' handlers, and the signals a commit holds,
    // concern the main thread alone.
    sigset_t all;
    // A new thread inherits its creator's signal mask, so the block must be in place before the
    // thread starts; the saved mask is put back even when the start fails.
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
      ticker_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
    } catch (const std::system_error&) {
      // No thread to spare (a process limit): the run goes on without a progress line.
      enabled_ = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
}

Progress::~Progress() {
  // Not joinable when stderr is no terminal or the thread could not start. Joining comes before
  // the final clear, so no later tick can draw the line again.
  if (ticker_.joinable()) {
    ticker_.request_stop();
    wake_.notify_all();
    ticker_.join();
  }
  const std::lock_guard lock(mutex_);
  clear_line();
}

void Progress::stage(std::string label, const ByteCounter* bytes) {
  const std::lock_guard lock(mutex_);
  clear_line();
  label_ = std::move(label);
  bytes_ = bytes;
  started_ = std::chrono::steady_clock::now();
}

void Progress::done() {
  const std::lock_guard lock(mutex_);
  clear_line();
  label_.clear();
  bytes_ = nullptr;
}

// The caller must hold `mutex_`, since `drawn_` is shared with the thread.
void Progress::clear_line() {
  if (drawn_) {
    write_stderr("\r\033[K");
    drawn_ = false;
  }
}

void Progress::run(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // The predicate is never true, so the wait ends only after 250 ms or on a stop request. It
    // releases the mutex meanwhile, which lets stage() and done() in.
    wake_.wait_for(lock, stop, REDRAW_EVERY, [] { return false; });
    if (stop.stop_requested() || label_.empty()) {
      continue;
    }
    const auto elapsed = std::chrono::steady_clock::now() - started_;
    if (elapsed < SHOW_AFTER) {
      continue;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    std::string line = orvel_support::str_cat("\r\033[K", label_, "...");
    if (bytes_ != nullptr) {
      line += orvel_support::str_cat(" ", megabytes(bytes_->load(std::memory_order_relaxed)));
    }
    line += orvel_support::str_cat(" (", static_cast<std::uint64_t>(seconds), " s)");
    write_stderr(line);
    drawn_ = true;
  }
}

}  // namespace orvel_tool
