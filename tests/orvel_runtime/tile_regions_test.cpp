/*
 * Checks where code and static data may be placed in a tile's memory. Executable code is given
 * whole elements of 0x4000 bytes, while data is placed by the byte and may also use the window
 * from 0x80000 that code regions stop at. Region functions list or search the free gaps, and the
 * packing functions place several objects and return a map from old to new start addresses. The
 * error texts state free bytes and the largest gap, so the expected numbers follow from the same
 * gaps.
 */
#include "orvel_runtime/tile_regions.hpp"

#include <map>
#include <vector>

#include "tests/orvel_compiler/allocation_fixture.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_runtime;
using orvel_support::AddressRange;
using Ranges = std::vector<AddressRange>;
using RelocationMap = std::map<std::uint32_t, std::uint32_t>;

TEST_CASE("executable regions start after the runtime image, in whole elements") {
  CHECK(executable_regions_for_tile({}, 0x58000, {}) == Ranges{{0x58000, 0x80000}});
  // A runtime image that ends lower does not move the start below 0x58000.
  CHECK(executable_regions_for_tile({}, 0x40000, {}) == Ranges{{0x58000, 0x80000}});
  // 0x5A000 lies inside an element, so the start is rounded up to the next boundary, 0x5C000.
  CHECK(executable_regions_for_tile({}, 0x5A000, {}) == Ranges{{0x5C000, 0x80000}});
  // One byte of an allocation removes its whole element; reservations add up.
  const Ranges one_byte{{0x67FFF, 0x68000}};
  const Ranges reserved{{0x70000, 0x70001}};
  // The byte at 0x67FFF costs the element 0x64000 .. 0x68000, and the one at 0x70000 costs 0x70000
  // .. 0x74000.
  CHECK(executable_regions_for_tile(one_byte, 0x58000, reserved) ==
        Ranges{{0x58000, 0x64000}, {0x68000, 0x70000}, {0x74000, 0x80000}});
  // Static data may still use the rest of that element.
  CHECK(data_region_base_for_tile(Ranges{{0x4C000, 0x67FFF}}, 0, 0x58000, 0x100, 8, {}) == 0x68000);
  // Data fits at 0x64000, in the same element that the reserved byte at 0x67FFF removes for code.
  CHECK(data_region_base_for_tile(Ranges{{0x4C000, 0x64000}}, 0, 0x58000, 0x100, 8, one_byte) ==
        0x64000);
}

TEST_CASE("executable base: first fit in whole elements, with a labelled failure") {
  const Ranges allocations{{0x5C000, 0x5C010}};
  CHECK(executable_region_base_for_tile(allocations, 4, 0x58000, 0x4000, {}) == 0x58000);
  // One byte over an element asks for two in a row. The allocation blocks the element at 0x5C000,
  // so the first pair starts at 0x60000.
  CHECK(executable_region_base_for_tile(allocations, 4, 0x58000, 0x4001, {}) == 0x60000);
  // 0x20001 bytes round up to 9 elements, or 147456 bytes. Exactly that much is free, but split
  // into 16384 and 131072 bytes, and code needs one unbroken gap.
  CHECK(executable_region_base_for_tile(allocations, 7, 0x58000, 0x20001, {}) ==
        fail("no tile 7 tile-memory interval can hold 147456 bytes of executable code: 147456 "
             "executable bytes free, 131072-byte largest gap"));
  const Ranges full{{0x58000, 0x80000}};
  // Without a tile number the message speaks of a common interval.
  CHECK(executable_region_base_for_tile({}, std::nullopt, 0x58000, 0x4001, full) ==
        fail("no common tile-memory interval can hold 32768 bytes of executable code: 0 "
             "executable bytes free, 0-byte largest gap"));
  // A size whose whole elements pass 2^32 still asks for all of them.
  CHECK(executable_region_base_for_tile({}, 0, 0x58000, 0xFFFFFFFF, {}) ==
        fail("no tile 0 tile-memory interval can hold 4294967296 bytes of executable code: "
             "163840 executable bytes free, 163840-byte largest gap"));
}

TEST_CASE("common executable base reserves the allocations of every tile") {
  ExecutableGraph graph;
  graph.schedule.tile_count = 2;
  graph.schedule.allocations = {orvel_test::home(1, 0, 0x58000, 0x10, 0, 1),
                                orvel_test::home(2, 1, 0x5C000, 0x4000, 0, 1)};
  // Tile 0 blocks the element at 0x58000 and tile 1 the one at 0x5C000. Either tile alone would
  // have a lower base, but a common base must be free on both.
  CHECK(executable_region_base(graph, 0x58000, 0x100) == 0x60000);
  // This runs from 0x5C000 to 0x80000, which together with tile 0's element leaves nothing.
  graph.schedule.allocations.push_back(orvel_test::home(3, 1, 0x5C000, 0x24000, 0, 1));
  CHECK(executable_region_base(graph, 0x58000, 0x100) ==
        fail("no common tile-memory interval can hold 16384 bytes of executable code: 0 "
             "executable bytes free, 0-byte largest gap"));
  // The end of this allocation would be 2^32. That error is reported ahead of the lack of room,
  // which still holds.
  graph.schedule.allocations.push_back(orvel_test::home(4, 1, 0xFFFFFFFF, 1, 0, 1));
  CHECK(executable_region_base(graph, 0x58000, 0x100) == fail("allocation address overflow"));
}

