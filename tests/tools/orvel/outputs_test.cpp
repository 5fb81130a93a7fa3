// The outputs of `orvel`: never over an input or over each other however spelled, devices and
// FIFOs written through, modes kept, a set committed whole or not at all, temporaries removed on
// every handled signal.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "orvel_exchange/topology.hpp"
#include "orvel_io/json.hpp"
#include "orvel_runtime/blocked_data/f143.hpp"
#include "orvel_runtime/blocked_data/f143_block.hpp"
#include "orvel_sample/weights.hpp"
#include "tests/support/printers.hpp"
#include "tests/tools/orvel/child_process.hpp"
#include "tests/tools/orvel/command_runner.hpp"

using namespace orvel_test;

namespace {

/// `orvel sample` of 3 tiles in a scratch folder of the test's own.
fs::path sample_folder(std::string_view name, std::string_view seed = "5") {
  const fs::path folder = scratch_folder(name);
  // The folder passed to orvel is the one that relative arguments such as "." are resolved in,
  // which is why the tests can give a bare name and then look for it under folder.
  const Run run = orvel(folder, {"sample", ".", "--tiles", "3", "--seed", std::string(seed)});
  REQUIRE(run.status == 0);
  return folder;
}

// stat follows links, so for a symlink this is the mode of the file behind it. The mask drops the
// file-type bits: a regular file's 0100600 becomes 0600, which compares directly with the octal
// values in the tests.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  REQUIRE(::stat(path.c_str(), &status) == 0);
  return static_cast<mode_t>(status.st_mode & 07777U);
}

// lstat does not follow links, so a symlink to a FIFO does not count, and a path that is missing
// gives false instead of ending the test.
bool names_fifo(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

const std::vector<std::string> RELOCATE = {"relocate", "graph.json", "reservations.json"};

// args is taken by value, so appending to it leaves the shared RELOCATE as it was for the next
// case.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

/// The relocated graph and the command's line, from a plain run into regular files.
struct Relocated {
  std::string graph;
  // Printed on standard output when the graph goes to a file, and on standard error when the graph
  // itself takes standard output.
  std::string line;
};

// Gives the expected bytes for tests that send the same graph somewhere other than a regular file.
// The folder must already hold the sample's graph.json and reservations.json.
Relocated relocated(const fs::path& folder) {
  const Run run = orvel(folder, with(RELOCATE, {"-o", "plain.json"}));
  REQUIRE(run.status == 0);
  Relocated result{read_file(folder / "plain.json"), run.out};
  // Removed so that snapshots taken afterwards hold no trace of this helper run.
  fs::remove(folder / "plain.json");
  return result;
}

}  // namespace

