/*
 * Turns a plan and per-tile builds into a complete board. The builder first lays down the phase
 * list and the empty host bindings, then visits the tiles in ascending order, adding each one's
 * transfers, kernel calls, binding slices, reservation and allocations to the shared graph. Along
 * the way it keeps send and receive counts and lowered commands aside, since a tile's sends are
 * known only after its receivers have been visited. Shapes, layouts, tile programs and regions
 * follow from those totals, and the profiled run comes last, over the assembled board.
 */
#include "orvel_sample/board_builder.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel_exchange/topology.hpp"
#include "orvel_sample/board_profile.hpp"
#include "orvel_sample/model.hpp"
#include "orvel_sample/phase_plan.hpp"
#include "orvel_sample/random.hpp"
#include "orvel_sample/tile_builder.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_sample::detail {

namespace {

using orvel_compiler::Allocation;
using orvel_compiler::AllocationKind;
using orvel_compiler::KernelCommand;
using orvel_compiler::LoweredComputeCommand;
using orvel_compiler::LoweredTileStep;
using orvel_compiler::Phase;
using orvel_compiler::TensorId;
using orvel_support::AddressRange;
using orvel_support::str_cat;

/// Peak bytes of the owners among `allocations` live at once in one of `phases` phases.
std::uint32_t peak_bytes(const std::vector<Allocation>& allocations, std::size_t phases) {
  // Difference array: each owner adds its size where it becomes live and subtracts it where it
  // dies, so a running sum gives the live bytes per phase. The extra entry takes the subtraction
  // of owners that live through the last phase. For 100 bytes over [0, 2) and 50 over [1, 3), the
  // changes are 100, 50, -100, -50 and the peak is 150.
  std::vector<std::int64_t> change(phases + 1, 0);
  for (const Allocation& allocation : allocations) {
    // An alias lies inside its owner's bytes, so counting it would count them twice. The second
    // test drops ranges that are empty or begin at or after the last phase's end, which also keeps
    // the index below in bounds.
    if (std::holds_alternative<AllocationKind::HomeAlias>(allocation.kind.value) ||
        allocation.live_from >= std::min(allocation.live_until, phases)) {
      continue;
    }
    change[allocation.live_from] += allocation.size;
    change[std::min(allocation.live_until, phases)] -= allocation.size;
  }
  std::int64_t live = 0;
  std::int64_t peak = 0;
  for (const std::int64_t delta : change) {
    live += delta;
    peak = std::max(peak, live);
  }
  return static_cast<std::uint32_t>(peak);
}

/// Words of an exchange program row: a header naming the transfers, then one word per transfer.
orvel_compiler::ExchangeRow exchange_row(std::size_t sends, std::size_t receives,
                                         std::size_t epoch) {
  // The epoch sits from bit 8 up, sends in bits 4 to 7 and receives in bits 0 to 3, so both counts
  // must stay below 16; add_programs caps them at 7. Two sends and three receives in epoch 1 give
  // 0x20000123, followed by five transfer words.
  std::vector<std::uint32_t> words{0x20000000U | static_cast<std::uint32_t>(epoch << 8U) |
                                   static_cast<std::uint32_t>(sends << 4U) |
                                   static_cast<std::uint32_t>(receives)};
  for (std::size_t i = 0; i < sends + receives; ++i) {
    words.push_back(0x30000000U | static_cast<std::uint32_t>(i));
  }
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(words));
}

template <typename Alternative>
void push_step(std::vector<LoweredTileStep>& steps, Alternative alternative) {
  steps.emplace_back(std::move(alternative));
}

/// The board under construction, with what the programs and the profiled run need later.
class BoardBuilder {
 public:
  // The vectors are sized from tiles_ and plan_, so those two members must stay declared ahead of
  // them: members initialize in declaration order, whatever the order of this list.
  BoardBuilder(const BoardOptions& options, Board& board)
      : options_(options),
        plan_(make_plan(options.phases)),
        tiles_(options.tiles),
        topology_(orvel_exchange::Topology::kx4()),
        board_(board),
        profile_inputs_(tiles_),
        sends_(std::size_t{tiles_} * plan_.phases, 0),
        received_(std::size_t{tiles_} * plan_.phases, 0),
        lowered_(tiles_) {}

  // The order matters. add_tile writes into phases and bindings that start_graph creates,
  // finish_graph derives shapes from the slices of all tiles, and add_programs needs the send
  // counts of all tiles. Since the steps append to the board, build is meant to run once.
  orvel_runtime::Result<void> build() {
    start_graph();
    for (std::uint16_t tile = 0; tile < tiles_; ++tile) {
      add_tile(tile);
    }
    finish_graph();
    add_programs();
    add_regions();
    return profile_board(board_, topology_, profile_inputs_, options_);
  }

