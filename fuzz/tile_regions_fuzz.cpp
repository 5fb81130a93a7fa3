// Tile regions against oracles built from the memory map alone. Code: each of the twelve memory
// elements between the fixed window and the executable end is free exactly when no reservation
// holds a byte of it. Data: the free runs of tile memory are found by cutting at every reservation
// boundary, the lowest fitting address by trying every gap start, and packing by replaying
// best fit. Every result is also checked directly against the reservations it must avoid.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/placement_oracle.hpp"
#include "orvel_package/tile_memory.hpp"
#include "orvel_runtime/tile_memory.hpp"
#include "orvel_runtime/tile_regions.hpp"

using orvel_fuzz::AddressRange;
using orvel_fuzz::meets_any;

namespace {

// Decodes each fuzz input into an operation number and one tile's reservations, then lets one of
// five checkers call a runtime function and compare its answer with an independently computed one.
// Successful results must be equal and failure messages must match word for word. All checkers
// take their view of occupied memory from TileInputs::reserved, so a new kind of reservation has
// to be added there. Code always treats the interleaved range as reserved, the single data search
// never does, and data packing lets the input decide. Values are drawn in sequence, so moving one
// draw changes the meaning of every later one.
constexpr std::uint32_t ELEMENT = orvel_runtime::MEMORY_ELEMENT_SIZE;
constexpr std::uint32_t MEMORY_BASE = orvel_runtime::TILE_MEMORY_BASE;
constexpr std::uint32_t MEMORY_END = MEMORY_BASE + orvel_package::TILE_MEMORY_SIZE;
constexpr std::uint32_t CODE_END = orvel_runtime::EXECUTABLE_MEMORY_END;
constexpr AddressRange HEADER{MEMORY_BASE, MEMORY_BASE + orvel_runtime::TILE_HEADER_SIZE};
constexpr AddressRange FIXED{orvel_runtime::FIXED_RESERVED_START, orvel_runtime::RUNTIME_BASE};
// Begins exactly at the executable end, so it only matters to searches that look beyond code
// space.
constexpr AddressRange INTERLEAVED{CODE_END, orvel_package::ORVEL21_INTERLEAVED_MEMORY_LIMIT};
/// The first element that lies wholly after the header.
constexpr std::uint32_t FIRST_ELEMENT = (HEADER.end + ELEMENT - 1) / ELEMENT * ELEMENT;

/// One tile's inputs, and every range that code must keep whole elements away from.
struct TileInputs {
  std::vector<AddressRange> allocations;
  std::vector<AddressRange> additional;
  // Exclusive end of the range that starts at RUNTIME_BASE. A drawn value below that base makes
  // the range inverted, which reserves nothing.
  std::uint32_t runtime_end = 0;

