// profile_board: profile steps and layout of every tile, all made in one pass over the schedule,
// and the counter readings of a simulated bulk-synchronous run.

#include "orvel_sample/board_profile.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_runtime/profile_tiles.hpp"
#include "orvel_sample/random.hpp"

namespace orvel_sample {

namespace {

using orvel_package::ProfileStep;
using orvel_package::ProfileStepKind;

/// Bytes of other results ahead of the profile area in the host result.
constexpr std::size_t OUTPUT_OFFSET = 128;
/// Tile blocks start on this boundary.
constexpr std::size_t BLOCK_ALIGNMENT = 16;
/// Cycles between one step's end reading and the next step's start reading in the pair form.
constexpr std::uint64_t READING_GAP = 6;
/// Tiles start counting at slightly different moments: up to this many cycles apart.
constexpr std::uint64_t START_SKEW = 4096;
constexpr std::uint64_t COUNTER_SPAN = std::uint64_t{1} << 32;

/// One tile's walk through its steps on the common timeline.
struct Walk {
  std::size_t step = 0;
  std::size_t call = 0;
  std::uint64_t time = 0;
  std::vector<std::uint64_t> readings;
};

class Run {
 public:
  Run(const Board& board, const std::vector<TileProfileInput>& inputs, const BoardOptions& options)
      : board_(board), inputs_(inputs), options_(options), walks_(inputs.size()) {
    for (std::size_t tile = 0; tile < walks_.size(); ++tile) {
      Walk& walk = walks_[tile];
      const std::size_t steps = board.layout.tiles[tile].steps.size();
      walk.readings.reserve(options.boundary_samples ? steps + 1 : 2 * steps);
      if (options.boundary_samples) {
        walk.readings.push_back(0);
      }
      randoms_.emplace_back(options.seed, tile, 0x7133);
    }
  }

  /// Every tile works up to its next synchronisation; the synchronisation ends for all of them
  /// once the last has arrived.
  std::vector<Walk> run() {
    while (true) {
      std::uint64_t barrier = 0;
      bool any = false;
      for (std::size_t tile = 0; tile < walks_.size(); ++tile) {
        advance(tile);
        if (at_sync(tile)) {
          barrier = std::max(barrier, walks_[tile].time);
          any = true;
        }
      }
      if (!any) {
        break;
      }
      for (std::size_t tile = 0; tile < walks_.size(); ++tile) {
        if (at_sync(tile)) {
          Walk& walk = walks_[tile];
          const std::uint64_t start = begin(walk);
          record(walk, start, std::max(barrier, start) + 40 + randoms_[tile].below(30));
          ++walk.step;
        }
      }
    }
    return std::move(walks_);
  }

 private:
  const std::vector<ProfileStep>& steps(std::size_t tile) const {
    return board_.layout.tiles[tile].steps;
  }

  bool at_sync(std::size_t tile) const {
    const Walk& walk = walks_[tile];
    return walk.step < steps(tile).size() &&
           steps(tile)[walk.step].kind == ProfileStepKind::Synchronization;
  }

  std::uint64_t begin(const Walk& walk) const {
    return options_.boundary_samples ? walk.time : walk.time + READING_GAP;
  }

  void record(Walk& walk, std::uint64_t start, std::uint64_t end) const {
    if (!options_.boundary_samples) {
      walk.readings.push_back(start);
    }
    walk.readings.push_back(end);
    walk.time = end;
  }

