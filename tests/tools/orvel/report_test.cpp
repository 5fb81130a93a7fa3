// `orvel report`, run for real on a sample: the page holds everything it shows, its data reads
// back as the memory profile `orvel memory-profile` writes, and bad input is refused.

#include <cstdint>
#include <string>
#include <vector>

#include "orvel_io/json.hpp"
#include "tests/support/printers.hpp"
#include "tests/tools/orvel/command_runner.hpp"

using namespace orvel_test;

namespace {

using orvel_package::memory_profile::MemoryProfile;

/// The bytes of base64 `text`, decoded here.
std::vector<std::uint8_t> from_base64(std::string_view text) {
  // Six bits per character collect in `word`, and a byte is taken off as soon as eight are there.
  // For "TWFu", T (19) leaves 6 bits, W (22) makes 12, and the top eight of those are 0x4D, which
  // leaves 4 bits for the next byte.
  std::vector<std::uint8_t> bytes;
  std::uint32_t word = 0;
  int bits = 0;
  for (const char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    if (c >= '0' && c <= '9') value = c - '0' + 52;
    if (c == '+') value = 62;
    if (c == '/') value = 63;
    // Padding, line breaks and other characters outside the alphabet are skipped, not refused.
    // Fewer than eight bits left over at the end are dropped.
    if (value < 0) {
      continue;
    }
    // `word` is not cleared between bytes. Old bits shift off its top, which is well defined for
    // an unsigned type, and the cast to one byte below cuts away what was already taken. At most
    // 12 bits are ever pending.
    word = word << 6 | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(word >> bits));
    }
  }
  return bytes;
}

/// The u32 array of the page's blob `id`.
std::vector<std::uint32_t> blob(const std::string& page, const std::string& id) {
  const std::string open = "<script type=\"application/octet-stream\" id=\"" + id + "\">";
  const std::size_t start = page.find(open);
  // Without this stop, the arithmetic below would cut its slice from a position that does not
  // exist.
  REQUIRE(start != std::string::npos);
  // Searching from the opening tag finds the end of this blob, not of a script that stands earlier
  // in the page.
  const std::size_t end = page.find("</script>", start);
  const auto bytes = from_base64(std::string_view(page).substr(start + open.size(), end - start - open.size()));
  REQUIRE(bytes.size() % 4 == 0);
  std::vector<std::uint32_t> values;
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    // Little-endian, put together by hand so that the result does not depend on the byte order of
    // the host: 01 02 00 00 gives 0x0201, 513.
    values.push_back(std::uint32_t{bytes[i]} | std::uint32_t{bytes[i + 1]} << 8 |
                     std::uint32_t{bytes[i + 2]} << 16 | std::uint32_t{bytes[i + 3]} << 24);
  }
  return values;
}

// A sample of four tiles and its memory profile, made by the tool itself in the constructor. The
// test cases use graph.json, layout.json, result.bin, regions.json and reservations.json from this
// folder without creating them, so the `sample` command must have written them.
struct ReportSample {
  fs::path folder;
  /// In a folder of its own for each test case, which ctest runs in parallel.
  explicit ReportSample(std::string_view name) : folder(scratch_folder(name)) {
    // The tile count and the seed are fixed because the tests rely on them: the report line names
    // 4 tiles, and the comparison expects the base tiles 0 to 3.
    REQUIRE(orvel(folder, {"sample", ".", "--tiles", "4", "--seed", "9"}).status == 0);
    REQUIRE(orvel(folder, {"memory-profile", "graph.json", "-o", "profile.json"}).status == 0);
  }
  Run run(const std::vector<std::string>& args) const { return orvel(folder, args); }
};

}  // namespace

