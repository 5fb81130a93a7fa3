/*
 * Builds the memory map and calls of one tile of a generated board from the board options, the
 * shared phase plan and the tile's number. Weights and operations first become requests, which
 * refer to one another by index into a single vector, and fillers then pad that list towards the
 * allocation count. Placement turns the requests into addresses, and the last step turns the
 * placed ones into allocations. The steps share one build record and one random stream, so their
 * order decides both the indices and every later draw.
 */
#include "orvel_sample/tile_builder.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "orvel_exchange/topology.hpp"
#include "orvel_sample/lane_allocator.hpp"
#include "orvel_sample/model.hpp"
#include "orvel_sample/random.hpp"

namespace orvel_sample::detail {

namespace {

using orvel_compiler::Allocation;
using orvel_compiler::AllocationKind;
using orvel_compiler::LIVE_FOREVER;
using orvel_compiler::TensorId;

/// How full a tile is, in thousandths of its share of memory and compute: two slow waves over
/// the board's rows and columns, some noise, and a few hot tiles.
std::uint32_t tile_load(std::uint64_t seed, std::uint16_t physical) {
  // Rises from 0 to about 1000 at half a period and falls back. With period 43, x = 10 gives 20000
  // / 43 = 465, while x = 30 gives 1395, which folds to 605.
  const auto triangle = [](std::uint32_t x, std::uint32_t period) {
    const std::uint32_t phase = (x % period) * 2000 / period;
    return phase > 1000 ? 2000 - phase : phase;
  };
  const std::uint32_t row = physical / orvel_exchange::Topology::COLUMNS;
  const std::uint32_t column = physical % orvel_exchange::Topology::COLUMNS;
  // Seeded with the physical tile, as the waves are, whereas the builder's own stream is seeded
  // with the logical tile.
  Random random(seed, physical, 0x10AD);
  // The base is 100, the waves add less than 450 and 350, and the noise at most 99, so the sum
  // stays below 1000 until a hot tile adds its 350. Only then can the cap below take effect.
  std::uint32_t load = 100 + triangle(column + 11, 43) * 45 / 100 +
                       triangle(row * 3 + column / 5, 29) * 35 / 100 +
                       static_cast<std::uint32_t>(random.below(100));
  if (random.chance(1, 150)) {
    load += 350;
  }
  return std::min<std::uint32_t>(load, 1000);
}

// Scales a nominal size by the load: all of it at load 1000, a quarter at load 100. The result is
// rounded down to a multiple of ALIGNMENT but is never less than one unit, so no request made
// through here is empty. For example, 4096 bytes at load 400 give 4096 * 600 / 1200 = 2048. The
// product is taken in 64 bits so that it cannot overflow.
std::uint32_t scaled(std::uint32_t bytes, std::uint32_t load) {
  const std::uint64_t value = std::uint64_t{bytes} * (200 + load) / 1200;
  return std::max<std::uint32_t>(ALIGNMENT,
                                 static_cast<std::uint32_t>(value) / ALIGNMENT * ALIGNMENT);
}

/// One tile's requests of memory, placed, and its calls.
class TileBuilder {
 public:
  TileBuilder(const BoardOptions& options, const Plan& plan, std::uint16_t tile,
              std::uint16_t physical)
      : options_(options),
        plan_(plan),
        tile_(tile),
        tiles_(options.tiles),
        load_(tile_load(options.seed, physical)),
        random_(options.seed, tile, 0x711E) {}

  // Runs once per builder, because the result is moved out at the end.
  TileBuild build() {
    add_weights();
    add_ops();
    // Requests below this index come from weights and operations, those from it on are fillers.
    // `emit` needs the boundary to continue the scratch numbering.
    const std::size_t structural = build_.requests.size();
    add_fillers(structural);
    place();
    emit(structural);
    build_.load = load_;
    return std::move(build_);
  }

 private:
  // Returns an index rather than a reference, since a later push may reallocate the vector.
  std::size_t add(Request request) {
    build_.requests.push_back(request);
    return build_.requests.size() - 1;
  }

  std::size_t home(std::size_t tensor, std::uint32_t size, std::size_t from, std::size_t until,
                   bool window = false) {
    return add(Request{tensor, size, from, until, Use::Home, 0, 0, window});
  }

  /// An alias of `source` at `offset`, over the source's whole life.
  void alias(std::size_t tensor, std::size_t source, std::uint32_t offset, std::uint32_t size) {
    // The reference is read in full while the new request is built, before `add` can reallocate
    // the vector. Address and placement are copied from the source later, in `place`.
    const Request& home = build_.requests[source];
    add(Request{tensor, size, home.live_from, home.live_until, Use::Alias, source, offset});
  }

