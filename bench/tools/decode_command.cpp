// `orvel decode LAYOUT RESULT -o REPORT` on the whole 1,472-tile sample board. Prints, with the
// goals they are judged by:
// - the command's peak resident memory against the size of its two input files (at most 2×);
// - the time to free the decoded report and the layout it came from (at most 0.03 s together);
// - the time of `ProfileLayout::decode` against the same decoding into records that own every
//   text and list (each step copied, as the records once were), measured in the same run (at
//   most 1.0×).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "bench/stopwatch.hpp"
#include "bench/tools/command_run.hpp"
#include "orvel_io/json.hpp"
#include "orvel_runtime/profile_layout.hpp"

namespace fs = std::filesystem;

namespace {

// Each round repeats every measurement; times keep their minimum over the rounds, while the
// command's peak memory keeps its maximum.
constexpr int ROUNDS = 3;
constexpr std::string_view BENCHMARK = "decode-command";
constexpr double PEAK_GOAL = 2.0;
constexpr double FREE_GOAL_SECONDS = 0.03;
constexpr double DECODE_GOAL = 1.0;
// Given both to the in-process decode and to the command's `--clock-hz`, so the two decode with
// the same clock.
constexpr std::uint64_t CLOCK_HZ = 1850000000;

using orvel_bench::BestTime;
using orvel_bench::Clock;
using orvel_bench::seconds_since;

[[noreturn]] void fail(const std::string& message) { orvel_bench::fail(BENCHMARK, message); }

// Records that own every text and list, as the profile records did before they shared: the
// baseline of the decoding time.
struct OwnedMetadata {
  std::string name;
  std::string value;
};
struct OwnedStep {
  std::uint32_t local_index = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string operation;
  orvel_package::ProfileStepKind kind = orvel_package::ProfileStepKind::Exchange;
  std::string kernel;
  std::vector<OwnedMetadata> metadata;
};
struct OwnedSample {
  // A whole copy of the step, strings and metadata included, so every sample pays for its own
  // allocations.
  OwnedStep step;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
};
struct OwnedTileLayout {
  std::uint32_t physical_tile = 0;
  // Byte position of this tile's samples, counted from the layout's `output_offset` within the
  // result and not from the start of the file.
  std::size_t file_offset = 0;
  std::vector<OwnedStep> steps;
  // Selects how samples are packed: true means one shared word per step boundary, false a separate
  // start and end word per step.
  bool boundary_samples = false;
};
struct OwnedTile {
  std::uint32_t physical_tile = 0;
  std::vector<OwnedSample> samples;
};

// Deep-copies the library's layout into owning records. The caller does this before starting the
// clock, so the conversion does not count towards the baseline. The references from `emplace_back`
// stay valid because each is used only until its own vector grows again.
std::vector<OwnedTileLayout> owned_layout(const orvel_runtime::ProfileLayout& layout) {
  std::vector<OwnedTileLayout> tiles;
  for (const auto& tile : layout.tiles) {
    OwnedTileLayout& owned = tiles.emplace_back();
    owned.physical_tile = tile.physical_tile;
    owned.file_offset = tile.file_offset;
    owned.boundary_samples = tile.boundary_samples;
    for (const auto& step : tile.steps) {
      OwnedStep& copy = owned.steps.emplace_back();
      // The values must follow the field order of `OwnedStep`; metadata starts empty and is filled
      // entry by entry below.
      copy = {step.local_index, step.phase,        step.epoch, step.operation.str(),
              step.kind,        step.kernel.str(), {}};
      for (const auto& entry : step.metadata) {
        copy.metadata.push_back({entry.name.str(), entry.value.str()});
      }
    }
  }
  return tiles;
}

// Assembles a little-endian word from single bytes, so `bytes` needs no alignment: 10 02 00 00 in
// hex gives 0x210, or 528. The casts come before the shifts so that a high top byte is not shifted
// as a signed int.
std::uint32_t read_u32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8U |
         static_cast<std::uint32_t>(bytes[2]) << 16U | static_cast<std::uint32_t>(bytes[3]) << 24U;
}

/// The decoding loop of the library over owned records (the inputs are known to fit).
std::vector<OwnedTile> owned_decode(const std::vector<OwnedTileLayout>& layout,
                                    const std::vector<std::uint8_t>& result,
                                    std::size_t output_offset) {
  std::vector<OwnedTile> report;
  report.reserve(layout.size());
  // Offsets are not checked from here on. `main` gets here only after `layout->decode` has
  // returned a report for the same layout and bytes.
  const std::uint8_t* area = result.data() + output_offset;
  for (const auto& tile : layout) {
    OwnedTile& out = report.emplace_back();
    out.physical_tile = tile.physical_tile;
    out.samples.reserve(tile.steps.size());
    // With boundary samples, n steps take n + 1 words, and the end of step k is also the start of
    // step k + 1. For k = 2, a stride of 4 reads the words at bytes 8 and 12; a stride of 8 reads
    // those at 16 and 20.
    const std::size_t stride = tile.boundary_samples ? 4 : 8;
    for (std::size_t k = 0; k < tile.steps.size(); ++k) {
      const std::uint8_t* at = area + tile.file_offset + k * stride;
      // Copying `tile.steps[k]` duplicates its strings and metadata list, which is the cost this
      // baseline exists to show.
      out.samples.push_back({tile.steps[k], read_u32(at), read_u32(at + 4)});
    }
  }
  return report;
}

