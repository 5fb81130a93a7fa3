// Allocation validation against a brute-force oracle: every pair of live owners of memory on a
// tile, and every alias against every candidate home of its source.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "orvel_compiler/schedule.hpp"

using orvel_compiler::Allocation;
using orvel_compiler::AllocationKind;
using orvel_compiler::LIVE_FOREVER;
using orvel_compiler::TensorId;

namespace {

// Builds a small random schedule, predicts the verdict of validate_allocations and compares the
// two. A first pass in list order looks for a bad tile, an overflowing end or an alias without a
// home; only if it finds nothing are all pairs tested for a clash. Expected failures of the first
// pass are matched by the start of their message, while a reported clash is parsed and its two
// tensors looked up again, so the validator may name any pair that truly conflicts. Ends are
// computed in 64 bits so that an overflow stays visible.
std::uint64_t end_of(const Allocation& a) { return std::uint64_t{a.address} + a.size; }

// Covers an empty byte range or an empty lifetime, such as live from 5 until 5. These allocations
// need no home and cannot clash, but their tile and end are still checked first.
bool skipped(const Allocation& a) { return a.size == 0 || a.live_from >= a.live_until; }

// Staging buffers count as owners along with homes. An alias shares its source's bytes, so
// counting it would report a clash with its own home.
bool owns_memory(const Allocation& a) {
  return !std::holds_alternative<AllocationKind::HomeAlias>(a.kind.value);
}

// Both intervals are half-open, so touching is allowed: 16 bytes at 0x60000 do not meet an
// allocation at 0x60010, and a lifetime ending at 3 does not meet one starting at 3.
bool conflict(const Allocation& a, const Allocation& b) {
  return a.tile == b.tile && a.address < end_of(b) && b.address < end_of(a) &&
         a.live_from < b.live_until && b.live_from < a.live_until;
}

// One candidate must cover the alias in both bytes and lifetime; two partial homes do not combine.
// The whole list is searched, so the home may come after the alias.
bool backed(const std::vector<Allocation>& all, const Allocation& alias, TensorId source) {
  const std::uint64_t alias_end = std::min<std::uint64_t>(end_of(alias), UINT32_MAX);
  for (const auto& c : all) {
    if (c.tensor == source && c.tile == alias.tile && c.kind.has_home_address() &&
        c.address <= alias.address && alias_end <= std::min<std::uint64_t>(end_of(c), UINT32_MAX) &&
        c.live_from <= alias.live_from && alias.live_until <= c.live_until) {
      return true;
    }
  }
  return false;
}

Allocation take_allocation(orvel_fuzz::FuzzInput& input, std::size_t index, std::uint16_t tiles) {
  Allocation a;
  // Either the allocation's own index or one no greater, so several allocations can share a tensor
  // number.
  a.tensor = TensorId{input.take_bool() ? index : input.take_in_range<std::size_t>(0, index)};
  // With three tiles the usual range is 0 to 2. One draw in sixteen widens it to 0 to 4, where 3
  // and 4 are invalid.
  a.tile = input.take_in_range<std::uint16_t>(0, input.take_in_range<std::uint8_t>(0, 15) == 0
                                                     ? static_cast<std::uint16_t>(tiles + 1)
                                                     : static_cast<std::uint16_t>(tiles - 1));
  const bool near_top = input.take_in_range<std::uint8_t>(0, 31) == 0;
  // Ordinary addresses fall on 65 slots from 0x60000 to 0x60400, packed closely enough for clashes
  // to be common. Near the top, sizes of up to 384 bytes land on both sides of the overflow limit.
  a.address = near_top ? UINT32_MAX - input.take_in_range<std::uint32_t>(0, 0x200)
                       : 0x60000U + 16U * input.take_in_range<std::uint32_t>(0, 64);
  a.size = 16U * input.take_in_range<std::uint32_t>(0, 24);
  a.live_from = input.take_in_range<std::size_t>(0, 8);
  // The end is drawn independently of the start, so empty and reversed lifetimes occur.
  a.live_until = input.take_in_range<std::uint8_t>(0, 7) == 0
                     ? LIVE_FOREVER
                     : input.take_in_range<std::size_t>(0, 10);
  switch (input.take_in_range<int>(0, 3)) {
    case 0:
    case 1:
      a.kind = AllocationKind{AllocationKind::Home{}};
      break;
    case 2:
      // The source may be the alias's own index or a number that no home carries, which gives
      // aliases without backing.
      a.kind = AllocationKind{
          AllocationKind::HomeAlias{TensorId{input.take_in_range<std::size_t>(0, index)}}};
      break;
    default:
      a.kind =
          AllocationKind{AllocationKind::ExchangeStaging{input.take_in_range<std::size_t>(0, 9)}};
  }
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvel_fuzz::FuzzInput input(data, size);
  orvel_compiler::Schedule schedule;
  // At least one tile, so the subtraction of one in take_allocation cannot go below zero.
  schedule.tile_count = input.take_in_range<std::uint16_t>(1, 3);
  const auto count = input.take_in_range<std::size_t>(0, 24);
  for (std::size_t i = 0; i < count; ++i) {
    schedule.allocations.push_back(take_allocation(input, i, schedule.tile_count));
  }
  const auto& all = schedule.allocations;

  // The oracle's verdict: the first failure of the in-order pass, else any conflicting pair.
  std::string expected_prefix;
  // The order of these tests decides which message is expected, and the first failing allocation
  // ends the pass.
  for (const auto& a : all) {
    if (a.tile >= schedule.tile_count) {
      expected_prefix = "tensor " + std::to_string(a.tensor.index) + " is allocated on tile ";
      break;
    }
    // An end of exactly 0xFFFFFFFF passes. 16 bytes at 0xFFFFFFF0 end at 0x100000000 and are
    // refused.
    if (end_of(a) > UINT32_MAX) {
      expected_prefix =
          "tensor " + std::to_string(a.tensor.index) + " allocation address overflows";
      break;
    }
    if (skipped(a)) {
      continue;
    }
    if (const auto* alias = std::get_if<AllocationKind::HomeAlias>(&a.kind.value);
        alias && !backed(all, a, alias->source)) {
      expected_prefix = "tensor " + std::to_string(a.tensor.index) + " alias 0x";
      break;
    }
  }
  bool any_conflict = false;
  // Runs only when the first pass found no failure, since that failure would be reported before
  // any clash.
  for (std::size_t i = 0; i < all.size() && expected_prefix.empty(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      if (!skipped(all[i]) && !skipped(all[j]) && owns_memory(all[i]) && owns_memory(all[j]) &&
          conflict(all[i], all[j])) {
        any_conflict = true;
      }
    }
  }

  const auto result = schedule.validate_allocations();
  if (!expected_prefix.empty()) {
    ORVEL_FUZZ_CHECK(!result.has_value());
    const auto& text = std::get<orvel_compiler::CompileError::Memory>(result.error().value).text;
    ORVEL_FUZZ_CHECK(text.starts_with(expected_prefix));
    return 0;
  }
  ORVEL_FUZZ_CHECK(result.has_value() == !any_conflict);
  if (!any_conflict) {
    return 0;
  }
  // The named pair must really conflict: the schedule has no phases, so usage texts are empty.
  const auto& text = std::get<orvel_compiler::CompileError::Memory>(result.error().value).text;
  std::size_t first = 0;
  std::size_t second = 0;
  const auto split = text.find("; ) and ");
  ORVEL_FUZZ_CHECK(std::sscanf(text.c_str(), "live tensors %zu (", &first) == 1);
  // The marker is eight characters long, so adding 8 lands on the second tensor number. The npos
  // test comes first, so the offset is used only when the marker was found.
  ORVEL_FUZZ_CHECK(split != std::string::npos &&
                   std::sscanf(text.c_str() + split + 8, "%zu (", &second) == 1);
  bool named_pair_conflicts = false;
  for (const auto& a : all) {
    for (const auto& b : all) {
      // Tensor numbers can repeat, so all allocations carrying the two numbers are tried, and one
      // clashing pair is enough. Comparing addresses keeps an allocation from clashing with
      // itself.
      named_pair_conflicts |= &a != &b && a.tensor.index == first && b.tensor.index == second &&
                              !skipped(a) && !skipped(b) && owns_memory(a) && owns_memory(b) &&
                              conflict(a, b);
    }
  }
  ORVEL_FUZZ_CHECK(named_pair_conflicts);
  return 0;
}