  void add_weights() {
    const std::uint64_t budget = std::uint64_t{LANE_BYTES} * 50 / 100 * load_ / 1000;
    // One entry per tensor number below the first output. The entry of Plan::INPUT stays NONE,
    // because the input's request is kept in `build_.input`.
    build_.weights.assign(plan_.weights_end(), NONE);
    build_.weights[Plan::EMBEDDING_WEIGHT] =
        home(Plan::EMBEDDING_WEIGHT, scaled(static_cast<std::uint32_t>(LANE_BYTES / 12), load_), 0,
             LIVE_FOREVER);
    build_.input = home(Plan::INPUT, 0x400, 0, std::min<std::size_t>(2, plan_.phases), true);
    // Makes `place` reserve the input's window space for good, although the input itself lives for
    // two phases at most.
    build_.requests[build_.input].dedicated = true;
    for (std::size_t layer = 0; layer < plan_.layers; ++layer) {
      for (std::size_t slot = 0; slot < LAYER_WEIGHTS; ++slot) {
        // The slot's share of the budget, in thousandths, divided evenly among the layers. The
        // budget already contains the load, so `scaled` is not applied again.
        const std::uint64_t bytes = budget * WEIGHT_SHARES[slot] / 1000 / plan_.layers;
        const auto size = std::max<std::uint32_t>(
            ALIGNMENT, static_cast<std::uint32_t>(bytes) / ALIGNMENT * ALIGNMENT);
        build_.weights[plan_.weight(layer, slot)] =
            home(plan_.weight(layer, slot), size, 0, LIVE_FOREVER);
      }
    }
  }

  // Number of blocks the tile computes in `op`; 0 leaves it idle there. Only the gemm case draws
  // from the stream, so an idle tile skips that draw.
  std::size_t calls_in(std::size_t op) {
    const Op kind = op_of(op);
    if (kind == Op::Embedding) {
      return 1;
    }
    // The attention output leaves one tile in 37 without a block, and the attention heads one
    // in 32 without scores to compute.
    if (kind == Op::AttentionOutput && tile_ % 37 == 36) {
      return 0;
    }
    if (info(kind).gemm()) {
      return 1 + random_.below(3);
    }
    return kind == Op::Scores && tile_ % 32 == 31 ? 0 : 1;
  }

  /// The phase from which an output of `op` is no longer needed: after the compute phase of
  /// the next operation, or of the residual add five operations on.
  std::size_t output_until(std::size_t op) const {
    if (op + 1 == plan_.ops) {
      return LIVE_FOREVER;
    }
    // The distance of five must match the `op - 5` that the residual adds read in `add_ops`, or a
    // source could be freed before its use. Ends are exclusive, hence the + 1: a consumer in phase
    // 12 gives 13.
    const std::size_t consumer = op + (info(op_of(op)).residual_source ? 5 : 1);
    return consumer < plan_.ops ? plan_.op_phase[consumer] + 1 : plan_.phases;
  }