TEST_CASE("orvel: an output that names an input or another output is refused, however spelled") {
  const fs::path folder = sample_folder("same-file");
  const std::string here = fs::canonical(folder).string();
  // The folder has to exist for spellings such as sub/../a.json to resolve at all.
  fs::create_directory(folder / "sub");
  fs::create_symlink("graph.json", folder / "graph-link.json");
  // This link dangles, since out.json does not exist: the clash between out-link.json and out.json
  // can be found only by following the link's text, not by comparing existing files.
  fs::create_symlink("sub/../out.json", folder / "out-link.json");
  // A hard link has a path of its own and nothing to resolve, so only the identity of the file
  // shows that writing to it would write over schedule.json.
  fs::create_hard_link(folder / "schedule.json", folder / "schedule-hard.json");
  write_file(folder / "topology.json", orvel_io::to_json(orvel_exchange::Topology::kx4()));
  const std::string input = ": is an input of this command; it is never written over\n";
  const std::string twice = ": is given for two outputs\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The message uses the spelling as it was typed, not a resolved path. For two outputs it is the
  // one given second: -o sub/../a.json with --records a.json reports a.json.
  const std::vector<Case> cases = {
      // Two outputs, the file not there yet.
      {with(RELOCATE, {"-o", "a.json", "--records", "./a.json"}), "./a.json" + twice},
      {with(RELOCATE, {"-o", "a.json", "--records", here + "/a.json"}), here + "/a.json" + twice},
      {with(RELOCATE, {"-o", "sub/../a.json", "--records", "a.json"}), "a.json" + twice},
      {with(RELOCATE, {"-o", "out-link.json", "--records", "out.json"}), "out.json" + twice},
      {with(RELOCATE, {"-o", "-", "--records", "-"}), "-" + twice},
      {{"memory-profile", "graph.json", "-o", "p.json", "--board", here + "/sub/../p.json"},
       here + "/sub/../p.json" + twice},
      {{"memory-profile", "graph.json", "--board", "b.svg", "--tile", "0", "--svg", "./b.svg"},
       "./b.svg" + twice},
      {{"decode", "layout.json", "result.bin", "--clock-hz", "1", "-o", "r.json", "--trace",
        here + "/r.json"},
       here + "/r.json" + twice},
      // An output over an input of each command.
      {{"memory-profile", "graph.json", "-o", "./graph.json"}, "./graph.json" + input},
      {{"memory-profile", "graph.json", "--board", "graph-link.json"}, "graph-link.json" + input},
      {{"memory-profile", "graph.json", "--tile", "0", "--svg", here + "/graph.json"},
       here + "/graph.json" + input},
      {with(RELOCATE, {"-o", "reservations.json"}), "reservations.json" + input},
      {with(RELOCATE, {"-o", "x.json", "--records", "sub/../graph.json"}),
       "sub/../graph.json" + input},
      {with(RELOCATE,
            {"-o", "x.json", "--topology", "topology.json", "--records", "./topology.json"}),
       "./topology.json" + input},
      {{"profile-steps", "program.json", "schedule.json", "--granularity", "step", "-o",
        "./program.json"},
       "./program.json" + input},
      {{"profile-steps", "program.json", "schedule.json", "--granularity", "step", "-o",
        "schedule-hard.json"},
       "schedule-hard.json" + input},
      {{"profile-steps", "program.json", "schedule.json", "--granularity", "step", "--regions",
        "regions.json", "-o", here + "/regions.json"},
       here + "/regions.json" + input},
      {{"decode", "layout.json", "result.bin", "--clock-hz", "1", "-o", "./result.bin"},
       "./result.bin" + input},
      {{"decode", "layout.json", "result.bin", "--clock-hz", "1", "--trace", "sub/../layout.json"},
       "sub/../layout.json" + input},
      {{"f143", "encode", "weights.f32", here + "/weights.f32"}, here + "/weights.f32" + input},
      {{"f143", "decode", "weights.f32", "./sub/../weights.f32"}, "./sub/../weights.f32" + input},
  };
  // Taken once, before the loop: as each refused run must leave the folder unchanged, the same
  // snapshot serves every case, and a leftover from one would also show in those after it.
  const auto before = snapshot(folder);
  for (const Case& c : cases) {
    CAPTURE(joined(c.args));
    // Comparing the whole Run also pins standard output as empty, so a refused command prints no
    // result line before it fails.
    CHECK(orvel(folder, c.args) == Run{2, "", c.err});
    CHECK(snapshot(folder) == before);
  }
}

TEST_CASE("orvel: a FIFO output is written through and stays a FIFO") {
  const fs::path folder = sample_folder("fifo-output");
  const Relocated plain = relocated(folder);
  REQUIRE(::mkfifo((folder / "graph.fifo").c_str(), 0600) == 0);
  std::string received;
  // Opening a FIFO blocks until the other end is open too, so the reader needs a thread of its own
  // while this one waits for the run.
  std::thread reader([&] { received = read_file(folder / "graph.fifo"); });
  const Run run = orvel(folder, with(RELOCATE, {"-o", "graph.fifo", "--records", "moves.json"}));
  // The thread writes received, so it must be joined before the string is read below.
  reader.join();
  CHECK(run == Run{0, plain.line, ""});
  CHECK(received == plain.graph);
  // A rename onto the name would have left a regular file here, even with the right bytes in it.
  CHECK(names_fifo(folder / "graph.fifo"));
  CHECK(fs::exists(folder / "moves.json"));
}