// Returns an empty vector when the file cannot be opened; no error is reported here.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main() {
  const fs::path folder = fs::path(ORVEL_BENCH_ROOT) / "decode-command";
  // `fail` exits without reaching the cleanup at the end of `main`, so a stopped run can leave its
  // folder behind. It is cleared before anything is written.
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path board = folder / "board";
  orvel_bench::run_command({ORVEL_EXECUTABLE, "sample", board.string()}, folder / "time.txt",
                           BENCHMARK);
  const fs::path layout_path = board / "layout.json";
  const fs::path result_path = board / "result.bin";
  // Layout plus result, the denominator of the peak memory ratio.
  const auto input_bytes = fs::file_size(layout_path) + fs::file_size(result_path);

  // Each minimum is kept on its own, so the printed times may come from different rounds.
  BestTime read, decode, owned, free_report, free_layout, free_owned, command_time;
  long peak_kib = 0;
  std::size_t samples = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    const std::vector<std::uint8_t> result = read_bytes(result_path);
    auto start = Clock::now();
    auto layout = orvel_io::read_json_file<orvel_runtime::ProfileLayout>(layout_path);
    // The clock is read before the error check, so only the read itself is timed.
    read.add(seconds_since(start));
    if (!layout) {
      fail(layout.error().message());
    }

    start = Clock::now();
    auto report = layout->decode(result, CLOCK_HZ);
    decode.add(seconds_since(start));
    if (!report) {
      fail(report.error().message());
    }
    // Reset in every round, so the printed count is that of one report and not the sum over the
    // rounds.
    samples = 0;
    for (const auto& tile : report->tiles) {
      samples += tile.samples.size();
    }

    {
      // Needs the layout still filled, so this block has to come before the layout is released
      // below.
      auto owned_tiles = owned_layout(*layout);
      start = Clock::now();
      auto owned_report = owned_decode(owned_tiles, result, layout->output_offset);
      owned.add(seconds_since(start));
      start = Clock::now();
      // Emptying both here destroys their elements inside the timed span instead of at the closing
      // brace.
      owned_report = {};
      owned_tiles = {};
      free_owned.add(seconds_since(start));
    }

    start = Clock::now();
    // Overwriting the value releases the old report at a known point. The report goes before the
    // layout, so anything the two share is released only with the second, and the goal is
    // therefore checked on the sum of both times.
    report = orvel_package::ProfileReport{};
    free_report.add(seconds_since(start));
    start = Clock::now();
    layout = orvel_runtime::ProfileLayout{};
    free_layout.add(seconds_since(start));

    // Runs in a separate process, so its time also covers starting up, reading both inputs and
    // writing the report.
    const orvel_bench::CommandRun command = orvel_bench::run_command(
        {ORVEL_EXECUTABLE, "decode", layout_path.string(), result_path.string(), "--clock-hz",
         std::to_string(CLOCK_HZ), "-o", (folder / "report.json").string()},
        folder / "time.txt", BENCHMARK);
    command_time.add(command.seconds);
    peak_kib = std::max(peak_kib, command.peak_kib);
  }

  const double mib = 1024.0 * 1024.0;
  std::printf(
      "board: 1472 tiles, %zu samples; inputs %.1f MiB (layout %.1f MiB, result %.1f MiB)\n",
      samples, static_cast<double>(input_bytes) / mib,
      static_cast<double>(fs::file_size(layout_path)) / mib,
      static_cast<double>(fs::file_size(result_path)) / mib);
  std::printf("best of %d: read layout %.3f s, decode %.3f s, command %.3f s\n", ROUNDS,
              read.seconds, decode.seconds, command_time.seconds);

  // The peak is in KiB and the inputs are in bytes: a peak of 153,600 KiB on 100 MiB of inputs
  // gives 1.50.
  const double peak_ratio =
      static_cast<double>(peak_kib) * 1024.0 / static_cast<double>(input_bytes);
  const double freeing = free_report.seconds + free_layout.seconds;
  const double decode_ratio = decode.seconds / owned.seconds;
  bool met = true;
  // Once a goal is missed, `met` stays false, yet the later goals are still evaluated and printed.
  // A value equal to its goal counts as met.
  const auto verdict = [&met](bool ok) {
    met = met && ok;
    return ok ? "met" : "MISSED";
  };
  std::printf("orvel decode -o: peak resident %.1f MiB = %.2f x inputs (goal at most %.1f): %s\n",
              static_cast<double>(peak_kib) / 1024.0, peak_ratio, PEAK_GOAL,
              verdict(peak_ratio <= PEAK_GOAL));
  std::printf(
      "freeing report %.4f s + layout %.4f s = %.4f s (goal at most %.2f s; owned records "
      "%.4f s): %s\n",
      free_report.seconds, free_layout.seconds, freeing, FREE_GOAL_SECONDS, free_owned.seconds,
      verdict(freeing <= FREE_GOAL_SECONDS));
  std::printf("decode %.4f s / owned-record decode %.4f s = %.2f (goal at most %.1f): %s\n",
              decode.seconds, owned.seconds, decode_ratio, DECODE_GOAL,
              verdict(decode_ratio <= DECODE_GOAL));
  fs::remove_all(folder);
  // A missed goal gives exit status 1, the same status as `fail`, but only after all results are
  // printed and the folder is removed.
  return met ? 0 : 1;
}
