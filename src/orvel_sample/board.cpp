// generate_board: the schedule, memory and programs of a generated encoder, tile by tile.
//
// The model is an embedding followed by encoder layers of ten compute operations, each compute
// phase preceded by the exchange phase that brings its operands. Every tile carries its share of
// the weights for the whole program, the activations each operation produces, kernel scratch and
// the staging buffers of what it receives, placed by a lane allocator that reuses a lane of one
// size class once the previous tenant has died. How full a tile is varies smoothly over the board,
// with a few hot tiles, so that pictures of the board show structure.

#include "orvel_sample/board.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvel_runtime/tile_memory.hpp"
#include "orvel_sample/board_profile.hpp"
#include "orvel_sample/random.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_sample {

namespace {

using orvel_compiler::Allocation;
using orvel_compiler::AllocationKind;
using orvel_compiler::KernelCommand;
using orvel_compiler::LIVE_FOREVER;
using orvel_compiler::LoweredComputeCommand;
using orvel_compiler::LoweredTileStep;
using orvel_compiler::Phase;
using orvel_compiler::TensorId;
using orvel_support::AddressRange;
using orvel_support::str_cat;

constexpr std::size_t MAX_PHASES = 100'000;
constexpr std::size_t MAX_ALLOCATIONS = 100'000;

/// Transient allocations only: the measured executable's code goes here, so what the compiler put
/// here moves out of its way.
constexpr std::uint32_t WINDOW_START = 0x60000;
constexpr std::uint32_t WINDOW_END = 0x68000;
/// Everything else. The top of tile memory stays free for the allocations that move.
constexpr std::uint32_t LANES_START = 0x68000;
constexpr std::uint32_t RELOCATION_HEADROOM = 0x10000;
constexpr std::uint32_t LANES_END =
    orvel_runtime::TILE_MEMORY_BASE + orvel_package::TILE_MEMORY_SIZE - RELOCATION_HEADROOM;
constexpr std::uint32_t LANE_BYTES = LANES_END - LANES_START;
constexpr std::uint32_t ALIGNMENT = 64;

// ---------------------------------------------------------------------------------------------
// The model: operations, their kernels and costs.

enum class Op : std::uint8_t {
  Embedding,
  AttentionNorm,
  Qkv,
  Scores,
  AttentionOutput,
  AttentionResidual,
  MlpNorm,
  MlpUp,
  Activation,
  MlpDown,
  MlpResidual,
};

constexpr std::size_t LAYER_OPS = 10;
constexpr std::size_t LAYER_WEIGHTS = 6;
/// Weight slot of each operation in its layer, or NO_WEIGHT.
constexpr std::size_t NO_WEIGHT = LAYER_WEIGHTS;

struct OpInfo {
  const char* kernel;
  const char* role;
  /// Label after "layer {} ".
  const char* label;
  /// Dimensions, then zeros.
  std::array<std::size_t, 3> shape;
  std::uint32_t alignment;
  /// At full load: bytes of one output block, cycles of one call.
  std::uint32_t output_bytes;
  std::uint32_t cycles;
  std::size_t weight;
  /// Its output is added back five operations later.
  bool residual_source;
  /// Its operands come from other tiles, in an exchange phase of their own before it.
  bool exchanged;