TEST_CASE("orvel: a terminal output is written through, never replaced") {
  const fs::path folder = sample_folder("terminal-output");
  const Relocated plain = relocated(folder);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  REQUIRE(master >= 0);
  // Both calls must succeed before the slave side can be opened. The second pair of parentheses
  // hands the macro one finished bool instead of a bare && expression.
  REQUIRE((::grantpt(master) == 0 && ::unlockpt(master) == 0));
  // ptsname returns a pointer to storage that a later call may overwrite, so the name is copied
  // into a string at once.
  const std::string slave = ::ptsname(master);
  // Raw, so that the bytes arrive as written; held open, so that the master reads no end
  // before the run opens its side.
  const int held = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  REQUIRE(held >= 0);
  termios settings{};
  REQUIRE(::tcgetattr(held, &settings) == 0);
  ::cfmakeraw(&settings);
  // Without raw mode, output processing may turn each "\n" into "\r\n", and the bytes read from
  // the master would then differ from plain.graph.
  REQUIRE(::tcsetattr(held, TCSANOW, &settings) == 0);
  std::string received;
  // The read is bounded by the expected size because the master sees no end of file while held
  // keeps the slave side open.
  std::thread reader([&] { received = read_all(master, plain.graph.size()); });
  const Run run = orvel(folder, with(RELOCATE, {"-o", slave}));
  reader.join();
  ::close(held);
  ::close(master);
  CHECK(run == Run{0, plain.line, ""});
  CHECK(received == plain.graph);
}

TEST_CASE("orvel: - and /dev/stdout are standard output, and the command's line goes to stderr") {
  const fs::path folder = sample_folder("standard-output");
  const Relocated plain = relocated(folder);
  const auto before = snapshot(folder);
  for (const std::string name : {"-", "/dev/stdout"}) {
    CAPTURE(name);
    // The graph takes standard output here, so the line that normally appears there is expected in
    // the third field, standard error.
    CHECK(orvel(folder, with(RELOCATE, {"-o", name})) == Run{0, plain.graph, plain.line});
    CHECK(snapshot(folder) == before);
  }
  // The sample's weights are 65536 floats. Each becomes a one-byte code and each block of 32 adds
  // a scale byte: 65536 + 2048 = 67584 bytes.
  CHECK(orvel(folder, {"f143", "encode", "weights.f32", "-"}).out.size() == 65536 + 65536 / 32);
}

TEST_CASE("orvel: outputs keep the mode of the file they replace; new ones follow the umask") {
  const fs::path folder = sample_folder("modes");
  write_file(folder / "private.json", "old");
  fs::permissions(folder / "private.json", fs::perms(0600));
  write_file(folder / "shared.json", "old");
  // 0664 is wider than umask 022 allows for a new file (0644), so it survives only if the old mode
  // is applied explicitly. The 0600 above tests the other direction, a mode narrower than the
  // default.
  fs::permissions(folder / "shared.json", fs::perms(0664));
  fs::create_directory(folder / "real");
  write_file(folder / "real" / "moves.json", "old");
  fs::permissions(folder / "real" / "moves.json", fs::perms(0640));
  // The link's target is in another folder, so the replacement has to happen in real/, not beside
  // the link.
  fs::create_symlink("real/moves.json", folder / "moves-link.json");
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    CAPTURE(mask);
    // The two new names must be absent in each round, or the previous round's file would lend its
    // mode. In the first round there is nothing to remove, which is not an error.
    fs::remove(folder / "new.json");
    fs::remove(folder / "new.svg");
    Conditions conditions;
    conditions.umask = mask;
    CHECK(run_child(folder, with(RELOCATE, {"-o", "new.json", "--records", "private.json"}),
                    conditions)
              .status == 0);
    // The three masks give 0644 for 022, 0600 for 077 and 0666 for 0.
    CHECK(mode_of(folder / "new.json") == (0666 & ~mask));
    CHECK(mode_of(folder / "private.json") == 0600);
    CHECK(run_child(folder,
                    {"memory-profile", "graph.json", "-o", "shared.json", "--board", "new.svg"},
                    conditions)
              .status == 0);
    CHECK(mode_of(folder / "shared.json") == 0664);
    CHECK(mode_of(folder / "new.svg") == (0666 & ~mask));
    CHECK(run_child(folder, with(RELOCATE, {"-o", "x.json", "--records", "moves-link.json"}),
                    conditions)
              .status == 0);
    // Renaming onto the link's own name would have replaced the link with a regular file and left
    // real/moves.json untouched.
    CHECK(fs::is_symlink(folder / "moves-link.json"));
    CHECK(mode_of(folder / "real" / "moves.json") == 0640);
    // The mode alone would also be right if nothing had been written; the new content shows that
    // the target really was replaced.
    CHECK(
        read_file(folder / "real" / "moves.json").starts_with("{\"orvel\":\"relocation-records\""));
  }
}