 private:
  orvel_compiler::Schedule& schedule() { return board_.graph.schedule; }

  void start_graph() {
    board_.clock_hz = options_.clock_hz;
    auto& graph = board_.graph;
    schedule().tile_count = tiles_;
    schedule().phases.reserve(plan_.phases);
    // A phase with zero epochs is a compute phase, and only those advance the operation number, so
    // operations are numbered consecutively across the exchange phases between them.
    for (std::size_t phase = 0, op = 0; phase < plan_.phases; ++phase) {
      if (plan_.epochs[phase] != 0) {
        schedule().phases.push_back(Phase{Phase::Exchange{}});
      } else {
        schedule().phases.push_back(Phase{Phase::Compute{{op++}, {}}});
      }
    }
    schedule().allocations.reserve(std::size_t{tiles_} * options_.allocations_per_tile);
    // One binding per weight tensor, the input ids and the encoder's output.
    graph.host_weights.push_back({"embedding.weight", "f16", {}, {}});
    // add_bindings finds a layer weight's binding by tensor number minus one, so the order of
    // these pushes has to match the tensor numbering of the plan.
    for (std::size_t layer = 0; layer < plan_.layers; ++layer) {
      for (const char* name : WEIGHT_NAMES) {
        graph.host_weights.push_back({str_cat("encoder.layer.", layer, ".", name), "f16", {}, {}});
      }
    }
    graph.host_inputs.push_back({"input_ids", "u32", {tiles_, 64}, {}});
    graph.outputs.push_back({"hidden_states", "f16", {}, {}});
    graph.host_outputs.push_back({"logits", "f16", {}, {}});
  }

  void add_tile(std::uint16_t tile) {
    // Binding slices name the physical tile, while the schedule, programs, reservations and
    // initial buffers use the logical one.
    const std::uint16_t physical = topology_.logical_to_physical[tile];
    TileBuild build = build_tile(options_, plan_, tile, physical);
    TileProfileInput& profile = profile_inputs_[tile];
    profile.load = build.load;
    profile.traffic.assign(plan_.phases, 0);
    add_transfers(tile, build, profile);
    add_calls(tile, build, profile);
    add_bindings(tile, physical, build);

    // Seeded from the board seed and the tile, so the code size drawn for one tile does not depend
    // on how many other tiles the board has. A draw of 3 reserves 0x3000 bytes from WINDOW_START.
    Random random(options_.seed, tile, 0xC0DE);
    const auto code = static_cast<std::uint32_t>(random.between(2, 7)) * 0x1000;
    board_.reservations.push_back(
        {AddressRange{WINDOW_START, WINDOW_START + code},
         tile % 4 == 0 ? AddressRange{0x64000, 0x66000} : AddressRange{0, 0}});
    schedule().peak_sram.emplace(tile, peak_bytes(build.allocations, plan_.phases));
    schedule().allocations.insert(schedule().allocations.end(), build.allocations.begin(),
                                  build.allocations.end());
  }

  // Transfers are recorded from the receiving side. The sender's count therefore goes into another
  // tile's row of sends_, possibly one already visited or still to come.
  void add_transfers(std::uint16_t tile, const TileBuild& build, TileProfileInput& profile) {
    for (const Receive& receive : build.receives) {
      const Request& request = build.requests[receive.request];
      auto& exchange = std::get<Phase::Exchange>(schedule().phases[receive.phase].value);
      // Stays empty unless the request is a staging buffer that found a place; the transfer itself
      // is recorded either way.
      std::optional<std::uint32_t> landing;
      if (request.use == Use::TransferStaging && request.placed) {
        landing = request.address;
      }
      exchange.transfers.push_back(
          {receive.source, tile, TensorId{receive.tensor}, request.size, landing});
      profile.traffic[receive.phase] += request.size;
      const std::size_t slot = std::size_t{receive.source} * plan_.phases + receive.phase;
      // The sum is computed as an int and held at 255. Wrapping to 0 would make a busy tile look
      // idle to add_programs.
      sends_[slot] = static_cast<std::uint8_t>(std::min(sends_[slot] + 1, 255));
      auto& received = received_[std::size_t{tile} * plan_.phases + receive.phase];
      received = static_cast<std::uint8_t>(std::min(received + 1, 255));
    }
  }

