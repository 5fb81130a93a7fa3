#pragma once

/// Compaction of stretches that alternate an exchange with the very same compute call into
/// table-driven loops: per iteration, a table entry holds the iteration's exchange-plan address
/// and whether its exchange is active.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvel_compiler/lowered_program.hpp"
#include "orvel_runtime/error.hpp"

namespace orvel_runtime::static_codegen {

/// One compacted run of exchange/compute pairs.
struct ExchangeComputeRun {
  /// Index of the run's first step (an `Exchange` step) in the tile's program.
  std::size_t start_step = 0;
  /// Exchange/compute pairs in the run, at least 2; the run covers 2 × `iterations` steps.
  std::size_t iterations = 0;
  /// Byte address of the run's table, a multiple of 4.
  std::uint32_t table_address = 0;
  /// Per iteration, the exchange-plan address with bit 0 set when the exchange is active.
  std::vector<std::uint32_t> table_entries;

  bool operator==(const ExchangeComputeRun&) const = default;
};

/// The runs of a program, in ascending step order, and the first byte after the last table.
struct ExchangeComputeRuns {
  std::vector<ExchangeComputeRun> runs;
  std::uint32_t cursor = 0;

  bool operator==(const ExchangeComputeRuns&) const = default;
};

/// Finds the runs of one tile's program whose calls take exactly two input addresses, no
/// arguments, and are interchangeable with the run's first call, and places their tables from
/// `cursor`. `plan_addresses` holds one address per `Exchange` step, in step order. When
/// `enabled` is false nothing is examined: no runs, and the cursor unchanged.
[[nodiscard]] Result<ExchangeComputeRuns> plan_exchange_compute_runs(
    const orvel_compiler::LoweredTileProgram& program,
    std::span<const std::uint32_t> plan_addresses, std::uint32_t cursor, bool enabled);

}  // namespace orvel_runtime::static_codegen
