/*
 * Checks how objects are placed into free gaps of a tile's memory. One packer moves existing
 * address ranges and returns a map from old to new start plus the merged list of occupied ranges;
 * the other takes plain sizes and an alignment and returns one range per request. Both place the
 * largest object first, in the gap that leaves the least room, and report failure as an error text
 * naming the tile and the remaining space. The address helpers for rounding, overlap and 32-bit
 * limits are pinned at the end.
 */
#include "orvel_runtime/gap_packing.hpp"

#include <array>
#include <map>
#include <vector>

#include "tests/orvel_compiler/allocation_fixture.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_runtime;
using orvel_support::AddressRange;
using Ranges = std::vector<AddressRange>;
using RelocationMap = std::map<std::uint32_t, std::uint32_t>;

TEST_CASE("gap packing: best fit, then the earlier gap on equal leftovers") {
  const Ranges objects{{0x5000, 0x5100}};
  // The 0x100-byte object fits both gaps, but the second leaves nothing over while the first would
  // leave 0xF00 bytes.
  const auto tight = pack_objects_in_gaps(0, objects, {{0x0, 0x1000}, {0x2000, 0x2100}}, "x");
  REQUIRE(tight.has_value());
  CHECK(tight->relocations == RelocationMap{{0x5000, 0x2000}});

  const Ranges pair{{0x1000, 0x1080}, {0x2000, 0x2080}};
  // Each gap would keep 0x20 bytes, so the tie goes to the earlier one. Those 0x20 bytes cannot
  // take the second 0x80-byte object, which moves on to the next gap.
  const auto tied =
      pack_objects_in_gaps(0, pair, {{0x90000, 0x900A0}, {0x90200, 0x902A0}}, "static data");
  REQUIRE(tied.has_value());
  CHECK(tied->relocations == RelocationMap{{0x1000, 0x90000}, {0x2000, 0x90200}});
  CHECK(tied->placed == Ranges{{0x90000, 0x90080}, {0x90200, 0x90280}});
}

TEST_CASE("gap packing: objects are aligned to 8 and the skipped bytes are not reused") {
  const Ranges objects{{0x100, 0x110}, {0x200, 0x204}};
  // The gap starts at 0x1004, so the first object goes to 0x1008. It ends at 0x1018, already a
  // multiple of 8, and the second follows without padding.
  const auto packed = pack_objects_in_gaps(0, objects, {{0x1004, 0x2000}}, "x");
  REQUIRE(packed.has_value());
  CHECK(packed->relocations == RelocationMap{{0x100, 0x1008}, {0x200, 0x1018}});
  CHECK(packed->placed == Ranges{{0x1008, 0x101C}});
}

TEST_CASE("gap packing: back-to-back objects merge in the placed list only") {
  const Ranges objects{{0x1000, 0x1080}, {0x3000, 0x3080}, {0x1000, 0x1040}};
  // Placement runs by size: 0x80 bytes at 0x1000, 0x80 at 0x1080, then 0x40 at 0x1100. The three
  // ranges touch and are listed as one, ending at 0x1140.
  const auto packed = pack_objects_in_gaps(0, objects, {{0x1000, 0x2000}}, "x");
  REQUIRE(packed.has_value());
  // Two objects share the start 0x1000: the one placed later (the smaller) wins the entry.
  CHECK(packed->relocations == RelocationMap{{0x1000, 0x1100}, {0x3000, 0x1080}});
  CHECK(packed->placed == Ranges{{0x1000, 0x1140}});
}

TEST_CASE("gap packing: failures report the gaps as they stand") {
  const Ranges one{{0x0, 0x80}};
  CHECK(pack_objects_in_gaps(3, one, {{0x1000, 0x1040}}, "static data") ==
        fail("no tile-memory gap can hold a 128-byte static data object on tile 3: 64 free "
             "bytes, 64-byte largest gap"));
  CHECK(pack_objects_in_gaps(3, one, {}, "static data") ==
        fail("no tile-memory gap can hold a 128-byte static data object on tile 3: 0 free "
             "bytes, 0-byte largest gap"));
  const Ranges two{{0x0, 0x80}, {0x100, 0x1C0}};
  // The 192-byte object is placed first and cuts the first gap down to 64 bytes. With the
  // untouched 16-byte gap that makes 80 free, so the message describes the state at the failure,
  // not the gaps passed in.
  CHECK(pack_objects_in_gaps(3, two, {{0x1000, 0x1100}, {0x2000, 0x2010}}, "static data") ==
        fail("no tile-memory gap can hold a 128-byte static data object on tile 3: 80 free "
             "bytes, 64-byte largest gap"));
  // A gap whose aligned start would pass 2^32 - 1 is no candidate, even for an empty object.
  const Ranges empty{{0x10, 0x10}};
  CHECK(pack_objects_in_gaps(0, empty, {{0xFFFFFFFC, 0xFFFFFFFF}}, "x") ==
        fail("no tile-memory gap can hold a 0-byte x object on tile 0: 3 free bytes, 3-byte "
             "largest gap"));
}