  // Records each call twice: as a command in the shared compute phase, naming tensors, and as a
  // lowered command of this tile, which also carries addresses. add_programs later walks the
  // lowered list with one forward cursor, so the calls must come in ascending phase order.
  void add_calls(std::uint16_t tile, const TileBuild& build, TileProfileInput& profile) {
    for (const Call& call : build.calls) {
      const std::size_t phase = plan_.op_phase[call.op];
      auto& compute = std::get<Phase::Compute>(schedule().phases[phase].value);
      KernelCommand command;
      command.tile = tile;
      command.output = TensorId{build.requests[call.output].tensor};
      command.arguments = call_arguments(call.op);
      command.specialization = specialization(call.op);
      command.metadata = call_metadata(call.op, call.block, tile);
      LoweredComputeCommand lowered;
      lowered.op = compute.op;
      lowered.phase = phase;
      lowered.output = command.output;
      lowered.output_address = build.requests[call.output].address;
      for (const std::size_t input : call.inputs) {
        command.inputs.push_back(TensorId{build.requests[input].tensor});
        lowered.input_addresses.push_back(build.requests[input].address);
      }
      lowered.inputs = command.inputs;
      lowered.arguments = command.arguments;
      lowered.specialization = command.specialization;
      lowered.metadata = command.metadata;
      // Moved only after the lowered command has copied its fields.
      compute.commands.push_back(std::move(command));
      lowered_[tile].push_back(std::move(lowered));
      profile.calls.emplace_back(phase, call.cycles);
    }
  }

  /// Appends a slice of `size` bytes at `request`'s address to `binding`, after its last one.
  static void add_slice(orvel_package::Binding& binding, std::uint16_t physical,
                        const Request& request, std::uint64_t size) {
    // Offsets run on from the end of the last slice, so a binding has no gaps, and a tile that
    // adds nothing leaves none. After two slices of 0x100 bytes the next starts at 0x200.
    const auto& slices = binding.slices;
    const std::uint64_t offset =
        slices.empty() ? 0 : slices.back().file_offset + slices.back().size;
    binding.slices.push_back({physical, request.address, offset, size});
  }

  /// Bindings and initial buffers point into the homes they feed.
  void add_bindings(std::uint16_t tile, std::uint16_t physical, const TileBuild& build) {
    auto& graph = board_.graph;
    const auto& requests = build.requests;
    for (std::size_t tensor = 0; tensor < build.weights.size(); ++tensor) {
      const std::size_t request = build.weights[tensor];
      // NONE is tested first because it is not a valid index into requests. A weight without a
      // placed home gets no slice.
      if (request != NONE && requests[request].placed) {
        auto& binding = graph.host_weights[tensor == Plan::EMBEDDING_WEIGHT ? 0 : tensor - 1];
        add_slice(binding, physical, requests[request], requests[request].size);
      }
    }
    const Request& input = requests[build.input];
    if (input.placed) {
      // 0x100 bytes are the 64 u32 ids per tile that the input's shape declares. The sixteen
      // position words start right behind them, so the home must hold at least 0x140 bytes.
      add_slice(graph.host_inputs[0], physical, input, 0x100);
      std::vector<std::uint32_t> positions(16);
      for (std::uint32_t i = 0; i < positions.size(); ++i) {
        positions[i] = i;
      }
      graph.initial_buffers.push_back({tile, input.address + 0x100, std::move(positions)});
    }
    // Without a layer there is no layer weight to look up. The buffer covers the first 32 bytes of
    // that weight's home.
    if (plan_.layers > 0) {
      const std::size_t norm = build.weights[plan_.weight(0, 0)];
      if (norm != NONE && requests[norm].placed) {
        graph.initial_buffers.push_back(
            {tile, requests[norm].address, std::vector<std::uint32_t>(8, 0x3C003C00U)});
      }
    }
    const std::size_t last = build.first_output[plan_.ops - 1];
    if (last != NONE && requests[last].placed) {
      add_slice(graph.outputs[0], physical, requests[last], requests[last].size);
      // At most the first 64 tiles contribute to the logits, 0x80 bytes each, which is one row of
      // 64 f16 values and matches the shape set in finish_graph.
      if (tile < 64) {
        add_slice(graph.host_outputs[0], physical, requests[last], 0x80);
      }
    }
  }

  void finish_graph() {
    auto& graph = board_.graph;
    // Slices are contiguous, so the end of the last one is the binding's total size; a binding
    // without slices gets 0 elements. With a width of 2, 0x100 bytes make 128 elements.
    const auto elements = [](const orvel_package::Binding& binding, std::uint64_t width) {
      const auto& slices = binding.slices;
      const std::uint64_t bytes =
          slices.empty() ? 0 : slices.back().file_offset + slices.back().size;
      return static_cast<std::uint32_t>(bytes / width);
    };
    for (auto& binding : graph.host_weights) {
      binding.shape = {elements(binding, 2)};
    }
    graph.outputs[0].shape = {elements(graph.outputs[0], 2)};
    graph.host_outputs[0].shape = {elements(graph.host_outputs[0], 0x80), 64};
    // Each layout lists all tiles, whether or not a tile holds a share of that tensor. The input
    // is skipped, so a layout's index is not always its tensor number.
    for (std::size_t tensor = 0; tensor < plan_.weights_end(); ++tensor) {
      if (tensor == Plan::INPUT) {
        continue;
      }
      orvel_compiler::Layout layout{
          TensorId{tensor},
          {},
          tensor % 2 == 1 ? orvel_compiler::Sharding::Columns : orvel_compiler::Sharding::Rows,
          ALIGNMENT};
      layout.tiles.resize(tiles_);
      for (std::uint16_t tile = 0; tile < tiles_; ++tile) {
        layout.tiles[tile] = tile;
      }
      schedule().layouts.push_back(std::move(layout));
    }
  }