TEST_CASE("data region base: first fit at byte granularity, the interleaved window open") {
  const Ranges below_interleaved{{0x4C000, 0x80000}};
  CHECK(data_region_base_for_tile(below_interleaved, 0, 0x58000, 0x100, 0x100, {}) == 0x80000);
  // Data may lie below the 0x58000 that bounds executable code.
  CHECK(data_region_base_for_tile({}, 0, 0x58000, 0x10, 0x10, {}) == 0x4C020);
  const auto invalid =
      fail("data region size must be nonzero and alignment must be a power of two");
  // Size 0, alignment 0 and alignment 6 are rejected with one message before any search, since all
  // memory is free here.
  CHECK(data_region_base_for_tile({}, 0, 0x58000, 0, 4, {}) == invalid);
  CHECK(data_region_base_for_tile({}, 0, 0x58000, 16, 0, {}) == invalid);
  CHECK(data_region_base_for_tile({}, 0, 0x58000, 16, 6, {}) == invalid);
  // The last 16 bytes are free, but 0xE7FF0 is no multiple of 32 and the next one is 0xE8000, the
  // end of memory. The message reports the gap before alignment, so it names 16 bytes that cannot
  // be used.
  const Ranges almost_full{{0x4C000, 0xE7FF0}};
  CHECK(data_region_base_for_tile(almost_full, 2, 0x58000, 16, 32, {}) ==
        fail("no tile-memory interval can hold 16 bytes of static data on tile 2: 16 free "
             "bytes, 16-byte largest gap"));
}

TEST_CASE("data objects use the interleaved window only when allowed") {
  // Two gaps remain: 0x80000 .. 0x88000 in the interleaved window and the smaller 0xE7000 ..
  // 0xE8000 above it.
  const Ranges allocations{{0x4C000, 0x80000}, {0x88000, 0xE7000}};
  const Ranges objects{{0x100, 0x900}, {0x200, 0x240}};
  const auto kept_out = pack_data_objects_for_tile(allocations, 0, 0x58000, objects, false, {});
  REQUIRE(kept_out.has_value());
  // Keys are the objects' old start addresses. The 0x800-byte object goes first and the 0x40-byte
  // one directly behind it.
  CHECK(kept_out->relocations == RelocationMap{{0x100, 0xE7000}, {0x200, 0xE7800}});
  const auto allowed = pack_data_objects_for_tile(allocations, 0, 0x58000, objects, true, {});
  REQUIRE(allowed.has_value());
  // With the window open the result is the same, because the tightest gap wins and not the lowest.
  CHECK(allowed->relocations == RelocationMap{{0x100, 0xE7000}, {0x200, 0xE7800}});
  // The interleaved window wins once it fits more tightly than the top of memory.
  const Ranges tight{{0x4C000, 0x80000}, {0x80900, 0xE7000}};
  const auto window = pack_data_objects_for_tile(tight, 5, 0x58000, objects, true, {});
  REQUIRE(window.has_value());
  CHECK(window->relocations == RelocationMap{{0x100, 0x80000}, {0x200, 0x80800}});
  // Placements that touch are merged into one range.
  CHECK(window->placed == Ranges{{0x80000, 0x80840}});
  // Closing the window and reserving the top leaves no gap at all.
  CHECK(pack_data_objects_for_tile(tight, 5, 0x58000, objects, false, Ranges{{0xE7000, 0xE8000}}) ==
        fail("no tile-memory gap can hold a 2048-byte static data object on tile 5: 0 free "
             "bytes, 0-byte largest gap"));
}

TEST_CASE("executable objects: extra gaps come last and elements merge") {
  const Ranges allocations{{0x5C000, 0x80000}};
  // The small object is listed first, yet the large one takes the region at 0x58000, so larger
  // objects are placed first. Placed in list order, the small one would have won that tie.
  const Ranges objects{{0x1000, 0x1080}, {0x2000, 0x6000}};
  // The extra gap ties with the computed region for the large object and loses; it is taken
  // as given, without clipping, though it runs into the fixed reserved window.
  const Ranges extra{{0x4C018, 0x50018}};
  const auto packed = pack_executable_objects_for_tile(allocations, 1, 0x58000, objects, {}, extra);
  REQUIRE(packed.has_value());
  CHECK(packed->relocations == RelocationMap{{0x1000, 0x4C018}, {0x2000, 0x58000}});
  CHECK(packed->placed == Ranges{{0x4C018, 0x4C098}, {0x58000, 0x5C000}});
  // Elements are the placements widened to 0x4000 boundaries, so the 0x80 bytes at 0x4C018 occupy
  // all of 0x4C000 .. 0x50000.
  CHECK(packed->elements == Ranges{{0x4C000, 0x50000}, {0x58000, 0x5C000}});

  const Ranges big{{0x0, 0x8000}};
  CHECK(pack_executable_objects_for_tile(allocations, 1, 0x58000, big, {}, {}) ==
        fail("no tile-memory gap can hold a 32768-byte static executable object on tile 1: "
             "16384 free bytes, 16384-byte largest gap"));
  // The computed region is full, so only this gap is left. The object would end at 0xFFFFF010, but
  // the element around it ends at 2^32, past the 32-bit range.
  const Ranges top{{0xFFFFF000, 0xFFFFFFFF}};
  const Ranges small{{0x0, 0x10}};
  CHECK(pack_executable_objects_for_tile(Ranges{{0x58000, 0x80000}}, 1, 0x58000, small, {}, top) ==
        fail("static executable placement overflow"));
}