TEST_CASE("orvel report: one page that holds its data, script and style") {
  const ReportSample sample("report-page");
  auto profile = orvel_io::read_json_file<MemoryProfile>(sample.folder / "profile.json");
  REQUIRE(profile.has_value());
  // The expected columns are gathered tile by tile in the order of the profile. The blobs are
  // compared element by element, so the page must keep that order too.
  std::size_t regions = 0;
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint32_t> addresses;
  for (const auto& tile : profile->tiles) {
    regions += tile.regions.size();
    for (const auto& region : tile.regions) {
      sizes.push_back(region.size);
      addresses.push_back(region.address);
    }
  }
  const Run run = sample.run({"report", "graph.json", "--layout", "layout.json", "--result",
                              "result.bin", "--clock-hz", "1850000000", "--regions", "regions.json",
                              "-o", "report.html"});
  // A small sample has between 1,000 and 9,999 regions: one separator, written by hand here.
  REQUIRE((regions >= 1000 && regions < 10000));
  // Puts the separator after the first digit, 1234 becoming "1,234". That is right for four digits
  // only, which the requirement above ensures.
  const std::string count = std::to_string(regions);
  // Comparing the whole `Run` also checks that nothing was written to stderr.
  CHECK(run == Run{0, "report of 4 tiles and " + count.substr(0, 1) + "," + count.substr(1) +
                          " regions written to report.html\n", ""});
  const std::string page = read_file(sample.folder / "report.html");
  CHECK(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n"));
  CHECK(page.find("<title>orvel report: graph.json</title>") != std::string::npos);
  // Nothing is fetched: no address of anything outside the file, no source or link attributes.
  for (const char* outside : {"://", " src=", " href=", "<link", "@import", "fetch("}) {
    // Names the string being looked for when the check fails, since the loop shares one line.
    CAPTURE(outside);
    CHECK(page.find(outside) == std::string::npos);
  }
  CHECK(page.find("\"profile\":{\"clock_hz\":1850000000,\"tiles\":4,") != std::string::npos);
  CHECK(page.find("{\"name\":\"embedding\",\"start\":0,\"end\":1}") != std::string::npos);
  CHECK(blob(page, "r0-size") == sizes);
  CHECK(blob(page, "r0-address") == addresses);

  // The memory profile itself gives the same page, without the profile.
  CHECK(sample.run({"report", "profile.json", "-o", "from-profile.html"}).status == 0);
  const std::string again = read_file(sample.folder / "from-profile.html");
  CHECK(blob(again, "r0-size") == sizes);
  CHECK(again.find("\"profile\":") == std::string::npos);
}

TEST_CASE("orvel report: names cannot end the page's script") {
  const fs::path folder = scratch_folder("report-names");
  const MemoryProfile profile{
      0, 0x1000, {{0, 0, {{0x10, 0x20, "home", "</script><!--x <b>", 1, 0, 2}}}}};
  write_file(folder / "profile.json", orvel_io::to_json(profile));
  REQUIRE(orvel(folder, {"report", "profile.json", "-o", "page.html"}).status == 0);
  const std::string page = read_file(folder / "page.html");
  CHECK(page.find("</script><!--x") == std::string::npos);
  // Pins the exact escape: only `<` is replaced, while `>` and `/` stay as they are.
  CHECK(page.find("\"\\u003c/script>\\u003c!--x \\u003cb>\"") != std::string::npos);
}

TEST_CASE("orvel report: with a baseline, and the refusals") {
  const ReportSample sample("report-baseline");
  // `other` differs from the fixture's sample in its seed alone, so both have four tiles and can
  // be compared. `small` has two, which gives the refusal of unequal boards further down.
  REQUIRE(orvel(sample.folder, {"sample", "other", "--tiles", "4", "--seed", "10"}).status == 0);
  REQUIRE(orvel(sample.folder, {"sample", "small", "--tiles", "2"}).status == 0);
  REQUIRE(orvel(sample.folder, {"relocate", "graph.json", "reservations.json", "-o",
                                "relocated.json", "--records", "moves.json"})
              .status == 0);
  const Run compared = sample.run({"report", "graph.json", "--baseline", "other/graph.json", "-o", "compared.html"});
  CHECK(compared.status == 0);
  // Only the end of the line is compared, because this test does not count the regions that stand
  // before it.
  CHECK(compared.out.ends_with(" regions written to compared.html, compared with other/graph.json\n"));
  const std::string page = read_file(sample.folder / "compared.html");
  CHECK(page.find("<title>orvel report: graph.json against other/graph.json</title>") != std::string::npos);
  CHECK(page.find("\"comparison\":{\"base_tile\":[0,1,2,3],") != std::string::npos);
  // A relocated graph with its records: one move per record that finds its region.
  CHECK(sample.run({"report", "relocated.json", "--records", "moves.json", "-o", "moved.html"}).status == 0);
  auto moves = orvel_io::read_json_file<std::vector<orvel_runtime::RelocationRecord>>(sample.folder / "moves.json");
  REQUIRE(moves.has_value());
  REQUIRE_FALSE(moves->empty());
  const auto moved = blob(read_file(sample.folder / "moved.html"), "r0-moved");
  // The blob holds four u32 values for each record, so 3 records would give 12. A record that
  // found no region would make it shorter.
  CHECK(moved.size() == 4 * moves->size());

  // One refused command line with the status, stdout and stderr it must give. Status 1 is for a
  // comparison that cannot be made, 2 for wrong usage or a wrong document.
  struct Case {
    std::vector<std::string> args;
    Run expected;
  };
  const Case cases[] = {
      {{"report", "graph.json", "--baseline", "small/graph.json", "-o", "never.html"},
       {1, "", "the boards differ in size: 2 tiles in the base run, 4 in the new one\n"}},
      {{"report", "graph.json", "--layout", "layout.json", "-o", "never.html"},
       {2, "", "--layout requires --result\nRun with --help for more information.\n"}},
      {{"report", "graph.json", "--layout", "layout.json", "--result", "result.bin", "-o", "never.html"},
       {2, "", "--clock-hz: the clock frequency must be at least 1 Hz\n"}},
      {{"report", "graph.json", "--baseline-profile", "report.json", "-o", "never.html"},
       {2, "", "--baseline-profile requires --baseline\nRun with --help for more information.\n"}},
      {{"report", "regions.json", "-o", "never.html"},
       {2, "", "regions.json: a document of kind \"static-profile-regions\"; expected an executable "
               "graph, a memory profile or a profile report\n"}},
      {{"report", "graph.json", "-o", "graph.json"}, {2, "", ""}},
      {{"report", "graph.json"}, {2, "", "--output is required\nRun with --help for more information.\n"}},
  };
  for (const Case& c : cases) {
    CAPTURE(joined(c.args));
    const Run run = sample.run(c.args);
    CHECK(run.status == c.expected.status);
    CHECK(run.out == c.expected.out);
    // An empty `err` means that the message is not compared, not that stderr must be empty. The
    // row that names its input as its output uses this and pins the status alone.
    if (!c.expected.err.empty()) {
      CHECK(run.err == c.expected.err);
    }
  }
  // Checked once for all the rows above that name this file: a refused run must leave no output
  // behind, not even an empty one.
  CHECK_FALSE(fs::exists(sample.folder / "never.html"));
  // `diff` is run here as well, so that both commands keep an example in their help that starts
  // with their own name.
  for (const std::string command : {"report", "diff"}) {
    const Run help = sample.run({command, "--help"});
    CHECK(help.status == 0);
    CHECK(help.out.find("\nExample:\n  orvel " + command + " ") != std::string::npos);
  }
}
