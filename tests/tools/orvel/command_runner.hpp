#pragma once

// Running the real `orvel` executable from a test, in a scratch folder of its own.

#include "tests/support/printers.hpp"
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace orvel_test {

namespace fs = std::filesystem;

/// What one run of the command left: its exit status and everything it printed.
struct Run {
  int status = -1;
  std::string out;
  std::string err;

  bool operator==(const Run&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Run& run) {
  return out << "Run{status " << run.status << ", out \"" << run.out << "\", err \"" << run.err
             << "\"}";
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  REQUIRE_MESSAGE(in.good(), "cannot read " << path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  REQUIRE_MESSAGE(out.good(), "cannot write " << path);
}

/// The names in `folder`, hidden ones included, in ascending order.
inline std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

/// An empty folder for the current test case, under the build tree; emptied again when reused.
inline fs::path scratch_folder(std::string_view name) {
  const fs::path folder = fs::path(ORVEL_TEST_ROOT) / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

/// Runs `orvel ARGS...` in `folder`, its standard input empty.
inline Run orvel(const fs::path& folder, const std::vector<std::string>& args) {
  const fs::path out_path = folder.parent_path() / (folder.filename().string() + ".stdout");
  const fs::path err_path = folder.parent_path() / (folder.filename().string() + ".stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<std::string> words{ORVEL_EXECUTABLE};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, ORVEL_EXECUTABLE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  REQUIRE(spawned == 0);
  int status = 0;
  REQUIRE(waitpid(pid, &status, 0) == pid);
  REQUIRE_MESSAGE(WIFEXITED(status), "orvel ended by signal " << WTERMSIG(status));
  return Run{WEXITSTATUS(status), read_file(out_path), read_file(err_path)};
}

/// `args` as one line, for messages.
inline std::string joined(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    line += line.empty() ? arg : " " + arg;
  }
  return line;
}

/// The words of a command line, split at spaces.
inline std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> result;
  std::istringstream in{std::string(line)};
  for (std::string word; in >> word;) {
    result.push_back(word);
  }
  return result;
}

}  // namespace orvel_test
