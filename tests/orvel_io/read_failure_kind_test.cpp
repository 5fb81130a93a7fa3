// A file that cannot be read and a document that does not parse are told apart by their kinds.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "orvel_io/json.hpp"
#include "orvel_support/str_cat.hpp"
#include "tests/support/printers.hpp"

using orvel_runtime::ErrorKind;

TEST_CASE("read failures are unreadable files or malformed documents") {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto directory = std::filesystem::temp_directory_path() /
                         orvel_support::str_cat("orvel-read-kind-", ::getpid());
  std::filesystem::create_directories(directory);
  using Topology = orvel_exchange::Topology;

  const auto missing = orvel_io::read_json_file<Topology>(directory / "none.json");
  REQUIRE_FALSE(missing.has_value());
  CHECK(missing.error().kind() == ErrorKind::Unreadable);
  CHECK(missing.error().detail().system == std::errc::no_such_file_or_directory);

  // On Linux a directory can be opened for reading and fails only when it is read, so this differs
  // from the missing file above.
  const auto folder = orvel_io::read_json_file<Topology>(directory);
  REQUIRE_FALSE(folder.has_value());
  CHECK(folder.error().kind() == ErrorKind::Unreadable);
  CHECK(folder.error().detail().system == std::errc::is_a_directory);

  { std::ofstream(directory / "bad.json") << R"({"orvel": "topology", "version": 1, "value": 7})"; }
  // The stream above was a temporary, already destroyed, so the file is closed and complete here.
  const auto bad = orvel_io::read_json_file<Topology>(directory / "bad.json");
  REQUIRE_FALSE(bad.has_value());
  CHECK(bad.error().kind() == ErrorKind::Malformed);
  // The file itself was read without trouble, so no system error may be attached; the message
  // instead leads to the value, where 7 stands for a topology.
  CHECK_FALSE(bad.error().detail().system);
  CHECK(bad.error().message().starts_with("/value: "));

  // Text from memory reports the same kind as a file's content does.
  const auto text = orvel_io::read_json<Topology>("{");
  REQUIRE_FALSE(text.has_value());
  CHECK(text.error().kind() == ErrorKind::Malformed);
  CHECK(orvel_io::read_json_kind("[").error().kind() == ErrorKind::Malformed);
  std::filesystem::remove_all(directory);
}
