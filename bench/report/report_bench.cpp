// The time `orvel report` takes to write the page of a sample, against the time to read the
// page's inputs alone: orvel-report-bench SAMPLE_DIR OUT.html prints one JSON line.
//
// Reading: the graph, the profile layout, the host result and the phase regions, as the command
// reads them. Writing: the same reads, then the memory profile, the decoded profile and the page
// written to OUT.html. Each is the best of three runs.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "bench/stopwatch.hpp"
#include "orvel_io/json.hpp"
#include "orvel_runtime/graph.hpp"
#include "orvel_runtime/profile_layout.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_runtime/memory_profile.hpp"
#include "orvel_views/report.hpp"

namespace {

struct Inputs {
  orvel_runtime::ExecutableGraph graph;
  orvel_runtime::ProfileLayout layout;
  std::vector<std::uint8_t> result;
  std::vector<orvel_runtime::StaticProfileRegion> regions;
};

template <typename T>
T read(const std::filesystem::path& path) {
  auto value = orvel_io::read_json_file<T>(path);
  if (!value) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), value.error().message().c_str());
    std::exit(1);
  }
  return std::move(*value);
}

Inputs read_inputs(const std::filesystem::path& dir) {
  Inputs inputs;
  inputs.graph = read<orvel_runtime::ExecutableGraph>(dir / "graph.json");
  inputs.layout = read<orvel_runtime::ProfileLayout>(dir / "layout.json");
  std::ifstream result(dir / "result.bin", std::ios::binary);
  inputs.result.assign(std::istreambuf_iterator<char>(result), std::istreambuf_iterator<char>());
  inputs.regions = read<std::vector<orvel_runtime::StaticProfileRegion>>(dir / "regions.json");
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: orvel-report-bench SAMPLE_DIR OUT.html\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  orvel_bench::BestTime reading;
  orvel_bench::BestTime writing;
  for (int round = 0; round < 3; ++round) {
    auto start = orvel_bench::Clock::now();
    { const Inputs inputs = read_inputs(dir); }
    reading.add(orvel_bench::seconds_since(start));

    start = orvel_bench::Clock::now();
    {
      const Inputs inputs = read_inputs(dir);
      orvel_views::ReportRun run;
      run.label = "graph.json";
      run.memory = *orvel_runtime::allocator_memory_profile(inputs.graph);
      run.profile = *inputs.layout.decode(inputs.result, 1'850'000'000);
      run.phase_regions = inputs.regions;
      std::ofstream out(argv[2], std::ios::binary);
      if (!orvel_views::write_report(out, run) || !out.flush()) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
      }
    }
    writing.add(orvel_bench::seconds_since(start));
  }
  std::printf("{\"read_seconds\": %.3f, \"write_seconds\": %.3f, \"ratio\": %.2f}\n",
              reading.seconds, writing.seconds, writing.seconds / reading.seconds);
  return 0;
}