  bool gemm() const { return std::string_view(kernel).starts_with("gemm_"); }
};

// clang-format off
constexpr std::array<OpInfo, 11> OPS{{
  // kernel, role, label, shape, alignment, output bytes, cycles, weight, residual, exchanged
  {"embedding_lookup_f16", "embedding", "embedding lookup", {64, 64}, 32, 0x2000, 6000, NO_WEIGHT,
   true, false},
  {"layernorm_f16", "attention-norm", "attention norm", {64, 64}, 8, 0x2000, 2600, 0, false, true},
  {"gemm_f16_accumulate", "qkv", "qkv projection", {64, 192, 64}, 32, 0x3000, 24000, 1, false,
   true},
  {"softmax_f16", "attention-scores", "attention scores", {4, 64, 64}, 32, 0x2000, 9000,
   NO_WEIGHT, false, true},
  {"gemm_f16_accumulate", "attention-output", "attention output", {64, 64, 64}, 32, 0x1000, 8000,
   2, false, true},
  {"add_f16", "residual", "attention residual", {64, 64}, 8, 0x2000, 1500, NO_WEIGHT, true,
   false},
  {"layernorm_f16", "mlp-norm", "mlp norm", {64, 64}, 8, 0x2000, 2600, 3, false, true},
  {"gemm_f16_accumulate", "mlp-up", "mlp up projection", {64, 256, 64}, 32, 0x2000, 21000, 4,
   false, true},
  {"gelu_c16_to_a8", "mlp-activation", "gelu", {64, 256}, 32, 0x1000, 4000, NO_WEIGHT, false,
   false},
  {"gemm_f16_accumulate", "mlp-down", "mlp down projection", {256, 64, 64}, 32, 0x2000, 21000, 5,
   false, true},
  {"add_f16", "residual", "mlp residual", {64, 64}, 8, 0x2000, 1500, NO_WEIGHT, true, false},
}};
// clang-format on

constexpr std::array<const char*, LAYER_WEIGHTS> WEIGHT_NAMES{
    "attention_norm.weight", "attention.qkv.weight", "attention.output.weight",
    "mlp_norm.weight",       "mlp.up.weight",        "mlp.down.weight"};
/// Share of a layer's weight bytes, in thousandths.
constexpr std::array<std::uint32_t, LAYER_WEIGHTS> WEIGHT_SHARES{20, 300, 130, 20, 265, 265};

Op op_of(std::size_t op) {
  return op == 0 ? Op::Embedding : static_cast<Op>(1 + (op - 1) % LAYER_OPS);
}
const OpInfo& info(Op op) { return OPS[static_cast<std::size_t>(op)]; }
std::size_t layer_of(std::size_t op) { return op == 0 ? 0 : (op - 1) / LAYER_OPS; }

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

/// The phase list and the tensor numbering shared by every tile.
struct Plan {
  std::size_t phases = 0;
  /// Compute phases: one operation each.
  std::size_t ops = 0;
  std::size_t layers = 0;
  /// The compute phase of each operation, and the exchange phase before it or NONE.
  std::vector<std::size_t> op_phase;
  std::vector<std::size_t> op_exchange;
  /// Lowered exchange steps of each phase: 0 for a compute phase.
  std::vector<std::size_t> epochs;
  /// Where the embedding and each layer begin.
  std::vector<std::size_t> region_starts;

  static constexpr std::size_t EMBEDDING_WEIGHT = 0;
  static constexpr std::size_t INPUT = 1;
  std::size_t weight(std::size_t layer, std::size_t slot) const {
    return 2 + LAYER_WEIGHTS * layer + slot;
  }
  std::size_t weights_end() const { return weight(layers, 0); }
  std::size_t output(std::size_t op, std::size_t block) const {
    return weights_end() + 3 * op + block;
  }
  /// The tensors the exchange before `op` brings.
  std::size_t exchanged(std::size_t op, std::size_t which) const {
    return output(ops, 0) + 2 * op + which;
  }
  std::size_t alias(std::size_t op, std::size_t block, std::size_t which) const {
    return exchanged(ops, 0) + 9 * op + 3 * block + which;
  }
  std::size_t scratch(std::size_t index) const { return alias(ops, 0, 0) + index; }
};

/// Operations in order, each after the exchange that brings its operands when it needs one,
/// until `phases` phases are listed. Every fifth exchange moves enough to take two epochs.
Plan make_plan(std::size_t phases) {
  Plan plan;
  plan.phases = phases;
  plan.epochs.reserve(phases);
  std::size_t exchanges = 0;
  for (std::size_t op = 0; plan.epochs.size() < phases; ++op) {
    const OpInfo& op_info = info(op_of(op));
    if (op % LAYER_OPS == 1 || op == 0) {
      plan.region_starts.push_back(plan.epochs.size());
    }
    std::size_t exchange = NONE;
    if (op_info.exchanged) {
      exchange = plan.epochs.size();
      plan.epochs.push_back(exchanges++ % 5 == 4 ? 2 : 1);
      if (plan.epochs.size() == phases) {
        break;
      }
    }
    plan.op_exchange.push_back(exchange);
    plan.op_phase.push_back(plan.epochs.size());
    plan.epochs.push_back(0);
  }
  plan.ops = plan.op_phase.size();
  plan.layers = plan.ops <= 1 ? 0 : layer_of(plan.ops - 1) + 1;
  return plan;
}

/// How full a tile is, in thousandths of its share of memory and compute: two slow waves over
/// the board's rows and columns, some noise, and a few hot tiles.
std::uint32_t tile_load(std::uint64_t seed, std::uint16_t physical) {
  const auto triangle = [](std::uint32_t x, std::uint32_t period) {
    const std::uint32_t phase = (x % period) * 2000 / period;
    return phase > 1000 ? 2000 - phase : phase;
  };
  const std::uint32_t row = physical / 64U;
  const std::uint32_t column = physical % 64U;
  Random random(seed, physical, 0x10AD);
  std::uint32_t load = 100 + triangle(column + 11, 43) * 45 / 100 +
                       triangle(row * 3 + column / 5, 29) * 35 / 100 +
                       static_cast<std::uint32_t>(random.below(100));
  if (random.chance(1, 150)) {
    load += 350;
  }
  return std::min<std::uint32_t>(load, 1000);
}

std::uint32_t scaled(std::uint32_t bytes, std::uint32_t load) {
  const std::uint64_t value = std::uint64_t{bytes} * (200 + load) / 1200;
  return std::max<std::uint32_t>(ALIGNMENT,
                                 static_cast<std::uint32_t>(value) / ALIGNMENT * ALIGNMENT);
}

// ---------------------------------------------------------------------------------------------
// Placement.

/// Bump placement of lanes of power-of-two widths; a lane takes a new tenant from the phase its
/// last tenant dies, so tenants of one lane never meet.
class LaneAllocator {
 public:
  LaneAllocator(std::uint32_t start, std::uint32_t end) : cursor_(start), end_(end) {}

