#pragma once

// Running `orvel` as a child process under conditions a test sets: its standard streams, umask,
// file-size limit, process limit, and signals sent to it while it runs.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/orvel/command_runner.hpp"

namespace orvel_test {

/// How a child ended: its exit status, or the signal that ended it.
struct Ending {
  int status = -1;
  int signal = 0;
  std::string out;
  std::string err;

  bool operator==(const Ending&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Ending& ending) {
  return out << "Ending{status " << ending.status << ", signal " << ending.signal << ", out \""
             << ending.out << "\", err \"" << ending.err << "\"}";
}

/// The conditions of one child. Descriptors of -1 mean: standard input empty, the output
/// streams captured in files beside the folder.
struct Conditions {
  int in = -1;
  int out = -1;
  int err = -1;
  std::optional<mode_t> umask;
  std::optional<rlim_t> file_size_limit;
  /// Runs the child with no process to spare (as an unprivileged user when started by root), so
  /// that it cannot start a thread.
  bool no_threads = false;
};

/// A running `orvel ARGS...` in `folder`.
class Child {
 public:
  Child(const fs::path& folder, const std::vector<std::string>& args, Conditions conditions = {})
      : out_path_(folder.parent_path() / (folder.filename().string() + ".child-out")),
        err_path_(folder.parent_path() / (folder.filename().string() + ".child-err")) {
    std::vector<std::string> words{ORVEL_EXECUTABLE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // With no process to spare, a sanitizer build cannot start its leak checker's thread at
    // exit: the check is left out of that run alone.
    constexpr std::string_view SANITIZER = "ASAN_OPTIONS=";
    std::vector<std::string> environment;
    std::string sanitizer;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (text.starts_with(SANITIZER)) {
        sanitizer = text.substr(SANITIZER.size());
      } else {
        environment.emplace_back(text);
      }
    }
    if (conditions.no_threads) {
      sanitizer += sanitizer.empty() ? "detect_leaks=0" : ":detect_leaks=0";
    }
    if (!sanitizer.empty()) {
      environment.push_back(std::string(SANITIZER) + sanitizer);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const std::string folder_name = folder.string();
    const int out = conditions.out >= 0
                        ? conditions.out
                        : ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = conditions.err >= 0
                        ? conditions.err
                        : ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = conditions.in >= 0 ? conditions.in : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    REQUIRE((out >= 0 && err >= 0 && in >= 0));
    pid_ = ::fork();
    REQUIRE(pid_ >= 0);
    if (pid_ == 0) {
      // Only calls that are safe after fork from here to exec.
      if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
          ::dup2(err, STDERR_FILENO) < 0 || ::chdir(folder_name.c_str()) != 0) {
        ::_exit(126);
      }
      // The test may ignore SIGPIPE for its feeding threads; the run starts as from a shell.
      ::signal(SIGPIPE, SIG_DFL);
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      if (conditions.umask) {
        ::umask(*conditions.umask);
      }
      if (conditions.file_size_limit) {
        const rlimit limit{*conditions.file_size_limit, *conditions.file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      if (conditions.no_threads) {
        const rlimit none{0, 0};
        if ((::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ||
            ::setrlimit(RLIMIT_NPROC, &none) != 0) {
          ::_exit(125);
        }
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    for (const int fd : {out, err, in}) {
      if (fd != conditions.out && fd != conditions.err && fd != conditions.in) {
        ::close(fd);
      }
    }
    captured_out_ = conditions.out < 0;
    captured_err_ = conditions.err < 0;
  }

  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// Sends `signal_number`; a child that has ended but is not yet waited for takes it harmlessly.
  void send(int signal_number) const { REQUIRE(::kill(pid_, signal_number) == 0); }

  /// Whether the child has ended (it stays a zombie until `wait`).
  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  Ending wait() {
    int status = 0;
    REQUIRE(::waitpid(pid_, &status, 0) == pid_);
    pid_ = -1;
    Ending ending;
    if (WIFEXITED(status)) {
      ending.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      ending.signal = WTERMSIG(status);
    }
    if (captured_out_) {
      ending.out = read_file(out_path_);
    }
    if (captured_err_) {
      ending.err = read_file(err_path_);
    }
    return ending;
  }

 private:
  fs::path out_path_;
  fs::path err_path_;
  pid_t pid_ = -1;
  bool captured_out_ = true;
  bool captured_err_ = true;
};

/// Runs `orvel ARGS...` in `folder` to its end.
inline Ending run_child(const fs::path& folder, const std::vector<std::string>& args,
                        Conditions conditions = {}) {
  Child child(folder, args, conditions);
  return child.wait();
}

/// Every regular file of `folder` (hidden ones included) with its content, and every other entry
/// with an empty one: what a failed run must leave exactly as it was.
inline std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    files[name] = entry.is_regular_file() && !entry.is_symlink() ? read_file(entry.path()) : "";
  }
  return files;
}

/// Both ends of a pipe, closed on exec.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    REQUIRE(::pipe2(ends, O_CLOEXEC) == 0);
    read = ends[0];
    write = ends[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_read() {
    if (read >= 0) {
      ::close(read);
      read = -1;
    }
  }
  void close_write() {
    if (write >= 0) {
      ::close(write);
      write = -1;
    }
  }
};

/// Writes all of `bytes` to `fd` (a thread feeds a child's pipe this way).
inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

/// Reads `fd` to its end (or to `limit` bytes).
inline std::string read_all(int fd, std::size_t limit = std::string::npos) {
  std::string text;
  char chunk[65536];
  while (text.size() < limit) {
    const ssize_t count = ::read(fd, chunk, std::min(sizeof chunk, limit - text.size()));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(count));
  }
  return text;
}

/// Runs `orvel ARGS...` in `folder` with `input` on its standard input, a pipe that a thread
/// feeds (so that an input larger than the pipe cannot hold up the run).
inline Ending run_with_input(const fs::path& folder, const std::vector<std::string>& args,
                             std::string_view input) {
  // A run that stops reading early must fail the feeder's write, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  Conditions conditions;
  conditions.in = pipe.read;
  Child child(folder, args, conditions);
  pipe.close_read();
  std::thread feeder([&] {
    write_all(pipe.write, input);
    pipe.close_write();
  });
  Ending ending = child.wait();
  feeder.join();
  return ending;
}

}  // namespace orvel_test
