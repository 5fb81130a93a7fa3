// profile_board: profile steps and layout of every tile, and the counter readings of a simulated
// bulk-synchronous run.

#include "orvel_sample/board_profile.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <variant>

#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_sample/random.hpp"

namespace orvel_sample {

namespace {

using orvel_compiler::KernelCommand;
using orvel_compiler::Metadata;
using orvel_compiler::Phase;
using orvel_compiler::Schedule;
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

/// What the profile steps of one tile read of the schedule, for each tile: the transfers it
/// sends or receives, and of each compute phase the first command, the tile's own commands and,
/// where the tile has none, a stand-in carrying the annotations common to all of the phase's
/// commands. `profile_steps` gives the same steps on a tile's view as on the whole schedule, at
/// the cost of the tile's share of it rather than all of it.
class TileViews {
 public:
  explicit TileViews(const Schedule& schedule)
      : schedule_(schedule),
        transfers_(schedule.tile_count),
        commands_(schedule.tile_count),
        common_(schedule.phases.size()) {
    for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
      if (const auto* exchange = std::get_if<Phase::Exchange>(&schedule.phases[phase].value)) {
        for (std::size_t i = 0; i < exchange->transfers.size(); ++i) {
          const auto& transfer = exchange->transfers[i];
          add(transfers_, transfer.source_tile, phase, i);
          if (transfer.destination_tile != transfer.source_tile) {
            add(transfers_, transfer.destination_tile, phase, i);
          }
        }
        continue;
      }
      const auto& commands = std::get<Phase::Compute>(schedule.phases[phase].value).commands;
      for (std::size_t i = 0; i < commands.size(); ++i) {
        add(commands_, commands[i].tile, phase, i);
      }
      if (!commands.empty()) {
        Metadata common = commands.front().metadata;
        for (const KernelCommand& command : commands) {
          std::erase_if(common, [&](const auto& entry) {
            const std::string* value =
                orvel_compiler::metadata_value(command.metadata, entry.first);
            return value == nullptr || *value != entry.second;
          });
        }
        common_[phase] = std::move(common);
      }
    }
  }

  /// The view of `tile`, valid until the next call. The view is refilled in place, so that
  /// the commands copied into it reuse the storage of the previous tile's.
  const Schedule& view(std::uint16_t tile) {
    if (view_.phases.size() != schedule_.phases.size()) {
      view_.tile_count = schedule_.tile_count;
      for (const Phase& phase : schedule_.phases) {
        if (std::holds_alternative<Phase::Exchange>(phase.value)) {
          view_.phases.push_back(Phase{Phase::Exchange{}});
        } else {
          view_.phases.push_back(
              Phase{Phase::Compute{std::get<Phase::Compute>(phase.value).op, {}}});
        }
      }
    }
    for (Phase& phase : view_.phases) {
      if (auto* exchange = std::get_if<Phase::Exchange>(&phase.value)) {
        exchange->transfers.clear();
      }
    }
    for (const auto& [phase, index] : tile < transfers_.size() ? transfers_[tile] : NO_ENTRIES) {
      std::get<Phase::Exchange>(view_.phases[phase].value)
          .transfers.push_back(
              std::get<Phase::Exchange>(schedule_.phases[phase].value).transfers[index]);
    }
    const auto& own = tile < commands_.size() ? commands_[tile] : NO_ENTRIES;
    auto next = own.begin();
    for (std::size_t phase = 0; phase < schedule_.phases.size(); ++phase) {
      const auto* compute = std::get_if<Phase::Compute>(&schedule_.phases[phase].value);
      if (compute == nullptr) {
        continue;
      }
      auto& commands = std::get<Phase::Compute>(view_.phases[phase].value).commands;
      std::size_t count = 0;
      const auto put = [&](const KernelCommand& command) {
        if (count < commands.size()) {
          commands[count] = command;
        } else {
          commands.push_back(command);
        }
        ++count;
      };
      if (!compute->commands.empty()) {
        const bool first_is_own = next != own.end() && next->first == phase && next->second == 0;
        if (!first_is_own) {
          put(compute->commands.front());
        }
        if (next == own.end() || next->first != phase) {
          put(compute->commands.front());
          commands[count - 1].metadata = common_[phase];
        }
        for (; next != own.end() && next->first == phase; ++next) {
          put(compute->commands[next->second]);
        }
      }
      commands.erase(commands.begin() + static_cast<std::ptrdiff_t>(count), commands.end());
    }
    return view_;
  }

 private:
  using Entries = std::vector<std::pair<std::size_t, std::size_t>>;
  static inline const Entries NO_ENTRIES{};

  static void add(std::vector<Entries>& lists, std::uint16_t tile, std::size_t phase,
                  std::size_t index) {
    if (tile < lists.size()) {
      lists[tile].emplace_back(phase, index);
    }
  }

  const Schedule& schedule_;
  std::vector<Entries> transfers_;
  std::vector<Entries> commands_;
  std::vector<Metadata> common_;
  Schedule view_;
};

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
  TileViews views(board.graph.schedule);
  for (const auto& program : board.programs) {
    auto profile =
        orvel_runtime::profile_steps(views.view(program.tile), program, options.granularity);
    if (auto annotated = orvel_runtime::annotate_semantic_regions(profile.steps, board.regions);
        !annotated) {
      return annotated;
    }
    const auto block =
        orvel_runtime::profile_sample_block_size(profile.steps.size(), options.boundary_samples);
    if (!block) {
      return std::unexpected(block.error());
    }
    layout.tiles.push_back({topology.logical_to_physical[program.tile], offset,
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
