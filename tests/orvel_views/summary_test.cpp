// The profile summary on a fixture whose totals are known.

#include "orvel_views/summary.hpp"

#include <string>

#include "tests/support/printers.hpp"

namespace {

using orvel_package::CycleSample;
using orvel_package::ProfileReport;
using orvel_package::ProfileStep;
using orvel_package::ProfileStepKind;

// The indices, kernel and metadata stay zero or empty; a sample here is told apart by its kind,
// its operation and its two counter readings.
CycleSample sample(ProfileStepKind kind, std::string operation, std::uint32_t start,
                   std::uint32_t end) {
  return {ProfileStep{0, 0, 0, std::move(operation), kind, {}, {}}, start, end};
}

}  // namespace

TEST_CASE("the summary totals each operation and ranks the slowest tiles") {
  // 10,625 cycles in all. Tile 5 runs from its first reading, 100, across a gap of 4,294,963,565
  // cycles to the wrapping idle step, which ends 4,294,967,306 cycles after tile 70's first
  // reading, 0: 2,321,603.949 microseconds at 1.85 GHz. The median tile is tile 5, with 3,641
  // cycles (tile 70 lies 3,343 cycles or 91.8% above it). On the kx4 board, logical tiles 95, 182
  // and 274 lie on physical tiles 70, 5 and 9.
  //  Exchange and synchronisation tie at 1,250 (kind order decides), w and
  // x tie at 1,051 (name order decides), w's mean of 525.5 rounds up, the idle step wraps the
  // counter, and an operation name carrying a terminal escape is shown without it.
  ProfileReport report;
  report.clock_hz = 1'850'000'000;
  report.tiles.push_back({5,
                          {sample(ProfileStepKind::Compute, "gemm", 100, 1100),
                           sample(ProfileStepKind::Compute, "gemm", 1100, 3100),
                           sample(ProfileStepKind::Exchange, "exchange", 3100, 3725),
                           sample(ProfileStepKind::Idle, "idle", 4294967290U, 10)}});
  report.tiles.push_back({70,
                          {sample(ProfileStepKind::Compute, "gemm", 0, 3000),
                           sample(ProfileStepKind::Synchronization, "sync", 3000, 3625),
                           sample(ProfileStepKind::Exchange, "exchange", 3625, 4250),
                           sample(ProfileStepKind::Synchronization, "sync", 4250, 4875),
                           sample(ProfileStepKind::Compute, "add\x1b[0m", 4875, 4882),
                           sample(ProfileStepKind::Compute, "w", 5000, 5525),
                           sample(ProfileStepKind::Compute, "w", 6000, 6526),
                           sample(ProfileStepKind::Compute, "x", 7000, 8051)}});
  report.tiles.push_back({9, {}});
  CHECK(orvel_views::profile_summary(report) ==
        "Profile of 3 tiles: 12 samples, 10,625 cycles at 1,850,000,000 Hz\n"
        "Elapsed: 2,321,603.949 \u00B5s (4,294,967,306 cycles), from the earliest first reading "
        "to the latest last reading\n"
        "\n"
        "kind             operation  count  total cycles   mean    min    max  share\n"
        "---------------  ---------  -----  ------------  -----  -----  -----  -----\n"
        "Compute          gemm           3         6,000  2,000  1,000  3,000  56.5%\n"
        "Exchange         exchange       2         1,250    625    625    625  11.8%\n"
        "Synchronization  sync           2         1,250    625    625    625  11.8%\n"
        "Compute          w              2         1,051    526    525    526   9.9%\n"
        "Compute          x              1         1,051  1,051  1,051  1,051   9.9%\n"
        "Idle             idle           1            16     16     16     16   0.2%\n"
        "Compute          add\xEF\xBF\xBD[0m        1             7      7      7      7   0.1%\n"
        "\n"
        "The 3 slowest tiles by total cycles, against the median tile's 3,641 cycles\n"
        "rank  tile                   row  column  samples  total cycles  above median\n"
        "----  ---------------------  ---  ------  -------  ------------  ------------\n"
        "   1  tile 95 (physical 70)    1       6        8         6,984        +91.8%\n"
        "   2  tile 182 (physical 5)    0       5        4         3,641          0.0%\n"
        "   3  tile 274 (physical 9)    0       9        0             0       -100.0%\n");
}

