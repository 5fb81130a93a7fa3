// What `orvel` tells its user: failures of standard output, unsigned options at their bounds,
// messages made safe for a terminal, a terminal with no thread to spare, and `validate` of a
// graph and of standard input.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "orvel_io/json.hpp"
#include "orvel_package/profile.hpp"
#include "tests/support/printers.hpp"
#include "tests/tools/orvel/child_process.hpp"
#include "tests/tools/orvel/command_runner.hpp"

using namespace orvel_test;

namespace {

// Makes the input files with the tool's own `sample` command, at a fixed seed so that counts such
// as 2,100 allocations on 3 tiles stay the same from run to run. A failed sample stops the test
// here, not later as a missing input.
fs::path sample_folder(std::string_view name, std::string_view tiles = "3") {
  const fs::path folder = scratch_folder(name);
  const Run run = orvel(folder, {"sample", ".", "--tiles", std::string(tiles), "--seed", "5"});
  REQUIRE(run.status == 0);
  return folder;
}

/// `shown` without progress lines, had a thread started after all: each is "\r\033[K", then
/// "<label>... (N s)" (with a size before the time, sometimes); whatever else reaches the
/// terminal is a failure.
std::string without_progress(std::string_view shown) {
  constexpr std::string_view CLEAR = "\r\x1b[K";
  std::string rest;
  while (!shown.empty()) {
    if (shown.starts_with(CLEAR)) {
      shown.remove_prefix(CLEAR.size());
      // The candidate line runs to the next "\r" or "\n"; if neither follows, find_first_of gives
      // npos and the line is all that is left.
      const std::string_view line = shown.substr(0, shown.find_first_of("\r\n"));
      if (line.find("...") != std::string_view::npos && line.ends_with(" s)")) {
        shown.remove_prefix(line.size());
      }
      // The clear sequence is gone by now, but a line that does not look like progress is still
      // there: the next turns of the loop copy it into the result one character at a time, so that
      // a stray message shows up in the caller's comparison.
      continue;
    }
    rest += shown.front();
    shown.remove_prefix(1);
  }
  return rest;
}

constexpr std::string_view USAGE_TAIL = "\nRun with --help for more information.\n";

}  // namespace

TEST_CASE("orvel: a failure to write standard output fails the run, in every command") {
  const fs::path folder = sample_folder("stdout-full");
  // Linux lets /dev/full be opened for writing and then fails each write with ENOSPC, the "No
  // space left on device" expected below.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  REQUIRE(full >= 0);
  const std::vector<std::vector<std::string>> commands = {
      {"validate", "schedule.json"},
      {"validate", "graph.json"},
      {"memory-profile", "graph.json"},
      {"relocate", "graph.json", "reservations.json", "-o", "relocated.json"},
      {"relocate", "graph.json", "reservations.json", "-o", "relocated.json", "-v"},
      {"profile-steps", "program.json", "schedule.json", "--granularity", "step", "-o",
       "steps.json"},
      {"decode", "layout.json", "result.bin", "--clock-hz", "1850000000"},
      {"decode", "layout.json", "result.bin", "--clock-hz", "1850000000", "--summary"},
      {"f143", "encode", "weights.f32", "-"},
      {"sample", "again", "--tiles", "1"},
      {"--help"},
      {"--version"},
      {"relocate", "--help"},
  };
  for (const auto& args : commands) {
    CAPTURE(joined(args));
    Conditions conditions;
    // Only standard output is full. Files named by -o still go to the scratch folder, so what
    // fails is the text the command prints about its work.
    conditions.out = full;
    CHECK(run_child(folder, args, conditions) ==
          Ending{2, 0, "", "standard output: No space left on device\n"});
  }
  // A failure of its own goes first, with its own status.
  Conditions conditions;
  conditions.out = full;
  // The message about the missing input is the whole of standard error; no line about standard
  // output follows it.
  CHECK(run_child(folder, {"validate", "missing.json"}, conditions) ==
        Ending{2, 0, "", "missing.json: cannot read: No such file or directory\n"});
  ::close(full);
}