  /// Exact-size space for the rest of the program.
  std::optional<std::uint32_t> forever(std::uint32_t size) {
    if (size > end_ - cursor_) {
      return std::nullopt;
    }
    const std::uint32_t address = cursor_;
    cursor_ += size;
    return address;
  }

  /// Space for `size` bytes over [from, until).
  std::optional<std::uint32_t> during(std::uint32_t size, std::size_t from, std::size_t until) {
    if (until == LIVE_FOREVER) {
      return forever(size);
    }
    const std::size_t wanted = size_class(size);
    for (std::size_t c = wanted; c < CLASSES && c <= wanted + 1; ++c) {
      if (auto address = reuse(c, from, until)) {
        return address;
      }
    }
    const std::uint32_t width = std::uint32_t{1} << (wanted + MIN_CLASS_BITS);
    if (width <= end_ - cursor_) {
      lanes_[wanted].push_back(Lane{cursor_, until});
      cursor_ += width;
      return lanes_[wanted].back().address;
    }
    for (std::size_t c = wanted + 2; c < CLASSES; ++c) {
      if (auto address = reuse(c, from, until)) {
        return address;
      }
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t MIN_CLASS_BITS = 6;
  static constexpr std::size_t CLASSES = 20;

  struct Lane {
    std::uint32_t address = 0;
    std::size_t free_from = 0;
  };

  static std::size_t size_class(std::uint32_t size) {
    std::size_t c = 0;
    while (c + 1 < CLASSES && (std::uint64_t{1} << (c + MIN_CLASS_BITS)) < size) {
      ++c;
    }
    return c;
  }

  std::optional<std::uint32_t> reuse(std::size_t c, std::size_t from, std::size_t until) {
    for (Lane& lane : lanes_[c]) {
      if (lane.free_from <= from) {
        lane.free_from = until;
        return lane.address;
      }
    }
    return std::nullopt;
  }

  std::array<std::vector<Lane>, CLASSES> lanes_;
  std::uint32_t cursor_;
  std::uint32_t end_;
};

enum class Use : std::uint8_t { Home, Staging, TransferStaging, Alias };

/// One piece of a tile's memory: an allocation to be, or the landing buffer of a transfer.
struct Request {
  std::size_t tensor = 0;
  std::uint32_t size = 0;
  std::size_t live_from = 0;
  std::size_t live_until = 0;
  Use use = Use::Home;
  /// Staging: the exchange phase. Alias: the request of its source.
  std::size_t link = 0;
  /// Alias: its offset inside the source.
  std::uint32_t offset = 0;
  /// Placed in the measured executable's window; a window request with `dedicated` keeps its
  /// space for itself, so that what its binding names is never another tenant.
  bool window = false;
  bool dedicated = false;
  bool placed = false;
  std::uint32_t address = 0;
};

/// A transfer this tile receives, before the schedule holds it.
struct Receive {
  /// The exchange phase.
  std::size_t phase = 0;
  std::uint16_t source = 0;
  std::size_t tensor = 0;
  std::size_t request = 0;
};

/// A call on this tile, with its operands as requests.
struct Call {
  std::size_t op = 0;
  std::size_t block = 0;
  std::size_t output = 0;
  std::vector<std::size_t> inputs;
  std::uint32_t cycles = 0;
};

/// What one tile contributes to the board.
struct TileBuild {
  std::vector<Request> requests;
  std::vector<Receive> receives;
  std::vector<Call> calls;
  /// Request of the first output block of each op; NONE when the tile is idle there.
  std::vector<std::size_t> first_output;
  /// Requests of the weights, by tensor offset from the first weight.
  std::vector<std::size_t> weights;
  std::size_t input = 0;
  std::vector<Allocation> allocations;
};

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

  TileBuild build() {
    add_weights();
    add_ops();
    const std::size_t structural = build_.requests.size();
    add_fillers(structural);
    place();
    emit(structural);
    return std::move(build_);
  }

  std::uint32_t load() const { return load_; }

 private:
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
    const Request& home = build_.requests[source];
    add(Request{tensor, size, home.live_from, home.live_until, Use::Alias, source, offset});
  }