TEST_CASE("a report without samples says so") {
  CHECK(orvel_views::profile_summary(ProfileReport{0, {}}) ==
        "Profile of 0 tiles: 0 samples, 0 cycles\n\nNo samples.\n");
  CHECK(orvel_views::profile_summary(ProfileReport{1000, {{4, {}}}}) ==
        "Profile of 1 tiles: 0 samples, 0 cycles at 1,000 Hz\n\nNo samples.\n");
}

TEST_CASE("the summary lists the ten slowest of more tiles, slowest first") {
  ProfileReport report;
  for (std::uint32_t tile = 0; tile < 12; ++tile) {
    report.tiles.push_back({tile, {sample(ProfileStepKind::Compute, "c", 0, 100 * (tile + 1))}});
  }
  const std::string summary = orvel_views::profile_summary(report);
  // Twelve tiles of 100 to 1,200 cycles: the median is the mean of 600 and 700, 650.
  const auto heading =
      summary.find("The 10 slowest tiles by total cycles, against the median tile's 650 cycles\n");
  REQUIRE(heading != std::string::npos);
  const std::string slowest = summary.substr(heading);
  CHECK(slowest.find("\n   1  tile 275 (physical 11)    0      11        1         1,200"
                     "        +84.6%\n") != std::string::npos);
  CHECK(slowest.find("\n   6  tile 93 (physical 6)      0       6        1           700"
                     "         +7.7%\n") != std::string::npos);
  CHECK(slowest.find("\n  10  tile 1 (physical 2)       0       2        1           300"
                     "        -53.8%\n") != std::string::npos);
  CHECK(slowest.find("\n  11") == std::string::npos);
  CHECK(slowest.ends_with("-53.8%\n"));
}

TEST_CASE("a summary without a clock gives cycles; tiles off the board and medians of 0") {
  // Median of the totals 0, 0 and 30 is 0: a tile above it has no percentage. Physical tile
  // 5000 is not on the kx4 board; 0 and 2 hold logical tiles 0 and 1.
  ProfileReport report;
  report.tiles.push_back({5000, {sample(ProfileStepKind::Compute, "c", 10, 40)}});
  report.tiles.push_back({0, {}});
  report.tiles.push_back({2, {sample(ProfileStepKind::Compute, "c", 40, 40)}});
  CHECK(orvel_views::profile_summary(report) ==
        "Profile of 3 tiles: 2 samples, 30 cycles\n"
        "Elapsed: 30 cycles, from the earliest first reading to the latest last reading\n"
        "\n"
        "kind     operation  count  total cycles  mean  min  max   share\n"
        "-------  ---------  -----  ------------  ----  ---  ---  ------\n"
        "Compute  c              2            30    15    0   30  100.0%\n"
        "\n"
        "The 3 slowest tiles by total cycles, against the median tile's 0 cycles\n"
        "rank  tile                 row  column  samples  total cycles  above median\n"
        "----  -------------------  ---  ------  -------  ------------  ------------\n"
        "   1  physical tile 5000    78       8        1            30           n/a\n"
        "   2  tile 0 (physical 0)    0       0        0             0          0.0%\n"
        "   3  tile 1 (physical 2)    0       2        1             0          0.0%\n");
  // On a topology of its own, physical tile 5000 has a logical number.
  CHECK(orvel_views::profile_summary(report, orvel_exchange::Topology{{5000, 0}})
            .find("   1  tile 0 (physical 5000)   78       8") != std::string::npos);
}