TEST_CASE("orvel: an output name of 255 bytes works; one of 256 fails as the system says") {
  const fs::path folder = sample_folder("long-names");
  const Relocated plain = relocated(folder);
  // 250 + 5 = 255 bytes, the usual limit for one name. The temporary form .NAME.orvel-XXXXXX would
  // add 14 more and make 269, so a name this long cannot appear whole in its temporary's name.
  const std::string longest = std::string(250, 'n') + ".json";
  CHECK(orvel(folder, with(RELOCATE, {"-o", longest})) == Run{0, plain.line, ""});
  CHECK(read_file(folder / longest) == plain.graph);
  // Written over, too.
  CHECK(orvel(folder, with(RELOCATE, {"-o", longest})) == Run{0, plain.line, ""});
  // One byte more, 256, which the system itself rejects; the command passes on the system's
  // wording and exits with 2.
  const std::string too_long = "n" + longest;
  CHECK(orvel(folder, with(RELOCATE, {"-o", too_long})) ==
        Run{2, "", too_long + ": cannot write: File name too long\n"});
  const std::string folder_name(255, 'd');
  CHECK(orvel(folder, {"sample", folder_name, "--tiles", "1"}).status == 0);
  CHECK(fs::exists(folder / folder_name / "graph.json"));
}

TEST_CASE(
    "orvel: every handled signal removes the temporaries and leaves the outputs as they were") {
  const fs::path folder = sample_folder("signals");
  write_file(folder / "moves.json", "old");
  REQUIRE(::mkfifo((folder / "graph.fifo").c_str(), 0600) == 0);
  // Holds moves.json with its old content, so both a stray temporary and a replaced output would
  // make the later comparison fail.
  const auto before = snapshot(folder);
  for (const int signal_number :
       {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGPIPE}) {
    CAPTURE(signal_number);
    Child child(folder, with(RELOCATE, {"-o", "graph.fifo", "--records", "moves.json"}));
    // The graph (289 kB) does not fit the pipe: once a byte arrives, the run is held in its
    // commit, before any rename.
    const int reader = ::open((folder / "graph.fifo").c_str(), O_RDONLY | O_CLOEXEC);
    // The open above also returns only once the child has opened its end for writing, which ties
    // the two processes together without a sleep.
    REQUIRE(reader >= 0);
    CHECK(read_all(reader, 1) == "{");
    // SIGPIPE is provoked, not sent: closing the only reader makes the child's blocked write raise
    // it. For the other signals the reader stays open until the child has ended, or SIGPIPE could
    // end the run first.
    if (signal_number == SIGPIPE) {
      ::close(reader);
    } else {
      child.send(signal_number);
    }
    const Ending ending = child.wait();
    if (signal_number != SIGPIPE) {
      ::close(reader);
    }
    // The run must die of the signal itself, not exit with a code of its own: status is -1, the
    // signal is the one delivered, and both streams are empty.
    CHECK(ending == Ending{-1, signal_number, "", ""});
    CHECK(snapshot(folder) == before);
  }
  // SIGXFSZ is ignored: the run goes on to its end.
  Child child(folder, with(RELOCATE, {"-o", "graph.fifo", "--records", "moves.json"}));
  const int reader = ::open((folder / "graph.fifo").c_str(), O_RDONLY | O_CLOEXEC);
  REQUIRE(reader >= 0);
  CHECK(read_all(reader, 1) == "{");
  // Sent while the write is still blocked on the full pipe, the same point at which the signals
  // above end the run.
  child.send(SIGXFSZ);
  // Draining the pipe lets the blocked write finish, so it must come before the wait; the other
  // way round, parent and child would wait for each other.
  const std::string rest = read_all(reader);
  ::close(reader);
  CHECK(child.wait().status == 0);
  // The first byte was read separately, so this is the rest of a graph of about 289 kB; a graph
  // cut off at the signal would fall short.
  CHECK(rest.size() > 100000);
  CHECK(read_file(folder / "moves.json").starts_with("{\"orvel\":\"relocation-records\""));
}