  void add_weights() {
    const std::uint64_t budget = std::uint64_t{LANE_BYTES} * 50 / 100 * load_ / 1000;
    build_.weights.assign(plan_.weights_end(), NONE);
    build_.weights[Plan::EMBEDDING_WEIGHT] =
        home(Plan::EMBEDDING_WEIGHT, scaled(static_cast<std::uint32_t>(LANE_BYTES / 12), load_), 0,
             LIVE_FOREVER);
    build_.input = home(Plan::INPUT, 0x400, 0, std::min<std::size_t>(2, plan_.phases), true);
    build_.requests[build_.input].dedicated = true;
    for (std::size_t layer = 0; layer < plan_.layers; ++layer) {
      for (std::size_t slot = 0; slot < LAYER_WEIGHTS; ++slot) {
        const std::uint64_t bytes = budget * WEIGHT_SHARES[slot] / 1000 / plan_.layers;
        const auto size = std::max<std::uint32_t>(
            ALIGNMENT, static_cast<std::uint32_t>(bytes) / ALIGNMENT * ALIGNMENT);
        build_.weights[plan_.weight(layer, slot)] =
            home(plan_.weight(layer, slot), size, 0, LIVE_FOREVER);
      }
    }
  }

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
          const auto source = static_cast<std::uint16_t>(
              which == 0 ? (tile_ + 1U) % tiles_ : (tile_ + tiles_ - 1U) % tiles_);
          const std::size_t tensor = plan_.exchanged(op, which);
          const std::uint32_t bytes = scaled(which == 0 ? 0x2000 : 0x1000, load_);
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
        const bool window = until != LIVE_FOREVER && size <= 0x800 && random_.chance(1, 5);
        const std::size_t output = home(plan_.output(op, block), size, phase, until, window);
        if (block == 0) {
          build_.first_output[op] = output;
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
          call.inputs.insert(call.inputs.end(),
                             operands.begin() + std::min<std::ptrdiff_t>(1, std::ssize(operands)),
                             operands.end());
          if ((kind == Op::AttentionResidual || kind == Op::MlpResidual) && op >= 5 &&
              build_.first_output[op - 5] != NONE) {
            call.inputs.push_back(build_.first_output[op - 5]);
          }
        }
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
    for (std::size_t count = structural; count < target; ++count, ++index) {
      const std::size_t tensor = plan_.scratch(index);
      const std::uint64_t draw = random_.below(10);
      if (draw < 2 && last_home != NONE && build_.requests[last_home].size >= 64) {
        const std::uint32_t source_size = build_.requests[last_home].size;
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
      request.window = address.has_value();
      if (!address) {
        address = lanes.during(request.size, request.live_from, request.live_until);
      }
      set(request, address);
    }
    for (Request& request : build_.requests) {
      if (request.use == Use::Alias) {
        const Request& source = build_.requests[request.link];
        request.placed = source.placed;
        request.address = source.address + request.offset;
        request.window = source.window;
      }
    }
  }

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