  /// Every exchange phase is one step per epoch on every tile, idle where the tile neither sends
  /// nor receives; every compute phase is the tile's calls, or one idle step.
  void add_programs() {
    const auto idle_row = std::make_shared<const std::vector<std::uint32_t>>(
        std::vector<std::uint32_t>{orvel_exchange::sans(0)});
    // Rows are cached across tiles and phases, so equal transfer counts share one immutable row.
    std::vector<orvel_compiler::ExchangeRow> rows;
    board_.programs.resize(tiles_);
    for (std::uint16_t tile = 0; tile < tiles_; ++tile) {
      auto& program = board_.programs[tile];
      program.tile = tile;
      auto& steps = program.steps;
      auto& calls = lowered_[tile];
      steps.reserve(plan_.phases + calls.size());
      std::size_t next_call = 0;
      for (std::size_t phase = 0; phase < plan_.phases; ++phase) {
        const std::size_t epochs = plan_.epochs[phase];
        if (epochs != 0) {
          const std::size_t slot = std::size_t{tile} * plan_.phases + phase;
          // Capped at 7 so that each count fits one base-8 digit of the cache key below.
          const std::size_t out = std::min<std::size_t>(sends_[slot], 7);
          const std::size_t received = std::min<std::size_t>(received_[slot], 7);
          for (std::size_t epoch = 0; epoch < epochs; ++epoch) {
            orvel_compiler::ExchangeRow row = idle_row;
            if (out + received > 0) {
              // Distinct as long as the epoch is 0 or 1. One send and two receives in epoch 1 give
              // (8 + 2) * 2 + 1 = 21.
              const std::size_t key = (out * 8 + received) * 2 + epoch;
              if (rows.size() <= key) {
                rows.resize(key + 1);
              }
              if (!rows[key]) {
                rows[key] = exchange_row(out, received, epoch);
              }
              row = rows[key];
            }
            push_step(steps, LoweredTileStep::Exchange{phase, epoch, std::move(row)});
          }
          continue;
        }
        const std::size_t first = next_call;
        // Takes the run of calls that belong to this phase. A call whose phase had already passed
        // would stop the cursor for good and keep all later calls out of the program.
        while (next_call < calls.size() && calls[next_call].phase == phase) {
          push_step(steps, LoweredTileStep::Compute{std::move(calls[next_call])});
          ++next_call;
        }
        // The cursor did not move, so the tile has no work here; the idle step keeps the phase
        // present in its program.
        if (next_call == first) {
          const auto& compute = std::get<Phase::Compute>(schedule().phases[phase].value);
          push_step(steps, LoweredTileStep::IdleCompute{compute.op, phase});
        }
      }
      calls = {};
    }
  }

  void add_regions() {
    const auto& starts = plan_.region_starts;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      // A region ends where the next begins, and the last one at the end of the schedule. Starts
      // 0, 1 and 18 with 20 phases give [0, 1), [1, 18) and [18, 20).
      const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : plan_.phases;
      board_.regions.push_back(
          {i == 0 ? std::string("embedding") : str_cat("encoder layer ", i - 1), {starts[i], end}});
    }
  }

  // Held by reference, like the board, so both must outlive the builder.
  const BoardOptions& options_;
  Plan plan_;
  std::uint16_t tiles_;
  orvel_exchange::Topology topology_;
  Board& board_;
  std::vector<TileProfileInput> profile_inputs_;
  /// Transfers each tile sends in each phase.
  std::vector<std::uint8_t> sends_;
  /// Transfers each tile receives in each phase.
  std::vector<std::uint8_t> received_;
  // Lowered commands by tile, filled by add_calls and moved out by add_programs.
  std::vector<std::vector<LoweredComputeCommand>> lowered_;
};

}  // namespace

// Expects options that generate_board has checked, since tile and phase counts are used as indices
// and sizes without further tests, and an empty board, since its lists are appended to. On failure
// the board keeps what was already built.
orvel_runtime::Result<void> build_board(const BoardOptions& options, Board& board) {
  return BoardBuilder(options, board).build();
}

}  // namespace orvel_sample::detail