TEST_CASE("orvel: a file-size limit fails the run with File too large and writes nothing") {
  const fs::path folder = sample_folder("file-size");
  write_file(folder / "out.json", "old");
  const auto before = snapshot(folder);
  Conditions limited;
  // Well under the graph's 289 kB, so the write of the graph crosses the limit. As SIGXFSZ is
  // ignored, the write returns an error that can be reported, and the run exits with 2 instead of
  // dying of the signal.
  limited.file_size_limit = 100000;
  CHECK(run_child(folder, with(RELOCATE, {"-o", "out.json", "--records", "moves.json"}), limited) ==
        Ending{2, 0, "", "out.json: cannot write: File too large\n"});
  // out.json still holds "old", and moves.json, the other output of the set, has not appeared.
  CHECK(snapshot(folder) == before);
  // A sample that fails removes the folders it created.
  CHECK(run_child(folder, {"sample", "new/deeper", "--tiles", "3"}, limited) ==
        Ending{2, 0, "", "new/deeper/graph.json: cannot write: File too large\n"});
  // Neither new nor new/deeper remains: the parent made on the way is removed as well as the
  // folder that was asked for.
  CHECK(snapshot(folder) == before);
}

TEST_CASE(
    "orvel sample: a folder that holds files needs --force, which replaces only the sample's") {
  const fs::path folder = sample_folder("sample-force", "5");
  // Seed 9 written to an empty folder is the model for what the forced run below must produce in
  // the first one.
  const fs::path other = sample_folder("sample-force-other", "9");
  write_file(folder / "mine.txt", "mine");
  const auto before = snapshot(folder);
  CHECK(orvel(folder, {"sample", ".", "--tiles", "3", "--seed", "9"}) ==
        Run{2, "", ".: is not empty; give --force to replace the sample's files in it\n"});
  CHECK(snapshot(folder) == before);
  CHECK(orvel(folder, {"sample", ".", "--tiles", "3", "--seed", "9", "--force"}) ==
        Run{0, "sample of 3 tiles written to .; see ./README.txt\n", ""});
  // A snapshot maps names to contents, so comparing with the other folder's plus mine.txt shows
  // that every sample file was replaced and that the foreign file was kept.
  auto expected = snapshot(other);
  expected["mine.txt"] = "mine";
  CHECK(snapshot(folder) == expected);
  // A regular file stands where a folder is needed, first as the parent in file/inner and then as
  // the target itself; both give the same system error.
  write_file(folder / "file", "x");
  CHECK(orvel(folder, {"sample", "file/inner"}) ==
        Run{2, "", "file/inner: cannot create: Not a directory\n"});
  CHECK(orvel(folder, {"sample", "file"}) == Run{2, "", "file: cannot create: Not a directory\n"});
}

TEST_CASE("orvel sample: a run interrupted before its renames leaves the old sample whole") {
  const fs::path folder = sample_folder("sample-interrupted", "5");
  fs::remove(folder / "weights.f32");
  // The FIFO takes the place of one sample file, so the forced run writes into it and stalls
  // there, with the other new files not yet renamed.
  REQUIRE(::mkfifo((folder / "weights.f32").c_str(), 0600) == 0);
  const auto before = snapshot(folder);
  for (const int signal_number : {SIGINT, SIGTERM}) {
    CAPTURE(signal_number);
    Child child(folder, {"sample", ".", "--tiles", "3", "--seed", "9", "--force"});
    const int reader = ::open((folder / "weights.f32").c_str(), O_RDONLY | O_CLOEXEC);
    REQUIRE(reader >= 0);
    // 256 KiB of weights do not fit the pipe: the run is held in its commit.
    CHECK(read_all(reader, 1).size() == 1);
    child.send(signal_number);
    // The reader is closed only after this wait, since closing it earlier could end the run by
    // SIGPIPE instead of the signal under test.
    CHECK(child.wait() == Ending{-1, signal_number, "", ""});
    ::close(reader);
    CHECK(snapshot(folder) == before);
  }
}