  void add_ops() {
    build_.first_output.assign(plan_.ops, NONE);
    for (std::size_t op = 0; op < plan_.ops; ++op) {
      const Op kind = op_of(op);
      const OpInfo& op_info = info(kind);
      const std::size_t calls = calls_in(op);
      if (calls == 0) {
        continue;
      }
      const std::size_t phase = plan_.op_phase[op];
      // What the exchange before the call brings: the activation, and for the attention
      // projection a second block from the other neighbour. A local operation reads the
      // previous output.
      std::vector<std::size_t> operands;
      if (const std::size_t exchange = plan_.op_exchange[op]; exchange != NONE) {
        const std::size_t count = kind == Op::Qkv ? 2 : 1;
        for (std::size_t which = 0; which < count; ++which) {
          // The next tile and, for the second block, the previous one, both wrapping round the
          // board. Adding `tiles_` before subtracting keeps tile 0 from going below zero.
          const auto source = static_cast<std::uint16_t>(
              which == 0 ? (tile_ + 1U) % tiles_ : (tile_ + tiles_ - 1U) % tiles_);
          const std::size_t tensor = plan_.exchanged(op, which);
          const std::uint32_t bytes = scaled(which == 0 ? 0x2000 : 0x1000, load_);
          // A landing buffer is placed in memory like other staging, but `emit` lists no
          // allocation for it.
          const bool landing = random_.chance(1, 4);
          const std::size_t request =
              add(Request{tensor, bytes, exchange, phase + 1,
                          landing ? Use::TransferStaging : Use::Staging, exchange});
          build_.receives.push_back(Receive{exchange, source, tensor, request});
          operands.push_back(request);
        }
      } else if (op > 0 && build_.first_output[op - 1] != NONE) {
        operands.push_back(build_.first_output[op - 1]);
      }
      for (std::size_t block = 0; block < calls; ++block) {
        const std::size_t until = output_until(op);
        const std::uint32_t size = scaled(op_info.output_bytes, load_);
        // The draw happens only for a transient output of at most 0x800 bytes, so changing either
        // condition shifts the stream for everything after it.
        const bool window = until != LIVE_FOREVER && size <= 0x800 && random_.chance(1, 5);
        const std::size_t output = home(plan_.output(op, block), size, phase, until, window);
        if (block == 0) {
          build_.first_output[op] = output;
          // Three equal views in multiples of 32 bytes. An output of 4096 bytes gives 1344 each,
          // at 0, 1344 and 2688, and leaves the last 64 bytes without a view; one of 64 bytes
          // gives 0 and gets none.
          const std::uint32_t third = size / 3 / 32 * 32;
          if (kind == Op::Qkv && third > 0) {
            for (std::size_t part = 0; part < 3; ++part) {
              alias(plan_.alias(op, block, part), output, static_cast<std::uint32_t>(part) * third,
                    third);
            }
          } else if (kind == Op::MlpUp && size >= 64) {
            alias(plan_.alias(op, block, 0), output, size / 2 / 32 * 32, size / 2 / 32 * 32);
          }
        }
        Call call{op, block, output, {}, 0};
        if (op == 0) {
          call.inputs = {build_.input, build_.weights[Plan::EMBEDDING_WEIGHT]};
        } else {
          if (!operands.empty()) {
            call.inputs.push_back(operands[0]);
          }
          if (op_info.weight != NO_WEIGHT) {
            call.inputs.push_back(build_.weights[plan_.weight(layer_of(op), op_info.weight)]);
          }
          // Inputs are ordered as activation, weight, further operands, residual. The minimum
          // keeps the iterator at the end when there are no operands at all.
          call.inputs.insert(call.inputs.end(),
                             operands.begin() + std::min<std::ptrdiff_t>(1, std::ssize(operands)),
                             operands.end());
          // Checking `op >= 5` first keeps the unsigned subtraction from wrapping, and a source
          // operation in which the tile was idle adds no input.
          if ((kind == Op::AttentionResidual || kind == Op::MlpResidual) && op >= 5 &&
              build_.first_output[op - 5] != NONE) {
            call.inputs.push_back(build_.first_output[op - 5]);
          }
        }
        // Load scales the cycles from 0.4 up to 1.4 times, and noise then varies them by about 3%.
        // At load 600, 10000 cycles become 9700 to 10290.
        const std::uint64_t cycles =
            std::uint64_t{op_info.cycles} * (400 + load_) / 1000 * (970 + random_.below(60)) / 1000;
        call.cycles = static_cast<std::uint32_t>(cycles);
        build_.calls.push_back(std::move(call));
      }
    }
  }

  /// Kernel scratch, longer-lived spills and views into them, up to the allocation count.
  void add_fillers(std::size_t structural) {
    const std::size_t target = options_.allocations_per_tile;
    std::size_t last_home = NONE;
    std::size_t index = 0;
    // Adds nothing when the structural requests already reach the target. `index` advances for
    // views too, so each filler has its own scratch tensor.
    for (std::size_t count = structural; count < target; ++count, ++index) {
      const std::size_t tensor = plan_.scratch(index);
      const std::uint64_t draw = random_.below(10);
      // Two draws in ten make a view of the latest filler home. `last_home` is not updated for
      // views, so a view never has another view as its source.
      if (draw < 2 && last_home != NONE && build_.requests[last_home].size >= 64) {
        const std::uint32_t source_size = build_.requests[last_home].size;
        // The offset falls in the lower half of the source, so at least 32 bytes remain behind it.
        // A source of 128 bytes allows offsets 0 and 32.
        const auto offset = static_cast<std::uint32_t>(random_.below(source_size / 64)) * 32;
        const auto size = std::max<std::uint32_t>(
            32, static_cast<std::uint32_t>(random_.below((source_size - offset) / 32 + 1)) * 32);
        alias(tensor, last_home, offset, std::min(size, source_size - offset));
        continue;
      }
      std::size_t from = 0;
      std::size_t until = 1;
      std::uint32_t size = 0;
      if (draw < 8 || plan_.phases < 3) {
        from = plan_.op_phase[random_.below(plan_.ops)];
        until = from + 1;
        size = scaled(static_cast<std::uint32_t>(random_.between(4, 64)) * 64, load_);
      } else {
        // Starting no later than the second-last phase leaves room for at least two phases, even
        // after the end is capped.
        from = random_.below(plan_.phases - 1);
        until = std::min<std::size_t>(from + random_.between(2, 12), plan_.phases);
        size = scaled(static_cast<std::uint32_t>(random_.between(8, 128)) * 64, load_);
      }
      const bool window = size <= 0x800 && random_.chance(1, 5);
      last_home = home(tensor, size, from, until, window);
    }
  }