TEST_CASE("orvel: unsigned 64-bit options take their largest value and refuse one past it") {
  const fs::path folder = sample_folder("u64-options");
  CHECK(orvel(folder, {"decode", "layout.json", "result.bin", "--clock-hz", "18446744073709551615",
                       "-o", "report.json"})
            .status == 0);
  const auto report =
      orvel_io::read_json_file<orvel_package::ProfileReport>(folder / "report.json");
  REQUIRE(report.has_value());
  // 2^64 - 1 has no exact double: a reader or writer that went through one would give 2^64
  // instead, so this equality covers the JSON path as well as the option.
  CHECK(report->clock_hz == 18446744073709551615U);
  CHECK(orvel(folder, {"sample", "max-seed", "--tiles", "1", "--seed", "18446744073709551615"})
            .status == 0);
  // Taken after the successful runs, whose files belong to the starting state; the refused runs
  // below must change nothing in it.
  const auto before = snapshot(folder);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Both places of the two-number --trace-phases are tried: the second is too large in one case,
  // the first negative in the other. The hexadecimal value is refused for its size, not for its
  // form.
  const Case cases[] = {
      {{"decode", "layout.json", "result.bin", "--clock-hz", "18446744073709551616", "-o",
        "r.json"},
       "--clock-hz: 18446744073709551616 is out of range (at most 18446744073709551615)"},
      {{"decode", "layout.json", "result.bin", "--clock-hz", "99999999999999999999999"},
       "--clock-hz: 99999999999999999999999 is out of range (at most 18446744073709551615)"},
      {{"decode", "layout.json", "result.bin", "--clock-hz", "0x10000000000000000"},
       "--clock-hz: 0x10000000000000000 is out of range (at most 18446744073709551615)"},
      {{"sample", "s", "--seed", "18446744073709551616"},
       "--seed: 18446744073709551616 is out of range (at most 18446744073709551615)"},
      {{"decode", "layout.json", "result.bin", "--clock-hz", "1", "--trace", "t.json",
        "--trace-phases", "0", "18446744073709551616"},
       "--trace-phases: 18446744073709551616 is out of range (at most 18446744073709551615)"},
      {{"decode", "layout.json", "result.bin", "--clock-hz", "1", "--trace", "t.json",
        "--trace-phases", "-1", "5"},
       "--trace-phases: -1 is negative"},
  };
  for (const Case& c : cases) {
    CAPTURE(joined(c.args));
    CHECK(orvel(folder, c.args) == Run{2, "", c.err + std::string(USAGE_TAIL)});
  }
  CHECK(snapshot(folder) == before);
}

TEST_CASE("orvel: messages escape control characters and stay short") {
  const fs::path folder = scratch_folder("message-escapes");
  struct Case {
    std::string name;
    std::string shown;
  };
  // U+009B is the one-character form of ESC [, so it is escaped although it is valid UTF-8. Bytes
  // that are not UTF-8 become \x escapes, while 'é' and '€' pass unchanged. The literal is split
  // before "2J" because the hex escape would otherwise take in the 2 as another digit.
  const Case cases[] = {
      {"red\x1b[31m.json", "red\\x1b[31m.json"},
      {"line\nbreak\t.json", "line\\nbreak\\t.json"},
      {"c1\xc2\x9b"
       "2J.json",
       "c1\\u009b2J.json"},
      {"del\x7f.json", "del\\x7f.json"},
      {"bad\xff\xc3.json", "bad\\xff\\xc3.json"},
      {"kept\xc3\xa9\xe2\x82\xac.json", "kept\xc3\xa9\xe2\x82\xac.json"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.shown);
    CHECK(orvel(folder, {"validate", c.name}) ==
          Run{2, "", c.shown + ": cannot read: No such file or directory\n"});
  }
  // A name of 3,000 bytes: the message keeps 768 bytes of its start and 256 of its end.
  std::string name;
  // Ten bytes at a time bring the name to exactly 3,000, in components short enough for the file
  // system, so the error is still a missing file. The error text adds 40 bytes: of 3,040, 1,024
  // are kept and 2,016 are reported as left out.
  while (name.size() < 3000) {
    name += "abcdefghi/";
  }
  const std::string message = name + ": cannot read: No such file or directory";
  const std::string expected = message.substr(0, 768) + "[... " +
                               std::to_string(message.size() - 1024) + " bytes left out ...]" +
                               message.substr(message.size() - 256) + "\n";
  CHECK(orvel(folder, {"validate", name}) == Run{2, "", expected});
  // A cut never splits a character: an 'é' across the cut is left out whole.
  std::string wide = std::string(767, 'a');
  // Counting from 0, the first 'é' takes bytes 767 and 768, so a start of 768 bytes would end in
  // the middle of it; the start has to stop at 767.
  while (wide.size() < 2500) {
    wide += "\xc3\xa9";
  }
  const Run run = orvel(folder, {"validate", wide});
  // Only the start is compared, since the system may refuse a single component this long with an
  // error other than the missing file above.
  CHECK(run.err.starts_with(std::string(767, 'a') + "[... "));
  // A key of 100 kB quoted by the reader.
  write_file(folder / "key.json", R"({"orvel":"schedule","version":1,"value":{")" +
                                      std::string(100000, 'k') + R"(":1}})");
  const Run key = orvel(folder, {"validate", "key.json"});
  CHECK(key.status == 2);
  // The kept 768 + 256 bytes, 30 bytes of note with a five-digit count and the newline make 1,055,
  // so a message that quoted the whole key could not pass.
  CHECK(key.err.size() < 1100);
  CHECK(key.err.starts_with("key.json: /value: unknown field \"kkkk"));
  CHECK(key.err.ends_with("kkkk\"\n"));
}