  void advance(std::size_t tile) {
    Walk& walk = walks_[tile];
    const TileProfileInput& input = inputs_[tile];
    Random& random = randoms_[tile];
    while (walk.step < steps(tile).size() && !at_sync(tile)) {
      const ProfileStep& step = steps(tile)[walk.step];
      std::uint64_t cycles = 0;
      switch (step.kind) {
        case ProfileStepKind::Exchange: {
          const std::uint32_t traffic =
              step.phase < input.traffic.size() ? input.traffic[step.phase] : 0;
          cycles = traffic == 0 ? 30 + random.below(10) : 90 + traffic / 8 + random.below(20);
          break;
        }
        case ProfileStepKind::Compute: {
          // One call at step granularity; every call of the phase at phase granularity.
          bool first = true;
          while (walk.call < input.calls.size() && input.calls[walk.call].first == step.phase) {
            cycles += input.calls[walk.call].second + (first ? 0 : 8);
            ++walk.call;
            first = false;
            if (options_.granularity != orvel_runtime::ProfileGranularity::Phase) {
              break;
            }
          }
          break;
        }
        case ProfileStepKind::Idle:
        case ProfileStepKind::Synchronization:
          cycles = 10 + random.below(6);
          break;
      }
      const std::uint64_t start = begin(walk);
      record(walk, start, start + cycles);
      ++walk.step;
    }
  }

  const Board& board_;
  const std::vector<TileProfileInput>& inputs_;
  const BoardOptions& options_;
  std::vector<Walk> walks_;
  std::vector<Random> randoms_;
};

}  // namespace

orvel_runtime::Result<void> profile_board(Board& board, const orvel_exchange::Topology& topology,
                                          const std::vector<TileProfileInput>& inputs,
                                          const BoardOptions& options) {
  auto& layout = board.layout;
  layout.output_offset = OUTPUT_OFFSET;
  std::size_t offset = 0;
  auto tiles = orvel_runtime::profile_steps_of_tiles(board.graph.schedule, board.programs,
                                                     options.granularity);
  if (!tiles) {
    return std::unexpected(std::move(tiles.error()));
  }
  layout.tiles.reserve(tiles->size());
  for (auto& profile : *tiles) {
    if (auto annotated = orvel_runtime::annotate_semantic_regions(profile.steps, board.regions);
        !annotated) {
      return annotated;
    }
    const auto block =
        orvel_runtime::profile_sample_block_size(profile.steps.size(), options.boundary_samples);
    if (!block) {
      return std::unexpected(block.error());
    }
    layout.tiles.push_back({topology.logical_to_physical[profile.tile], offset,
                            std::move(profile.steps), options.boundary_samples});
    offset += (*block + BLOCK_ALIGNMENT - 1) / BLOCK_ALIGNMENT * BLOCK_ALIGNMENT;
  }

  const std::vector<Walk> walks = Run(board, inputs, options).run();

  // Counters start a little apart and close to the top of their range, so that tiles finishing
  // later than the median wrap past 2^32.
  std::vector<std::uint64_t> skews(walks.size());
  std::vector<std::uint64_t> ends(walks.size());
  for (std::size_t tile = 0; tile < walks.size(); ++tile) {
    skews[tile] = Random(options.seed, tile, 0x5CE3).below(START_SKEW);
    const auto& readings = walks[tile].readings;
    ends[tile] = skews[tile] + (readings.empty() ? 0 : readings.back());
  }
  std::nth_element(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(ends.size() / 2),
                   ends.end());
  const std::uint64_t median = ends[ends.size() / 2];
  const std::uint64_t highest_start = COUNTER_SPAN - START_SKEW - READING_GAP - 1;
  const std::uint64_t base =
      std::min((COUNTER_SPAN - median % COUNTER_SPAN) % COUNTER_SPAN, highest_start);

  auto& result = board.host_result;
  result.assign(OUTPUT_OFFSET + offset, 0);
  for (std::size_t i = 0; i < OUTPUT_OFFSET; ++i) {
    result[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  }
  for (std::size_t tile = 0; tile < walks.size(); ++tile) {
    std::size_t at = OUTPUT_OFFSET + layout.tiles[tile].file_offset;
    for (const std::uint64_t reading : walks[tile].readings) {
      const auto counter = static_cast<std::uint32_t>(base + skews[tile] + reading);
      for (std::size_t byte = 0; byte < 4; ++byte) {
        result[at++] = static_cast<std::uint8_t>(counter >> (8 * byte));
      }
    }
  }
  return {};
}

}  // namespace orvel_sample
