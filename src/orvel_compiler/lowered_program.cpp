/*
 * Reads exchange rows through one view that tolerates null, so equality and the activity test
 * treat a null row like an empty one.
 */
#include "orvel_compiler/lowered_program.hpp"

#include <algorithm>

#include "orvel_exchange/topology.hpp"

namespace orvel_compiler {

std::span<const std::uint32_t> row_words(const ExchangeRow& row) {
  if (!row) {
    return {};
  }
  return {row->data(), row->size()};
}

bool exchange_row_active(const ExchangeRow& row) {
  const auto words = row_words(row);
  // The empty test must come first, because front() on an empty span is undefined.
  return words.empty() || words.front() != orvel_exchange::sans(0);
}

bool LoweredTileStep::Exchange::operator==(const Exchange& other) const {
  const auto left = row_words(row);
  const auto right = row_words(other.row);
  return phase == other.phase && epoch == other.epoch &&
         std::equal(left.begin(), left.end(), right.begin(), right.end());
}

std::size_t LoweredTileStep::phase() const {
  return std::visit(
      [](const auto& step) -> std::size_t {
        // Chosen at compile time: Compute keeps its phase inside `command`, while Exchange and
        // IdleCompute hold it directly.
        if constexpr (requires { step.command; }) {
          return step.command.phase;
        } else {
          return step.phase;
        }
      },
      value);
}

}  // namespace orvel_compiler