TEST_CASE("orvel: with stderr on a terminal and no thread to spare, the run goes on unshown") {
  const fs::path folder = sample_folder("no-threads");
  fs::permissions(folder, fs::perms(0777));
  // O_NOCTTY keeps the new terminal from becoming the test's controlling terminal. grantpt and
  // unlockpt must both succeed before the other side can be opened by its name.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  REQUIRE(master >= 0);
  REQUIRE((::grantpt(master) == 0 && ::unlockpt(master) == 0));
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  REQUIRE(terminal >= 0);
  std::string shown;
  // Read until the run's side closes (the test's own copy is closed once the run ended).
  std::thread reader([&] { shown = read_all(master); });
  Conditions conditions;
  conditions.err = terminal;
  conditions.no_threads = true;
  const Ending ending = run_child(folder, {"validate", "schedule.json"}, conditions);
  ::close(terminal);
  // The join has to follow the close above: while the test holds its copy of the terminal open,
  // the reader sees no end and would wait forever. The reader thread writes `shown`, so it may be
  // looked at only after this point.
  reader.join();
  ::close(master);
  CHECK(ending == Ending{0, 0, "ok: 2,100 allocations on 3 tiles\n", ""});
  CHECK(without_progress(shown) == "");
}

TEST_CASE("orvel validate: a schedule, a graph's schedule, a relocated graph, standard input") {
  // Sixteen tiles instead of three make schedule.json large enough for the standard input check at
  // the end, which requires more than 1 MiB.
  const fs::path folder = sample_folder("validate-kinds", "16");
  const Run schedule = orvel(folder, {"validate", "schedule.json"});
  REQUIRE(schedule.status == 0);
  CHECK(orvel(folder, {"validate", "graph.json"}) == schedule);
  REQUIRE(orvel(folder, {"relocate", "graph.json", "reservations.json", "-o", "relocated.json"})
              .status == 0);
  // Relocation moves allocations to other addresses but keeps their number and tiles, so a valid
  // result gives the very same line.
  CHECK(orvel(folder, {"validate", "relocated.json"}) == schedule);
  // Standard input, over 1 MiB, from a pipe.
  const std::string text = read_file(folder / "schedule.json");
  REQUIRE(text.size() > (std::size_t{1} << 20));
  CHECK(run_with_input(folder, {"validate", "-"}, text) == Ending{0, 0, schedule.out, ""});
}

TEST_CASE("orvel: bad usage quotes the command line escaped") {
  const fs::path folder = scratch_folder("usage-escapes");
  CHECK(orvel(folder, {"frob\x1b[2Jnicate"}) ==
        Run{2, "",
            "The following argument was not expected: frob\\x1b[2Jnicate\n"
            "Run with --help for more information.\n"});
  // The bell character is escaped in a message about an option's value too, not only in one about
  // an unknown argument.
  CHECK(orvel(folder, {"sample", ".", "--seed", "-1\x07"}) ==
        Run{2, "", "--seed: -1\\x07 is negative\nRun with --help for more information.\n"});
}
