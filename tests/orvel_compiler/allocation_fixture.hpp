/*
 * Builds Allocation records for tests from plain integers. The helpers home, home_alias and
 * staging each choose one alternative of AllocationKind and hand everything to allocation, which
 * wraps the tensor index in a TensorId. Nothing is checked on the way, so a test can also build an
 * empty phase range, a zero size or an address that overflows.
 */
#pragma once

// Allocation builders shared by the allocator, validation and relocation tests.

#include <cstddef>
#include <cstdint>

#include "orvel_compiler/schedule.hpp"

namespace orvel_test {

inline orvel_compiler::Allocation allocation(std::size_t tensor, std::uint16_t tile,
                                             std::uint32_t address, std::uint32_t size,
                                             std::size_t live_from, std::size_t live_until,
                                             orvel_compiler::AllocationKind kind) {
  // The braces fill Allocation by position, so this order must follow the member order in
  // schedule.hpp.
  return orvel_compiler::Allocation{
      orvel_compiler::TensorId{tensor}, tile, address, size, live_from, live_until, kind};
}

inline orvel_compiler::Allocation home(std::size_t tensor, std::uint16_t tile,
                                       std::uint32_t address, std::uint32_t size,
                                       std::size_t live_from, std::size_t live_until) {
  return allocation(tensor, tile, address, size, live_from, live_until,
                    orvel_compiler::AllocationKind{orvel_compiler::AllocationKind::Home{}});
}

// Tensor and source are both std::size_t, so swapped arguments still compile. home_alias(5, 1, 0,
// ...) makes tensor 5 an alias of tensor 1 on tile 0.
inline orvel_compiler::Allocation home_alias(std::size_t tensor, std::size_t source,
                                             std::uint16_t tile, std::uint32_t address,
                                             std::uint32_t size, std::size_t live_from,
                                             std::size_t live_until) {
  return allocation(tensor, tile, address, size, live_from, live_until,
                    orvel_compiler::AllocationKind{orvel_compiler::AllocationKind::HomeAlias{
                        orvel_compiler::TensorId{source}}});
}

// The phase is stored in the kind alone; the live range is passed separately and is not derived
// from it.
inline orvel_compiler::Allocation staging(std::size_t tensor, std::size_t phase, std::uint16_t tile,
                                          std::uint32_t address, std::uint32_t size,
                                          std::size_t live_from, std::size_t live_until) {
  return allocation(
      tensor, tile, address, size, live_from, live_until,
      orvel_compiler::AllocationKind{orvel_compiler::AllocationKind::ExchangeStaging{phase}});
}

}  // namespace orvel_test