  const BoardOptions& options_;
  const Plan& plan_;
  std::uint16_t tile_;
  std::uint32_t tiles_;
  std::uint32_t load_;
  Random random_;
  TileBuild build_;
};

// ---------------------------------------------------------------------------------------------
// Assembly of the board from the tiles.

std::string call_label(std::size_t op) {
  const OpInfo& op_info = info(op_of(op));
  return op == 0 ? std::string(op_info.label) : str_cat("layer ", layer_of(op), " ", op_info.label);
}

orvel_compiler::SpecializationKey specialization(std::size_t op) {
  const OpInfo& op_info = info(op_of(op));
  std::vector<std::size_t> shape(op_info.shape.begin(), op_info.shape.end());
  std::erase(shape, 0);
  return {op_info.kernel, std::move(shape), 6, op_info.role, op_info.alignment};
}

orvel_compiler::Metadata call_metadata(std::size_t op, std::size_t block, std::uint16_t tile) {
  orvel_compiler::Metadata metadata{{"label", call_label(op)}, {"layer", str_cat(layer_of(op))}};
  if (info(op_of(op)).gemm()) {
    metadata.emplace("output_block_row", str_cat(std::size_t{3} * (tile / 64U) + block));
    metadata.emplace("output_block_column", str_cat(tile % 64U));
  }
  return metadata;
}

std::vector<std::uint32_t> call_arguments(std::size_t op) {
  const Op kind = op_of(op);
  if (info(kind).gemm()) {
    return {64};
  }
  return kind == Op::Scores ? std::vector<std::uint32_t>{4} : std::vector<std::uint32_t>{};
}

/// Peak bytes of the owners among `allocations` live at once in one of `phases` phases.
std::uint32_t peak_bytes(const std::vector<Allocation>& allocations, std::size_t phases) {
  std::vector<std::int64_t> change(phases + 1, 0);
  for (const Allocation& allocation : allocations) {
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
  BoardBuilder(const BoardOptions& options, Board& board)
      : options_(options),
        plan_(make_plan(options.phases)),
        tiles_(options.tiles),
        topology_(orvel_exchange::Topology::kx4()),
        board_(board),
        profile_inputs_(tiles_),
        sent_(std::size_t{tiles_} * plan_.phases, 0),
        sends_(std::size_t{tiles_} * plan_.phases, 0),
        received_(std::size_t{tiles_} * plan_.phases, 0),
        lowered_(tiles_) {}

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
    const std::uint16_t physical = topology_.logical_to_physical[tile];
    TileBuilder builder(options_, plan_, tile, physical);
    TileBuild build = builder.build();
    TileProfileInput& profile = profile_inputs_[tile];
    profile.load = builder.load();
    profile.traffic.assign(plan_.phases, 0);
    add_transfers(tile, build, profile);
    add_calls(tile, build, profile);
    add_bindings(tile, physical, build);

    Random random(options_.seed, tile, 0xC0DE);
    const auto code = static_cast<std::uint32_t>(random.between(2, 7)) * 0x1000;
    board_.reservations.push_back(
        {AddressRange{WINDOW_START, WINDOW_START + code},
         tile % 4 == 0 ? AddressRange{0x64000, 0x66000} : AddressRange{0, 0}});
    schedule().peak_sram.emplace(tile, peak_bytes(build.allocations, plan_.phases));
    schedule().allocations.insert(schedule().allocations.end(), build.allocations.begin(),
                                  build.allocations.end());
  }

  void add_transfers(std::uint16_t tile, const TileBuild& build, TileProfileInput& profile) {
    for (const Receive& receive : build.receives) {
      const Request& request = build.requests[receive.request];
      auto& exchange = std::get<Phase::Exchange>(schedule().phases[receive.phase].value);
      std::optional<std::uint32_t> landing;
      if (request.use == Use::TransferStaging && request.placed) {
        landing = request.address;
      }
      exchange.transfers.push_back(
          {receive.source, tile, TensorId{receive.tensor}, request.size, landing});
      profile.traffic[receive.phase] += request.size;
      const std::size_t slot = std::size_t{receive.source} * plan_.phases + receive.phase;
      sent_[slot] += request.size;
      sends_[slot] = static_cast<std::uint8_t>(std::min(sends_[slot] + 1, 255));
      auto& received = received_[std::size_t{tile} * plan_.phases + receive.phase];
      received = static_cast<std::uint8_t>(std::min(received + 1, 255));
    }
  }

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
      compute.commands.push_back(std::move(command));
      lowered_[tile].push_back(std::move(lowered));
      profile.calls.emplace_back(phase, call.cycles);
    }
  }

  /// Appends a slice of `size` bytes at `request`'s address to `binding`, after its last one.
  static void add_slice(orvel_package::Binding& binding, std::uint16_t physical,
                        const Request& request, std::uint64_t size) {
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
      if (request != NONE && requests[request].placed) {
        auto& binding = graph.host_weights[tensor == Plan::EMBEDDING_WEIGHT ? 0 : tensor - 1];
        add_slice(binding, physical, requests[request], requests[request].size);
      }
    }
    const Request& input = requests[build.input];
    if (input.placed) {
      add_slice(graph.host_inputs[0], physical, input, 0x100);
      std::vector<std::uint32_t> positions(16);
      for (std::uint32_t i = 0; i < positions.size(); ++i) {
        positions[i] = i;
      }
      graph.initial_buffers.push_back({tile, input.address + 0x100, std::move(positions)});
    }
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
      if (tile < 64) {
        add_slice(graph.host_outputs[0], physical, requests[last], 0x80);
      }
    }
  }

  void finish_graph() {
    auto& graph = board_.graph;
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
          const std::size_t out = std::min<std::size_t>(sends_[slot], 7);
          const std::size_t received = std::min<std::size_t>(received_[slot], 7);
          for (std::size_t epoch = 0; epoch < epochs; ++epoch) {
            orvel_compiler::ExchangeRow row = idle_row;
            if (out + received > 0) {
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
        while (next_call < calls.size() && calls[next_call].phase == phase) {
          push_step(steps, LoweredTileStep::Compute{std::move(calls[next_call])});
          ++next_call;
        }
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
      const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : plan_.phases;
      board_.regions.push_back(
          {i == 0 ? std::string("embedding") : str_cat("encoder layer ", i - 1), {starts[i], end}});
    }
  }

  const BoardOptions& options_;
  Plan plan_;
  std::uint16_t tiles_;
  orvel_exchange::Topology topology_;
  Board& board_;
  std::vector<TileProfileInput> profile_inputs_;
  /// Bytes and transfers each tile sends in each phase.
  std::vector<std::uint32_t> sent_;
  std::vector<std::uint8_t> sends_;
  /// Transfers each tile receives in each phase.
  std::vector<std::uint8_t> received_;
  std::vector<std::vector<LoweredComputeCommand>> lowered_;
};