  void place() {
    std::vector<std::size_t> order;
    order.reserve(build_.requests.size());
    for (std::size_t i = 0; i < build_.requests.size(); ++i) {
      if (build_.requests[i].use != Use::Alias) {
        order.push_back(i);
      }
    }
    // Requests are placed by first live phase; the stable sort keeps request order among equals,
    // so the layout is reproducible.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return build_.requests[a].live_from < build_.requests[b].live_from;
    });
    LaneAllocator window(WINDOW_START, WINDOW_END);
    LaneAllocator lanes(LANES_START, LANES_END);
    // Live-forever homes first, packed at the bottom of the lanes.
    for (const std::size_t i : order) {
      Request& request = build_.requests[i];
      if (request.live_until == LIVE_FOREVER) {
        set(request, lanes.forever(request.size));
      }
    }
    for (const std::size_t i : order) {
      Request& request = build_.requests[i];
      if (request.live_until == LIVE_FOREVER) {
        continue;
      }
      std::optional<std::uint32_t> address;
      if (request.window) {
        address = request.dedicated
                      ? window.forever(request.size)
                      : window.during(request.size, request.live_from, request.live_until);
      }
      // A request the window could not take falls back to the lanes, and the flag then records
      // where it really went.
      request.window = address.has_value();
      if (!address) {
        address = lanes.during(request.size, request.live_from, request.live_until);
      }
      set(request, address);
    }
    // Runs last, because a view takes its address, window flag and placement from its source; a
    // view of an unplaced home is itself unplaced.
    for (Request& request : build_.requests) {
      if (request.use == Use::Alias) {
        const Request& source = build_.requests[request.link];
        request.placed = source.placed;
        request.address = source.address + request.offset;
        request.window = source.window;
      }
    }
  }

  // An unplaced request still receives LANES_START as its address, so `placed` must be checked
  // before the address is used.
  static void set(Request& request, std::optional<std::uint32_t> address) {
    request.placed = address.has_value();
    request.address = address.value_or(LANES_START);
  }

  /// The placed requests in order, up to the allocation count; then views of placed homes (or
  /// empty homes on a tile without any) for what could not be placed.
  void emit(std::size_t structural) {
    auto& out = build_.allocations;
    const std::size_t target = options_.allocations_per_tile;
    out.reserve(target);
    std::vector<std::size_t> homes;
    for (std::size_t i = 0; i < build_.requests.size() && out.size() < target; ++i) {
      const Request& request = build_.requests[i];
      // A view shares its source's placement and follows it in the list, so the home it names has
      // already been emitted.
      if (!request.placed || request.use == Use::TransferStaging) {
        continue;
      }
      AllocationKind kind{AllocationKind::Home{}};
      if (request.use == Use::Staging) {
        kind = AllocationKind{AllocationKind::ExchangeStaging{request.link}};
      } else if (request.use == Use::Alias) {
        kind = AllocationKind{
            AllocationKind::HomeAlias{TensorId{build_.requests[request.link].tensor}}};
      } else {
        homes.push_back(i);
      }
      out.push_back(Allocation{TensorId{request.tensor}, tile_, request.address, request.size,
                               request.live_from, request.live_until, kind});
    }
    // Starts at the number of fillers, the first scratch index `add_fillers` did not use, so the
    // padding repeats no tensor number.
    for (std::size_t index = build_.requests.size() - structural; out.size() < target; ++index) {
      const std::size_t tensor = plan_.scratch(index);
      if (homes.empty()) {
        out.push_back(Allocation{TensorId{tensor}, tile_, LANES_START, 0, 0, 0,
                                 AllocationKind{AllocationKind::Home{}}});
        continue;
      }
      const Request& source = build_.requests[homes[random_.below(homes.size())]];
      out.push_back(Allocation{TensorId{tensor}, tile_, source.address,
                               std::min<std::uint32_t>(source.size, 32), source.live_from,
                               source.live_until,
                               AllocationKind{AllocationKind::HomeAlias{TensorId{source.tensor}}}});
    }
  }

  // Both references must outlive the builder, which `build_tile` ensures by using it within a
  // single expression.
  const BoardOptions& options_;
  const Plan& plan_;
  std::uint16_t tile_;
  std::uint32_t tiles_;
  std::uint32_t load_;
  Random random_;
  TileBuild build_;
};

}  // namespace

TileBuild build_tile(const BoardOptions& options, const Plan& plan, std::uint16_t tile,
                     std::uint16_t physical) {
  return TileBuilder(options, plan, tile, physical).build();
}

}  // namespace orvel_sample::detail