TEST_CASE("orvel f143: an input over 1 MiB from a pipe, read in chunks, as from a file") {
  const fs::path folder = scratch_folder("f143-pipe");
  // 1 MiB and three values: the last chunk holds a short block.
  const std::size_t count = (std::size_t{1} << 18) + 3;
  // 262144 + 3 = 262147 values, or 1048588 bytes: 12 more than 1 MiB.
  const std::vector<float> values = orvel_sample::sample_weights(count, 3);
  std::string bytes(count * 4, '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  write_file(folder / "in.f32", bytes);
  // The expectation: the library's encoding of every 32-value block.
  std::string expected;
  // 8192 full blocks cover 262144 values; the last pass starts there and takes min(32, 3) = 3.
  for (std::size_t start = 0; start < count; start += 32) {
    const auto block =
        std::span<const float>(values).subspan(start, std::min<std::size_t>(32, count - start));
    const std::int8_t scale = orvel_runtime::blocked_data::f143_scale(block);
    std::vector<std::uint8_t> codes(block.size());
    REQUIRE(orvel_runtime::blocked_data::f143_encode_block(block, scale, codes).has_value());
    // Each block is its scale byte followed by one code per value: 33 bytes for a full block, 4
    // for the last, 8192 * 33 + 4 = 270340 in all.
    expected += static_cast<char>(scale);
    expected.append(reinterpret_cast<const char*>(codes.data()), codes.size());
  }
  CHECK(orvel(folder, {"f143", "encode", "in.f32", "file.f143"}) == Run{0, "", ""});
  CHECK(read_file(folder / "file.f143") == expected);
  // Here "-" is the input, fed through a pipe, and the output is a regular file. The result must
  // equal the file-to-file one, however the reads happen to be split.
  CHECK(run_with_input(folder, {"f143", "encode", "-", "pipe.f143"}, bytes) ==
        Ending{0, 0, "", ""});
  CHECK(read_file(folder / "pipe.f143") == expected);
  CHECK(run_with_input(folder, {"f143", "decode", "-", "back.f32"}, expected) ==
        Ending{0, 0, "", ""});
  CHECK(orvel(folder, {"f143", "decode", "file.f143", "file-back.f32"}) == Run{0, "", ""});
  // The two decoded files are compared with each other, not with in.f32, because four-byte values
  // that pass through one-byte codes need not come back exactly; only the size must match the
  // input.
  CHECK(read_file(folder / "back.f32") == read_file(folder / "file-back.f32"));
  CHECK(read_file(folder / "back.f32").size() == bytes.size());
}

TEST_CASE("orvel: what a kill -9 leaves is named as --help says") {
  const fs::path folder = sample_folder("killed");
  write_file(folder / "moves.json", "old");
  REQUIRE(::mkfifo((folder / "graph.fifo").c_str(), 0600) == 0);
  const auto before = snapshot(folder);
  {
    Child child(folder, with(RELOCATE, {"-o", "graph.fifo", "--records", "moves.json"}));
    const int reader = ::open((folder / "graph.fifo").c_str(), O_RDONLY | O_CLOEXEC);
    REQUIRE(reader >= 0);
    CHECK(read_all(reader, 1) == "{");
    // SIGKILL cannot be caught, so no cleanup runs and whatever the commit had open stays on disk.
    child.send(SIGKILL);
    CHECK(child.wait().signal == SIGKILL);
    ::close(reader);
  }
  auto after = snapshot(folder);
  std::vector<std::string> leftovers;
  for (const auto& [name, content] : after) {
    if (!before.contains(name)) {
      leftovers.push_back(name);
    }
  }
  // The one leftover belongs to moves.json. The FIFO is written through and so has no temporary.
  REQUIRE(leftovers.size() == 1);
  const std::string prefix = ".moves.json.orvel-";
  CHECK(leftovers[0].starts_with(prefix));
  // The prefix is 18 characters, so the whole name has 24.
  CHECK(leftovers[0].size() == prefix.size() + 6);
  // The cast to unsigned char is needed because isalnum is undefined for negative values other
  // than EOF, and char may be signed.
  CHECK(std::all_of(leftovers[0].begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                    leftovers[0].end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }));
  CHECK(read_file(folder / "moves.json") == "old");
  const Run help = orvel(folder, {"--help"});
  CHECK(help.out.find("named .NAME.orvel-XXXXXX") != std::string::npos);
  CHECK(help.out.find("  find DIR -name '.*.orvel-" + std::string(6, '?') + "'\n") !=
        std::string::npos);
}

