#pragma once

// The model of a generated board: an embedding followed by encoder layers of ten operations,
// their kernels, shapes and costs, and what one call of each looks like. Internal to the
// generator.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_compiler/schedule.hpp"

namespace orvel_sample::detail {

/// The operations of the embedding and of one encoder layer, in order.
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

inline constexpr std::size_t LAYER_OPS = 10;
inline constexpr std::size_t LAYER_WEIGHTS = 6;
/// Weight slot of each operation in its layer, or NO_WEIGHT.
inline constexpr std::size_t NO_WEIGHT = LAYER_WEIGHTS;

/// What one kind of operation calls and costs.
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
inline constexpr std::array<OpInfo, 11> OPS{{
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

inline constexpr std::array<const char*, LAYER_WEIGHTS> WEIGHT_NAMES{
    "attention_norm.weight", "attention.qkv.weight", "attention.output.weight",
    "mlp_norm.weight",       "mlp.up.weight",        "mlp.down.weight"};
/// Share of a layer's weight bytes, in thousandths.
inline constexpr std::array<std::uint32_t, LAYER_WEIGHTS> WEIGHT_SHARES{20, 300, 130, 20, 265, 265};

/// The kind of operation `op`: the embedding, then ten per layer.
inline Op op_of(std::size_t op) {
  return op == 0 ? Op::Embedding : static_cast<Op>(1 + (op - 1) % LAYER_OPS);
}
inline const OpInfo& info(Op op) { return OPS[static_cast<std::size_t>(op)]; }
/// The encoder layer of operation `op`; the embedding counts as layer 0.
inline std::size_t layer_of(std::size_t op) { return op == 0 ? 0 : (op - 1) / LAYER_OPS; }

/// "embedding lookup", or "layer {} {label}".
std::string call_label(std::size_t op);

/// The kernel specialisation of every call of operation `op`.
orvel_compiler::SpecializationKey specialization(std::size_t op);

/// The metadata of call `block` of operation `op` on logical tile `tile`: its label and layer,
/// and for a matrix product the row and column of its output block, the columns being the
/// board's.
orvel_compiler::Metadata call_metadata(std::size_t op, std::size_t block, std::uint16_t tile);

/// The scalar arguments of every call of operation `op`.
std::vector<std::uint32_t> call_arguments(std::size_t op);

}  // namespace orvel_sample::detail