TEST_CASE("sized packing: largest first, best fit, results in request order") {
  const std::array<std::uint32_t, 3> sizes{0x100, 0x4001, 0x100};
  // Once one 0x100-byte object has filled the aligned part of the small gap, the other must follow
  // the large object at 0x14100.
  const auto placed = pack_sized_objects_in_gaps(1, sizes, {{0x10000, 0x20000}, {0x30010, 0x30200}},
                                                 0x100, "test executable");
  REQUIRE(placed.has_value());
  // 0x4001 rounds to 0x4100; the 0x100-byte objects prefer the smaller gap, aligned to 0x100.
  CHECK(*placed == Ranges{{0x30100, 0x30200}, {0x10000, 0x14100}, {0x14100, 0x14200}});
  const std::array<std::uint32_t, 1> element{0x4001};
  // The returned range covers the rounded size: 0x4001 bytes at alignment 0x4000 occupy 0x8000.
  CHECK(pack_sized_objects_in_gaps(0, element, {{0x0, 0x10000}}, 0x4000, "x") ==
        Ranges{{0x0, 0x8000}});
}

TEST_CASE("sized packing: invalid requests and overflow") {
  // A zero size makes the whole request invalid, even though the other size would fit; so does an
  // alignment that is zero or not a power of two.
  const std::array<std::uint32_t, 2> with_zero{0x10, 0};
  CHECK(pack_sized_objects_in_gaps(0, with_zero, {{0, 0x100}}, 8, "test executable") ==
        fail("invalid test executable placement request"));
  const std::array<std::uint32_t, 1> one{0x10};
  CHECK(pack_sized_objects_in_gaps(0, one, {{0, 0x100}}, 3, "test executable") ==
        fail("invalid test executable placement request"));
  CHECK(pack_sized_objects_in_gaps(0, one, {{0, 0x100}}, 0, "test executable") ==
        fail("invalid test executable placement request"));
  // With nothing to place, having no gaps is no failure.
  CHECK(pack_sized_objects_in_gaps(0, {}, {}, 8, "x") == Ranges{});
  CHECK(pack_sized_objects_in_gaps(2, one, {{0x100, 0x108}}, 8, "x") ==
        fail("no tile-memory gap can hold a 16-byte x object on tile 2: 8 free bytes, 8-byte "
             "largest gap"));
  // Rounding this size up to 0x4000 would pass 2^32, which is reported as overflow before any
  // question of fit.
  const std::array<std::uint32_t, 1> huge{0xFFFFFFFF};
  CHECK(pack_sized_objects_in_gaps(0, huge, {{0, 0xFFFFFFFF}}, 0x4000, "test executable") ==
        fail("test executable placement overflow"));
}

TEST_CASE("address arithmetic of placement") {
  // Ranges are half-open, so two that only meet at 0x64000 do not overlap, and an empty range
  // overlaps nothing.
  CHECK_FALSE(ranges_overlap(0x64000, 0x68000, 0x60000, 0x64000));
  CHECK(ranges_overlap(0x60000, 0x64000, 0x5C000, 0x64000));
  CHECK_FALSE(ranges_overlap(0, 0, 0, 0x100));
  CHECK(align_up(0x5A000, 0x4000) == 0x5C000);
  CHECK(align_up(0x5C000, 0x4000) == 0x5C000);
  CHECK(align_down(0x60080, 0x4000) == 0x60000);
  // The next multiple of 0x4000 would be 2^32, which 32 bits cannot hold, so the checked form
  // returns no value.
  CHECK(checked_align_up(0xFFFFC001, 0x4000) == std::nullopt);
  CHECK(checked_align_up(0xFFFFC000, 0x4000) == 0xFFFFC000);
  CHECK(align_up(0xFFFFC001, 0x4000) == 0xFFFFC000);  // outside the contract: no wrap to 0

  CHECK(allocation_range(orvel_test::home(1, 0, 0x60000, 0x40, 0, 1)) ==
        AddressRange{0x60000, 0x60040});
  // The end is address plus size and must itself fit in 32 bits: 0xFFFFFFBF + 0x40 is exactly
  // 0xFFFFFFFF, while one byte higher gives 2^32 and fails.
  CHECK(allocation_range(orvel_test::home(1, 0, 0xFFFFFFBF, 0x40, 0, 1)) ==
        AddressRange{0xFFFFFFBF, 0xFFFFFFFF});
  CHECK(allocation_range(orvel_test::home(1, 0, 0xFFFFFFC0, 0x40, 0, 1)) ==
        fail("allocation address overflow"));
}
