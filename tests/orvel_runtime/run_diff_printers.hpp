/*
 * Turns the records of a run comparison into text for test output. Each overload chains field
 * names and values through Fields and returns the finished string. The printer of the whole diff
 * passes its lists of tiles, regions and operations into the same chain, so their elements print
 * through the overloads for single records. That is why the declarations must stay above the
 * shared include, while the definitions, which use Fields, come after it.
 */
#pragma once

// Printers of the comparison records, declared before the shared printers so that lists and
// optionals of them print too.

#include <string>

#include "orvel_runtime/run_diff.hpp"

namespace orvel_test {
inline std::string debug_form(const orvel_runtime::TilePeakChange& change);
inline std::string debug_form(const orvel_runtime::RegionChange& change);
inline std::string debug_form(const orvel_runtime::OperationChange& change);
inline std::string debug_form(const orvel_runtime::RunDiff& diff);
}  // namespace orvel_test

#include "tests/support/printers.hpp"

namespace orvel_test {

inline std::string debug_form(const orvel_runtime::TilePeakChange& change) {
  return Fields("TilePeakChange")("logical_tile", change.logical_tile)(
             "physical_tile", change.physical_tile)("base_bytes", change.base_bytes)(
             "new_bytes", change.new_bytes)("base_phase", change.base_phase)("new_phase",
                                                                             change.new_phase)
      .str();
}

inline std::string debug_form(const orvel_runtime::RegionChange& change) {
  // The tensor is optional, since a region may have none. The change is an enum, so its
  // debug_string text is printed instead of a number.
  return Fields("RegionChange")("logical_tile", change.logical_tile)("tensor", change.tensor)(
             "name", change.name)("change", std::string(orvel_runtime::debug_string(change.change)))(
             "base_size", change.base_size)("new_size", change.new_size)
      .str();
}

inline std::string debug_form(const orvel_runtime::OperationChange& change) {
  return Fields("OperationChange")("kind", std::string(orvel_package::debug_string(change.kind)))(
             "operation", change.operation)("base_cycles", change.base_cycles)("new_cycles",
                                                                               change.new_cycles)
      .str();
}

inline std::string debug_form(const orvel_runtime::RunDiff& diff) {
  // The elapsed cycles are optionals and stay empty when only memory profiles were compared.
  return Fields("RunDiff")("memory_size", diff.memory_size)("tiles", diff.tiles)(
             "regions", diff.regions)("moved_regions", diff.moved_regions)(
             "operations", diff.operations)("base_elapsed_cycles", diff.base_elapsed_cycles)(
             "new_elapsed_cycles", diff.new_elapsed_cycles)
      .str();
}

}  // namespace orvel_test
