// Free regions of an address space against a byte-by-byte oracle over a small window: a byte of
// the bounds is free exactly when it lies at or after the bounds' start rounded up to the
// granularity and no reservation touches its granule. The regions must cover exactly those bytes,
// ascending and separated, each starting on a granule (and ending on one, or at the bounds' end).
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/placement_oracle.hpp"
#include "orvel_runtime/error.hpp"
#include "orvel_runtime/placement/address_space.hpp"

using orvel_fuzz::AddressRange;
using orvel_fuzz::at;
using orvel_runtime::placement::AddressSpace;

namespace {

/// The bounds lie in [anchor, anchor + SPAN); reservations reach a little beyond on both sides.
constexpr std::uint64_t SPAN = 0x2000;

AddressRange take_reservation(orvel_fuzz::FuzzInput& input, std::uint64_t anchor) {
  switch (input.take_in_range<int>(0, 15)) {
    case 0:
      return AddressRange{input.take<std::uint32_t>(), input.take<std::uint32_t>()};
    case 1:  // reaching the top of the u32 range
      return AddressRange{at(orvel_fuzz::U32_TOP, -input.take_in_range<std::int64_t>(0, 0x3000)),
                          static_cast<std::uint32_t>(orvel_fuzz::U32_TOP)};
    default: {
      const auto start =
          input.take_in_range<std::int64_t>(-0x400, static_cast<std::int64_t>(SPAN) + 0x400);
      // Mostly forward; now and then empty or inverted, which must be ignored.
      const auto length = input.take_in_range<int>(0, 7) == 0
                              ? input.take_in_range<std::int64_t>(-0x40, 0)
                              : input.take_in_range<std::int64_t>(1, 0x800);
      return AddressRange{at(anchor, start), at(anchor, start + length)};
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvel_fuzz::FuzzInput input(data, size);
  const std::uint64_t anchor = orvel_fuzz::take_anchor(input, SPAN);
  const AddressRange bounds{at(anchor, input.take_in_range<std::int64_t>(0, SPAN)),
                            at(anchor, input.take_in_range<std::int64_t>(0, SPAN))};
  const bool valid_granularity = input.take_in_range<int>(0, 15) != 0;
  const std::uint32_t granularity =
      valid_granularity ? orvel_fuzz::take_power_of_two(input, input.take_bool() ? 31 : 12)
                        : input.take<std::uint32_t>();

  // Reservations arrive one by one, as an array, or as two lists standing for their concatenation.
  std::vector<AddressRange> all;
  AddressSpace space(bounds);
  const auto batches = input.take_in_range<int>(0, 4);
  for (int batch = 0; batch < batches; ++batch) {
    switch (input.take_in_range<int>(0, 2)) {
      case 0: {
        const auto range = take_reservation(input, anchor);
        all.push_back(range);
        space.reserve(range);
        break;
      }
      case 1: {
        const std::array<AddressRange, 2> pair{take_reservation(input, anchor),
                                               take_reservation(input, anchor)};
        all.insert(all.end(), pair.begin(), pair.end());
        space.reserve_all(pair);
        break;
      }
      default: {
        std::vector<AddressRange> first(input.take_in_range<std::size_t>(0, 3));
        std::vector<AddressRange> second(input.take_in_range<std::size_t>(0, 3));
        for (auto& range : first) range = take_reservation(input, anchor);
        for (auto& range : second) range = take_reservation(input, anchor);
        all.insert(all.end(), first.begin(), first.end());
        all.insert(all.end(), second.begin(), second.end());
        space.reserve_all(first, std::span<const AddressRange>(second));
      }
    }
  }
  std::vector<AddressRange> kept;
  for (const AddressRange& range : all) {
    if (range.start < range.end) {
      kept.push_back(range);
    }
  }
  ORVEL_FUZZ_CHECK(space.reserved == kept);

  if (orvel_fuzz::is_power_of_two(granularity)) {
    // The saturating rounding: the largest multiple where the true one passes 2^32 - 1.
    const auto value = input.take<std::uint32_t>();
    const std::uint64_t rounded = orvel_fuzz::round_up(value, granularity);
    ORVEL_FUZZ_CHECK(orvel_runtime::placement::align_up(value, granularity) ==
                     (rounded <= orvel_fuzz::U32_TOP
                          ? rounded
                          : orvel_fuzz::round_down(orvel_fuzz::U32_TOP, granularity)));
  }
  if (!orvel_fuzz::is_power_of_two(granularity)) {
    try {
      (void)std::move(space).free_regions(granularity);
    } catch (const orvel_runtime::InternalError& error) {
      ORVEL_FUZZ_CHECK(
          std::strcmp(error.what(), "assertion failed: granularity.is_power_of_two()") == 0);
      return 0;
    }
    orvel_fuzz::invariant_failed("a granularity that is not a power of two was accepted");
  }
  const auto regions = std::move(space).free_regions(granularity);

  // Each byte of the bounds: expected free, and covered by a region.
  const std::uint64_t first_free = orvel_fuzz::round_up(bounds.start, granularity);
  const std::uint64_t length = bounds.end > bounds.start ? bounds.end - bounds.start : 0;
  std::vector<std::uint8_t> expected(length, 0);
  for (std::uint64_t i = 0; i < length; ++i) {
    expected[i] = bounds.start + i >= first_free ? 1 : 0;
  }
  struct Widened {
    std::uint64_t start;
    std::uint64_t end;
  };
  std::vector<Widened> widened;
  for (const AddressRange& range : kept) {
    widened.push_back({orvel_fuzz::round_down(range.start, granularity),
                       orvel_fuzz::round_up(range.end, granularity)});
    const std::uint64_t from = std::max<std::uint64_t>(widened.back().start, bounds.start);
    const std::uint64_t to = std::min<std::uint64_t>(widened.back().end, bounds.end);
    for (std::uint64_t a = from; a < to; ++a) {
      expected[a - bounds.start] = 0;
    }
  }

  std::vector<std::uint8_t> covered(length, 0);
  for (std::size_t r = 0; r < regions.size(); ++r) {
    const AddressRange& region = regions[r];
    ORVEL_FUZZ_CHECK(region.start < region.end);
    ORVEL_FUZZ_CHECK(bounds.start <= region.start && region.end <= bounds.end);
    ORVEL_FUZZ_CHECK(region.start % granularity == 0);
    ORVEL_FUZZ_CHECK(region.end % granularity == 0 || region.end == bounds.end);
    ORVEL_FUZZ_CHECK(r == 0 || regions[r - 1].end < region.start);
    for (const Widened& range : widened) {
      ORVEL_FUZZ_CHECK(!orvel_fuzz::meet(region.start, region.end, range.start, range.end));
    }
    for (std::uint64_t a = region.start; a < region.end; ++a) {
      covered[a - bounds.start] = 1;
    }
  }
  ORVEL_FUZZ_CHECK(covered == expected);
  return 0;
}
