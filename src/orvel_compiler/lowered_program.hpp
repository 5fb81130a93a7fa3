#pragma once

/// The per-tile program: the steps one tile executes, with every address resolved.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "orvel_compiler/ids.hpp"
#include "orvel_compiler/schedule.hpp"

namespace orvel_compiler {

/// A tile's exchange program words for one step; shared and immutable, so copying a step shares it.
using ExchangeRow = std::shared_ptr<const std::vector<std::uint32_t>>;

/// A compute call lowered to one tile.
struct LoweredComputeCommand {
  OpId op;
  std::size_t phase = 0;
  TensorId output;
  std::vector<TensorId> inputs;
  std::uint32_t output_address = 0;
  /// Parallel to `inputs`.
  std::vector<std::uint32_t> input_addresses;
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  Metadata metadata;

  bool operator==(const LoweredComputeCommand&) const = default;
};

/// One step of a tile program.
struct LoweredTileStep {
  /// One exchange step of exchange phase `phase`; a row starting with `sans(0)` marks a tile
  /// that takes no part in it, an empty row counts as taking part.
  struct Exchange {
    std::size_t phase = 0;
    std::size_t epoch = 0;
    ExchangeRow row;

    /// Rows compare by content, whether shared or not.
    bool operator==(const Exchange& other) const;
  };
  /// A kernel call.
  struct Compute {
    LoweredComputeCommand command;
    bool operator==(const Compute&) const = default;
  };
  /// The tile has no call in compute phase `phase` of operation `op`.
  struct IdleCompute {
    OpId op;
    std::size_t phase = 0;
    bool operator==(const IdleCompute&) const = default;
  };

  std::variant<Exchange, Compute, IdleCompute> value;

  /// The phase the step belongs to.
  std::size_t phase() const;

  bool operator==(const LoweredTileStep&) const = default;
};

/// The program of one tile; the phases of its steps never decrease.
struct LoweredTileProgram {
  std::uint16_t tile = 0;
  std::vector<LoweredTileStep> steps;

  bool operator==(const LoweredTileProgram&) const = default;
};

/// The words of `row`, empty for a null row.
std::span<const std::uint32_t> row_words(const ExchangeRow& row);

/// Whether the tile takes part in an exchange step with this row: false only when the row's first
/// word is the idle word `sans(0)`.
bool exchange_row_active(const ExchangeRow& row);

}  // namespace orvel_compiler
