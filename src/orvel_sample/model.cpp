/*
 * Derives what a call carries from its operation number alone, by way of the `OPS` table; only the
 * output block position also needs the tile and block. Operation 11, for example, maps to layer 1
 * and its attention norm.
 */
#include "orvel_sample/model.hpp"

#include <utility>

#include "orvel_exchange/topology.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_sample::detail {

using orvel_support::str_cat;

std::string call_label(std::size_t op) {
  const OpInfo& op_info = info(op_of(op));
  return op == 0 ? std::string(op_info.label) : str_cat("layer ", layer_of(op), " ", op_info.label);
}

orvel_compiler::SpecializationKey specialization(std::size_t op) {
  const OpInfo& op_info = info(op_of(op));
  std::vector<std::size_t> shape(op_info.shape.begin(), op_info.shape.end());
  // Zeros only pad the table's fixed three dimensions, so {64, 64, 0} becomes {64, 64}.
  std::erase(shape, 0);
  return {op_info.kernel, std::move(shape), 6, op_info.role, op_info.alignment};
}

orvel_compiler::Metadata call_metadata(std::size_t op, std::size_t block, std::uint16_t tile) {
  orvel_compiler::Metadata metadata{{"label", call_label(op)}, {"layer", str_cat(layer_of(op))}};
  if (info(op_of(op)).gemm()) {
    constexpr std::size_t COLUMNS = orvel_exchange::Topology::COLUMNS;
    // Each row of tiles spans three block rows, so `block` must stay below 3 to keep positions
    // distinct: block 1 in tile row 1 gives row 4.
    metadata.emplace("output_block_row", str_cat(std::size_t{3} * (tile / COLUMNS) + block));
    metadata.emplace("output_block_column", str_cat(tile % COLUMNS));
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

}  // namespace orvel_sample::detail