  // The flag adds the interleaved range to the reservations; it does not grant use of it. The
  // returned list is unsorted and may hold overlapping, empty or inverted ranges, so its users
  // cannot assume neighbours are in address order.
  std::vector<AddressRange> reserved(bool interleaved) const {
    std::vector<AddressRange> all{HEADER, FIXED,
                                  AddressRange{orvel_runtime::RUNTIME_BASE, runtime_end}};
    if (interleaved) {
      all.push_back(INTERLEAVED);
    }
    all.insert(all.end(), allocations.begin(), allocations.end());
    all.insert(all.end(), additional.begin(), additional.end());
    return all;
  }
};

AddressRange take_range(orvel_fuzz::FuzzInput& input) {
  // Thirteen of the sixteen values reach the default, so small ordinary ranges dominate and the
  // extreme shapes stay occasional.
  switch (input.take_in_range<int>(0, 15)) {
    case 0:
      // Braced initialisers are evaluated left to right, so the first draw is the start. The two
      // are unrelated, and the range may be inverted or lie far outside tile memory.
      return AddressRange{input.take<std::uint32_t>(), input.take<std::uint32_t>()};
    case 1: {  // empty or inverted: reserves nothing
      const auto start = input.take_in_range<std::uint32_t>(0x48000, 0xEC000);
      // The lowest possible end is 0x48000 - 0x4000 = 0x44000, so the subtraction cannot wrap. A
      // draw of zero gives an empty range, any other an inverted one.
      return AddressRange{start, start - input.take_in_range<std::uint32_t>(0, 0x4000)};
    }
    case 2: {  // large
      const auto start = input.take_in_range<std::uint32_t>(0x40000, 0xF0000);
      return AddressRange{start, start + input.take_in_range<std::uint32_t>(0x4000, 0x60000)};
    }
    default: {
      // When the bool is set the low three bits are cleared, so 0x4800D becomes 0x48008. Otherwise
      // the start may be odd, which exercises the rounding of gap starts.
      const auto start = input.take_in_range<std::uint32_t>(0x48000, 0xEC000) &
                         ~std::uint32_t{input.take_bool() ? 7U : 0U};
      return AddressRange{start, start + input.take_in_range<std::uint32_t>(1, 0x2000)};
    }
  }
}

TileInputs take_tile(orvel_fuzz::FuzzInput& input) {
  TileInputs tile;
  tile.allocations.resize(input.take_in_range<std::size_t>(0, 10));
  for (AddressRange& range : tile.allocations) range = take_range(input);
  tile.additional.resize(input.take_in_range<std::size_t>(0, 4));
  for (AddressRange& range : tile.additional) range = take_range(input);
  // One draw in eight takes any 32-bit value, which covers a runtime end below its base or past
  // the end of memory.
  tile.runtime_end = input.take_in_range<int>(0, 7) == 0
                         ? input.take<std::uint32_t>()
                         : input.take_in_range<std::uint32_t>(0x50000, 0x70000);
  return tile;
}

// Starts are multiples of 0x1000 and usual sizes are at most 0x800, so such objects overlap only
// when they draw the same start. The one-in-eight large size can run across several later starts.
// Empty objects and an empty list are both possible.
std::vector<AddressRange> take_objects(orvel_fuzz::FuzzInput& input) {
  std::vector<AddressRange> objects(input.take_in_range<std::size_t>(0, 8));
  for (AddressRange& object : objects) {
    object.start = input.take_in_range<std::uint32_t>(0, 15) * 0x1000;
    object.end = object.start + (input.take_in_range<int>(0, 7) == 0
                                     ? input.take_in_range<std::uint32_t>(0x1000, 0x20000)
                                     : input.take_in_range<std::uint32_t>(0, 0x800));
  }
  return objects;
}

/// The free runs of code space: whole elements from the first element after the header to the
/// executable end that hold no reserved byte.
ORVEL_FUZZ_ORACLE std::vector<AddressRange> free_elements(const TileInputs& tile) {
  const auto reserved = tile.reserved(true);
  std::vector<AddressRange> runs;
  for (std::uint32_t element = FIRST_ELEMENT; element < CODE_END; element += ELEMENT) {
    if (meets_any(element, element + ELEMENT, reserved)) {
      continue;
    }
    // Extends the last run when this element touches it, so the list is ascending and no two runs
    // are adjacent. The runtime's regions are compared with this list for equality and must be
    // merged the same way.
    if (!runs.empty() && runs.back().end == element) {
      runs.back().end = element + ELEMENT;
    } else {
      runs.push_back(AddressRange{element, element + ELEMENT});
    }
  }
  return runs;
}

/// Code in [start, end) is in whole free elements below the executable end.
void check_code(std::uint64_t start, std::uint64_t end, const TileInputs& tile) {
  // Both bounds arrive in 64 bits, so a sum passed by a caller is compared before it can wrap.
  ORVEL_FUZZ_CHECK(MEMORY_BASE <= start && end <= CODE_END);
  // Widened to whole elements because one byte of code claims its entire element: a reservation
  // elsewhere in that element is a conflict even if it misses the code itself.
  ORVEL_FUZZ_CHECK(!meets_any(orvel_fuzz::round_down(start, ELEMENT),
                              orvel_fuzz::round_up(end, ELEMENT), tile.reserved(true)));
}

void fuzz_executable_regions(const TileInputs& tile) {
  const auto regions = orvel_runtime::executable_regions_for_tile(
      tile.allocations, tile.runtime_end, tile.additional);
  // Equality covers order and merging as well as the bytes covered. The loop below then tests each
  // region without relying on how the oracle built its runs.
  ORVEL_FUZZ_CHECK(regions == free_elements(tile));
  for (const AddressRange& region : regions) {
    ORVEL_FUZZ_CHECK(region.start % ELEMENT == 0 && region.end % ELEMENT == 0);
    check_code(region.start, region.end, tile);
  }
}

void fuzz_executable_base(orvel_fuzz::FuzzInput& input, const TileInputs& tile) {
  // The label has no part in the expected address; it only changes the wording of the failure
  // message.
  const std::optional<std::uint16_t> label =
      input.take_bool() ? std::optional<std::uint16_t>(input.take<std::uint16_t>()) : std::nullopt;
  const std::uint32_t required_size = input.take_in_range<int>(0, 7) == 0
                                          ? input.take<std::uint32_t>()
                                          : input.take_in_range<std::uint32_t>(0, 0x20000);
  // Kept in 64 bits because rounding up a size near the top of the 32-bit range would otherwise
  // wrap to a tiny request that seems to fit.
  const std::uint64_t required = orvel_fuzz::round_up(required_size, ELEMENT);
  const auto runs = free_elements(tile);
  // The lowest element-aligned start of `required` free bytes (of one free element when 0).
  std::optional<std::uint32_t> expected;
  // Goes upwards and stops at the first fit, so the result is the lowest without comparing
  // candidates.
  for (std::uint32_t e = FIRST_ELEMENT; e < CODE_END && !expected; e += ELEMENT) {
    // A request of zero is searched as one element, so it still fails when no element is free. The
    // bytes must lie in a single run; free space split by a reservation does not add up.
    if (e + std::max<std::uint64_t>(required, ELEMENT) <= CODE_END &&
        orvel_fuzz::inside_one(e, std::max<std::uint64_t>(required, ELEMENT), runs)) {
      expected = e;
    }
  }
  const auto result = orvel_runtime::executable_region_base_for_tile(
      tile.allocations, label, tile.runtime_end, required_size, tile.additional);
  if (!expected) {
    const auto totals = orvel_fuzz::totals_of(runs);
    // Label 7 gives "no tile 7 tile-memory interval", no label gives "no common tile-memory
    // interval". The size shown is the rounded one, so a request of zero is reported as 0 bytes
    // although one element was sought.
    const std::string text =
        "no " + (label ? "tile " + std::to_string(*label) + " " : std::string("common ")) +
        "tile-memory interval can hold " + std::to_string(required) +
        " bytes of executable code: " + std::to_string(totals.free_bytes) +
        " executable bytes free, " + std::to_string(totals.largest) + "-byte largest gap";
    ORVEL_FUZZ_CHECK(!result.has_value() && result.error().message() == text);
    return;
  }
  ORVEL_FUZZ_CHECK(result.has_value() && *result == *expected);
  check_code(*result, *result + required, tile);
}

void fuzz_data_base(orvel_fuzz::FuzzInput& input, const TileInputs& tile) {
  const std::uint32_t required_size = input.take_in_range<int>(0, 15) == 0
                                          ? input.take<std::uint32_t>()
                                          : input.take_in_range<std::uint32_t>(0, 0x4000);
  // The one-in-sixteen branch mixes invalid alignments such as 0 and 3 with valid ones such as 64.
  // The other branch draws powers of two, with either a large or a moderate limit.
  const std::uint32_t alignment =
      input.take_in_range<int>(0, 15) == 0
          ? input.take_in_range<std::uint32_t>(0, 100)
          : orvel_fuzz::take_power_of_two(input, input.take_bool() ? 31 : 14);
  // The tile number is fixed at 0, which is why the failure text below names tile 0 literally.
  const auto result = orvel_runtime::data_region_base_for_tile(
      tile.allocations, 0, tile.runtime_end, required_size, alignment, tile.additional);
  // Both bad arguments share one message and are settled before any search, so they win even when
  // memory is full.
  if (required_size == 0 || !orvel_fuzz::is_power_of_two(alignment)) {
    ORVEL_FUZZ_CHECK(!result.has_value() &&
                     result.error().message() ==
                         "data region size must be nonzero and alignment must be a power of two");
    return;
  }
  // The lowest fitting address starts its gap, rounded up: try every gap start there can be.
  const auto reserved = tile.reserved(false);
  // The memory base is a candidate too, since the first gap may begin there and not behind a
  // reservation.
  std::vector<std::uint64_t> starts{MEMORY_BASE};
  for (const AddressRange& range : reserved) {
    starts.push_back(range.end);
  }
  std::optional<std::uint64_t> expected;
  for (const std::uint64_t start : starts) {
    // With alignment 16, a reservation ending at 0x50001 gives the candidate 0x50010. The sum is
    // 64-bit, so an end near the top of the 32-bit range rounds up past memory and is rejected,
    // not wrapped to a low address.
    const std::uint64_t address = orvel_fuzz::round_up(start, alignment);
    // Reservations may end below tile memory, hence the lower bound. They are also unsorted, so
    // the minimum has to be kept explicitly.
    if (address >= MEMORY_BASE && address + required_size <= MEMORY_END &&
        !meets_any(address, address + required_size, reserved) &&
        (!expected || address < *expected)) {
      expected = address;
    }
  }
  if (!expected) {
    // The totals ignore alignment, so the message can report a largest gap that is at least as big
    // as the request.
    const auto totals = orvel_fuzz::totals_of(
        orvel_fuzz::free_runs(AddressRange{MEMORY_BASE, MEMORY_END}, reserved));
    const std::string text =
        "no tile-memory interval can hold " + std::to_string(required_size) +
        " bytes of static data on tile 0: " + std::to_string(totals.free_bytes) + " free bytes, " +
        std::to_string(totals.largest) + "-byte largest gap";
    ORVEL_FUZZ_CHECK(!result.has_value() && result.error().message() == text);
    return;
  }
  ORVEL_FUZZ_CHECK(result.has_value() && *result == *expected);
  ORVEL_FUZZ_CHECK(*result % alignment == 0);
}

/// What packing `objects` into `gaps` must give, the replay's own ranges checked first.
orvel_fuzz::ObjectPacking expected_packing(const std::vector<AddressRange>& objects,
                                           const std::vector<AddressRange>& gaps,
                                           std::string_view description, std::uint16_t tile) {
  auto expected = orvel_fuzz::replay_object_packing(objects, gaps, tile, description);
  // A replay that ended in an error is returned unchecked; the caller compares its message
  // instead.
  if (expected.replay.error.empty()) {
    for (const AddressRange& range : expected.replay.ranges) {
      // Each range must start on an 8-byte boundary and fit within one gap, so an object is never
      // split.
      ORVEL_FUZZ_CHECK(range.start % 8 == 0 &&
                       orvel_fuzz::inside_one(range.start, range.end - range.start, gaps));
    }
  }
  return expected;
}

template <typename Packed>
void check_failure(const orvel_runtime::Result<Packed>& packed, const std::string& message) {
  ORVEL_FUZZ_CHECK(!packed.has_value() && packed.error().message() == message);
}

void fuzz_data_objects(orvel_fuzz::FuzzInput& input, const TileInputs& tile) {
  const auto objects = take_objects(input);
  const bool allow_interleaved = input.take_bool();
  const auto tile_number = input.take<std::uint16_t>();
  // Negated because reserved() asks what to block: permission to use interleaved memory means
  // leaving that range out.
  const auto reserved = tile.reserved(!allow_interleaved);
  const auto gaps = orvel_fuzz::free_runs(AddressRange{MEMORY_BASE, MEMORY_END}, reserved);
  const auto expected = expected_packing(objects, gaps, "static data", tile_number);
  const auto packed = orvel_runtime::pack_data_objects_for_tile(
      tile.allocations, tile_number, tile.runtime_end, objects, allow_interleaved, tile.additional);
  if (!expected.replay.error.empty()) {
    check_failure(packed, expected.replay.error);
    return;
  }
  // The relocations and the placed ranges must both match, so a valid but different layout fails
  // as well.
  ORVEL_FUZZ_CHECK(packed.has_value() && packed->relocations == expected.relocations &&
                   packed->placed == expected.placed);
  for (const AddressRange& range : expected.replay.ranges) {
    ORVEL_FUZZ_CHECK(MEMORY_BASE <= range.start && range.end <= MEMORY_END);
    // Tested against the reservations themselves, so a mistake in cutting the gaps cannot hide
    // here.
    ORVEL_FUZZ_CHECK(!meets_any(range.start, range.end, reserved));
  }
}

void fuzz_executable_objects(orvel_fuzz::FuzzInput& input, const TileInputs& tile) {
  const auto objects = take_objects(input);
  // Extra gaps the caller vouches for: anywhere, now and then at the very top of the u32 range.
  std::vector<AddressRange> available(input.take_in_range<std::size_t>(0, 3));
  for (AddressRange& range : available) {
    if (input.take_in_range<int>(0, 3) == 0) {
      // The end lies between 0xFFFFFFBF and 0xFFFFFFFF, close enough to the top for rounding up to
      // an element boundary to overflow.
      range.end = 0xFFFFFFFFU - input.take_in_range<std::uint32_t>(0, 0x40);
      range.start = range.end - input.take_in_range<std::uint32_t>(0, 0x8000);
    } else {
      range = take_range(input);
    }
  }
  const auto tile_number = input.take<std::uint16_t>();
  // The extra gaps are appended without merging or sorting, so they may overlap free elements or
  // reservations.
  auto gaps = free_elements(tile);
  gaps.insert(gaps.end(), available.begin(), available.end());
  const auto expected = expected_packing(objects, gaps, "static executable", tile_number);
  const auto packed = orvel_runtime::pack_executable_objects_for_tile(
      tile.allocations, tile_number, tile.runtime_end, objects, tile.additional, available);
  if (!expected.replay.error.empty()) {
    check_failure(packed, expected.replay.error);
    return;
  }
  for (const AddressRange& range : expected.replay.ranges) {
    // Ranges inside a supplied gap are exempt because such a gap may lie over a reservation or
    // beyond the executable end, where check_code would fail.
    if (!orvel_fuzz::inside_one(range.start, range.end - range.start, available)) {
      check_code(range.start, range.end, tile);
    }
  }
  std::vector<AddressRange> elements;
  for (const AddressRange& range : expected.placed) {
    // Stays in 64 bits until it has passed the limit test; narrowing first would turn an
    // overflowing end into a low address.
    const std::uint64_t end = orvel_fuzz::round_up(range.end, ELEMENT);
    if (end > orvel_fuzz::U32_TOP) {
      // Expected only after the packing itself succeeded, so a packing error takes precedence over
      // this one.
      check_failure(packed, "static executable placement overflow");
      return;
    }
    elements.push_back(
        AddressRange{static_cast<std::uint32_t>(orvel_fuzz::round_down(range.start, ELEMENT)),
                     static_cast<std::uint32_t>(end)});
  }
  // Two objects in the same or touching elements give one merged entry, so the elements need not
  // pair up with the placed ranges.
  ORVEL_FUZZ_CHECK(packed.has_value() && packed->relocations == expected.relocations &&
                   packed->placed == expected.placed &&
                   packed->elements == orvel_fuzz::merged(elements));
  for (const AddressRange& element : packed->elements) {
    ORVEL_FUZZ_CHECK(element.start % ELEMENT == 0 && element.end % ELEMENT == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvel_fuzz::FuzzInput input(data, size);
  // Drawn before the tile, so the first draw alone selects the checker whatever the reservations
  // turn out to be.
  const auto operation = input.take_in_range<int>(0, 4);
  const TileInputs tile = take_tile(input);
  switch (operation) {
    case 0:
      fuzz_executable_regions(tile);
      break;
    case 1:
      fuzz_executable_base(input, tile);
      break;
    case 2:
      fuzz_data_base(input, tile);
      break;
    case 3:
      fuzz_data_objects(input, tile);
      break;
    default:
      fuzz_executable_objects(input, tile);
      break;
  }
  return 0;
}