orvel_runtime::Result<void> check_options(const BoardOptions& options) {
  if (options.tiles == 0 || options.tiles > orvel_exchange::KX4_TILE_COUNT) {
    return orvel_runtime::fail(str_cat("sample board tiles must be from 1 to ",
                                       orvel_exchange::KX4_TILE_COUNT, ", got ", options.tiles));
  }
  if (options.phases == 0 || options.phases > MAX_PHASES) {
    return orvel_runtime::fail(
        str_cat("sample board phases must be from 1 to ", MAX_PHASES, ", got ", options.phases));
  }
  if (options.allocations_per_tile > MAX_ALLOCATIONS) {
    return orvel_runtime::fail(str_cat("sample board allocations per tile must be at most ",
                                       MAX_ALLOCATIONS, ", got ", options.allocations_per_tile));
  }
  if (options.clock_hz == 0) {
    return orvel_runtime::fail("sample board clock must be at least 1 Hz, got 0");
  }
  return {};
}

}  // namespace

std::size_t phase_profile_samples(std::size_t phases) {
  const Plan plan = make_plan(phases);
  std::size_t samples = 0;
  for (const std::size_t epochs : plan.epochs) {
    samples += epochs == 0 ? 1 : 2 * epochs;
  }
  return samples;
}

orvel_runtime::Result<Board> generate_board(const BoardOptions& options) {
  if (auto checked = check_options(options); !checked) {
    return std::unexpected(checked.error());
  }
  Board board;
  if (auto built = BoardBuilder(options, board).build(); !built) {
    return std::unexpected(built.error());
  }
  return board;
}

}  // namespace orvel_sample
