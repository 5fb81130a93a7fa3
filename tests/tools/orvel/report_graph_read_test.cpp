// `orvel report` reads a graph as the writer writes it straight into the reader; one that starts
// so but is broken is refused with the reader's message, as any other broken graph.

#include <fstream>
#include <string>

#include "tests/support/printers.hpp"
#include "tests/tools/orvel/command_runner.hpp"

using namespace orvel_test;

TEST_CASE("orvel report: a graph that starts as a graph but breaks off is refused") {
  const fs::path folder = scratch_folder("report-graph-read");
  {
    // 60 bytes: the frame of a graph up to its schedule, and no more.
    std::ofstream out(folder / "broken.json", std::ios::binary);
    out << R"({"orvel":"executable-graph","version":1,"value":{"schedule":)";
  }
  CHECK(orvel(folder, {"report", "broken.json", "-o", "page.html"}) ==
        Run{2, "", "broken.json: byte 60: unexpected end of input\n"});
  CHECK_FALSE(fs::exists(folder / "page.html"));
  {
    // The kind is right but is not the first member: read the long way, and refused alike.
    std::ofstream out(folder / "late-kind.json", std::ios::binary);
    out << R"({"version":1,"orvel":"executable-graph","value":{"schedule":)";
  }
  CHECK(orvel(folder, {"report", "late-kind.json", "-o", "page.html"}) ==
        Run{2, "", "late-kind.json: byte 60: unexpected end of input\n"});
  CHECK_FALSE(fs::exists(folder / "page.html"));
}