TEST_CASE(
    "orvel sample: a run ended by a signal leaves no folder it created, or the whole sample") {
  const fs::path folder = scratch_folder("sample-signalled");
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    CAPTURE(signal_number);
    // A round that ran to its end leaves a full sample, and the next run would be refused without
    // --force, so each round starts with no folder.
    fs::remove_all(folder / "new");
    Child child(folder, {"sample", "new/deeper", "--tiles", "3"});
    // The signal lands wherever the run has got to once its folder shows; each outcome is
    // checked in full.
    while (!fs::exists(folder / "new" / "deeper") && !child.exited()) {
      // Yields instead of sleeping, so the signal follows closely once the folder shows. The
      // exited() test ends the loop if the run is over before the folder has been seen.
      std::this_thread::yield();
    }
    child.send(signal_number);
    const Ending ending = child.wait();
    if (ending.signal != 0) {
      CHECK(ending.signal == signal_number);
      // Checks the outermost folder, so a run that removed only deeper and left new behind would
      // fail.
      CHECK(!fs::exists(folder / "new"));
    } else {
      CHECK(ending.status == 0);
      // Ten entries are the whole sample; fewer would mean that the run reported success with part
      // of it, more that a temporary was left.
      CHECK(entries(folder / "new" / "deeper").size() == 10);
    }
  }
}

TEST_CASE("orvel: a rename that fails in the commit puts back the outputs already renamed") {
  const fs::path folder = sample_folder("failing-rename");
  write_file(folder / "profile.json", "old");
  // A mode unlike the usual default, so that the check at the end can tell the restored file from
  // a newly created one.
  fs::permissions(folder / "profile.json", fs::perms(0600));
  REQUIRE(::mkfifo((folder / "board.fifo").c_str(), 0600) == 0);
  const auto before = snapshot(folder);
  // The smallest pipe, set before the run can write a byte (a pipe that already holds more
  // cannot shrink): the board does not fit, so its first byte shows the run in its commit, every
  // output open, none renamed. A writer of the test's own keeps the first read from ending
  // before the run has opened the FIFO.
  const int reader = ::open((folder / "board.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  REQUIRE(reader >= 0);
  // A nonblocking open for writing fails while nobody has the FIFO open for reading, so the reader
  // has to be opened first.
  const int keeper = ::open((folder / "board.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  REQUIRE(keeper >= 0);
  REQUIRE(::fcntl(reader, F_SETPIPE_SZ, 4096) >= 0);
  // Blocking again, or the first read would return at once with nothing available instead of
  // waiting for the run's first byte.
  REQUIRE(::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) & ~O_NONBLOCK) == 0);
  // Outputs in the order of the commit: profile.json, board.fifo (written through), tile.svg.
  Child child(folder, {"memory-profile", "graph.json", "-o", "profile.json", "--board",
                       "board.fifo", "--tile", "0", "--svg", "tile.svg"});
  // Once this byte is here the run holds its own write end, so keeper can go. It has to, since the
  // read to the end below would never finish while another writer was open.
  CHECK(read_all(reader, 1) == "<");
  ::close(keeper);
  // tile.svg turns into a folder: its rename, the last, fails.
  fs::create_directory(folder / "tile.svg");
  // Emptying the pipe releases the run, which then goes on to its renames.
  const std::string board = read_all(reader);
  ::close(reader);
  // More than the pipe can hold, which confirms that the run really was held when tile.svg was
  // turned into a folder.
  CHECK(board.size() > 4096);
  CHECK(child.wait() == Ending{2, 0, "", "tile.svg: cannot write: Is a directory\n"});
  auto expected = before;
  // A folder appears in a snapshot with empty content. It is the only difference allowed:
  // profile.json, renamed before the failure, must read "old" again.
  expected["tile.svg"] = "";
  CHECK(snapshot(folder) == expected);
  // Snapshots compare names and contents, so the restored file's mode needs a check of its own.
  CHECK(mode_of(folder / "profile.json") == 0600);
}
