// Transient relocation on small graphs (the first few tiles of the kx4 board) against a plain
// pass over the whole schedule and against the former search over every allocation of the tile,
// both of which the library's interval index must match edit for edit and message for message, and
// against the properties callers rely on after a success: the schedule validates, every moved
// allocation sits 32-byte aligned in [0x88000, 0xE8000), aliases wholly inside a moved source
// keep their offset in it, literals that pointed into a moved range follow it, and the count is
// the number of moves.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/placement_oracle.hpp"
#include "orvel_compiler/arena_allocation.hpp"
#include "orvel_exchange/topology.hpp"
#include "orvel_runtime/host_bindings.hpp"
#include "orvel_runtime/relocation.hpp"
#include "tests/orvel_runtime/relocation_reference.hpp"

using orvel_compiler::Allocation;
using orvel_compiler::AllocationKind;
using orvel_compiler::LIVE_FOREVER;
using orvel_compiler::TensorId;
using orvel_fuzz::AddressRange;
using orvel_runtime::ExecutableGraph;
using orvel_runtime::ExecutableReservation;
using orvel_runtime::RelocationRecord;

namespace {

// An allocation is widened to whole units of this size before it is tested against a reservation,
// so sharing one unit is enough to make it move even when no byte is shared.
constexpr std::uint32_t ELEMENT = 0x4000;
// The search arena and the range check after a success both use these bounds. The arena spans
// 0x60000 bytes, which is also the largest size take_allocation draws for it.
constexpr std::uint32_t ARENA_BASE = 0x88000;
constexpr std::uint32_t ARENA_END = 0xE8000;
constexpr std::array<orvel_compiler::MemoryArena, 1> ARENA{
    orvel_compiler::MemoryArena::low(ARENA_BASE, ARENA_END)};

// The sum is taken in 64 bits, because an address near the top of the u32 range plus its size
// would wrap to a small number, and is then capped at U32_TOP.
std::uint64_t end_of(const Allocation& a) {
  return std::min(std::uint64_t{a.address} + a.size, orvel_fuzz::U32_TOP);
}

// Only homes with a finite live range may move by themselves. Aliases are excluded here because
// they move later, together with the home that holds them.
bool transient(const Allocation& a) {
  return std::holds_alternative<AllocationKind::Home>(a.kind.value) && a.live_until != LIVE_FOREVER;
}

// Widens both ends to ELEMENT before comparing. For example, address 0x5BFF0 with size 0x20 ends
// at 0x5C010, so it is tested as 0x58000 to 0x60000.
bool footprint_meets(const Allocation& a, const ExecutableReservation& reservation) {
  const std::uint64_t start = orvel_fuzz::round_down(a.address, ELEMENT);
  const std::uint64_t end = orvel_fuzz::round_up(end_of(a), ELEMENT);
  return std::any_of(reservation.begin(), reservation.end(), [&](const AddressRange& range) {
    return orvel_fuzz::meet(start, end, range.start, range.end);
  });
}

/// The first record of `tile` whose old range holds [address, end), or nothing.
const RelocationRecord* holder(const std::vector<RelocationRecord>& records, std::uint16_t tile,
                               std::uint64_t address, std::uint64_t end, const TensorId* tensor) {
  for (const RelocationRecord& record : records) {
    // A null tensor matches a record of any tensor, which literals need; aliases pass their
    // source. The range must lie wholly inside the old one, so an alias that sticks out of its
    // home finds no record here.
    if (record.tile == tile && (tensor == nullptr || record.tensor == *tensor) &&
        record.old_start <= address && end <= record.old_end) {
      return &record;
    }
  }
  return nullptr;
}

void follow(std::uint32_t& address, std::uint16_t tile,
            const std::vector<RelocationRecord>& records) {
  // A literal counts as a one-byte range, so an address equal to old_end does not follow. With old
  // range 0x58000 to 0x58100 and new_start 0x88020, 0x58040 becomes 0x88060. The 64-bit sum keeps
  // 0xFFFFFFFF + 1 from wrapping to zero.
  if (const RelocationRecord* record =
          holder(records, tile, address, std::uint64_t{address} + 1, nullptr)) {
    address = record->new_start + (address - record->old_start);
  }
}

/// The relocation as one plain pass over the whole schedule: the edited graph, the moves in
/// order, and the message of the failure that ended it (empty on success).
struct Reference {
  ExecutableGraph graph;
  // Indices into the schedule's allocations, largest first once sorted. After a failed search this
  // can hold more entries than records, as the remaining candidates were not moved.
  std::vector<std::size_t> candidates;
  std::vector<RelocationRecord> records;
  std::string error;
};

// Works on its own copy of the graph and stops at the first failure, returning the edits made so
// far. The order of steps matters: it decides which message wins and how far the graph has changed
// by then.
Reference reference(ExecutableGraph graph, const orvel_exchange::Topology& topology,
                    const std::vector<ExecutableReservation>& reservations) {
  Reference out;
  auto& allocations = graph.schedule.allocations;
  // Moves both the graph and the result out, so it can run only once and must be the last thing
  // done on a path.
  const auto finish = [&](std::string error) {
    out.graph = std::move(graph);
    out.error = std::move(error);
    return std::move(out);
  };
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    if (!transient(allocations[i])) {
      continue;
    }
    // Only transient allocations need a reservation entry. This loop moves nothing, so a missing
    // entry fails with the graph still unchanged.
    if (allocations[i].tile >= reservations.size()) {
      return finish("measured executable reservations have no entry for tile " +
                    std::to_string(allocations[i].tile));
    }
    if (footprint_meets(allocations[i], reservations[allocations[i].tile])) {
      out.candidates.push_back(i);
    }
  }
  // Places the largest first. The sort must be stable so that equal sizes keep schedule order:
  // sizes 0x100, 0x400, 0x100 at indices 0, 1, 2 give the order 1, 0, 2. Another tie order could
  // change the addresses and the records.
  std::stable_sort(out.candidates.begin(), out.candidates.end(),
                   [&](std::size_t left, std::size_t right) {
                     return allocations[left].size > allocations[right].size;
                   });
  for (const std::size_t i : out.candidates) {
    Allocation& a = allocations[i];
    const auto found = orvel_compiler::find_free_region_in_arenas(
        allocations, a.tile, a.size, a.live_from, a.live_until, ARENA, 32);
    // Moves made before this failure stay in the graph, while aliases and literals have not yet
    // been updated. The comparison with the library covers that partial state too.
    if (!found) {
      return finish("cannot relocate transient tensor " + std::to_string(a.tensor.index) +
                    " on tile " + std::to_string(a.tile) + " for measured executable placement: " +
                    orvel_compiler::to_string(found.error()));
    }
    // Tested after the search, so an allocation that fails both ways reports the missing region.
    // It also comes before the record, whose old end is added in 32 bits.
    if (std::uint64_t{a.address} + a.size > orvel_fuzz::U32_TOP) {
      return finish("allocation relocation range overflow");
    }
    out.records.push_back(
        RelocationRecord{a.tensor, a.tile, a.address, a.address + a.size, *found});
    // Written back at once, so the search for the next candidate sees this allocation at its new
    // place. The record must be made first, as it needs the old address.
    a.address = *found;
  }
  // Runs after all moves. Aliases are not candidates, so their addresses are still the old ones
  // and can be matched against the old ranges in the records.
  for (Allocation& alias : allocations) {
    if (const auto* kind = std::get_if<AllocationKind::HomeAlias>(&alias.kind.value)) {
      if (const RelocationRecord* record =
              holder(out.records, alias.tile, alias.address, end_of(alias), &kind->source)) {
        alias.address = record->new_start + (alias.address - record->old_start);
      }
    }
  }
  for (orvel_runtime::InitialBuffer& buffer : graph.initial_buffers) {
    follow(buffer.address, buffer.tile, out.records);
  }
  for (auto* bindings :
       {&graph.outputs, &graph.host_weights, &graph.host_inputs, &graph.host_outputs}) {
    // Slices name physical tiles while records use logical ones, so each tile is looked up in the
    // map and its index taken. A tile not in the map ends the pass, with the slices visited before
    // it already updated; the order of the four lists therefore shows in the result.
    for (orvel_package::Binding& binding : *bindings) {
      for (orvel_package::RegionSlice& slice : binding.slices) {
        const auto& physical = topology.logical_to_physical;
        const auto logical = std::find(physical.begin(), physical.end(), slice.tile);
        if (logical == physical.end()) {
          return finish(std::string(orvel_runtime::HOST_BINDING_TILE_MESSAGE));
        }
        follow(slice.tile_address, static_cast<std::uint16_t>(logical - physical.begin()),
               out.records);
      }
    }
  }
  // Validation comes last, so a schedule rejected here is returned with all its edits in place.
  if (const auto valid = graph.schedule.validate_allocations(); !valid) {
    return finish(orvel_compiler::to_string(valid.error()));
  }
  return finish("");
}

/// An address that often points into one of `allocations` (its end included).
std::uint32_t take_literal(orvel_fuzz::FuzzInput& input,
                           const std::vector<Allocation>& allocations) {
  if (allocations.empty() || input.take_in_range<int>(0, 3) == 0) {
    return input.take_in_range<std::uint32_t>(0x4C000, 0xE8000);
  }
  // The offset drawn below may equal the size, giving the address just past the allocation, which
  // must not be treated as inside it.
  const Allocation& a = allocations[input.take_in_range<std::size_t>(0, allocations.size() - 1)];
  return orvel_fuzz::at(a.address, input.take_in_range<std::int64_t>(0, a.size));
}

ExecutableReservation take_reservation(orvel_fuzz::FuzzInput& input) {
  ExecutableReservation reservation{};
  for (AddressRange& range : reservation) {
    // Five of the eight values reach the default case. The others give an empty range, an
    // arbitrary pair whose end may lie below its start, and a range at the top of the u32 space.
    switch (input.take_in_range<int>(0, 7)) {
      case 0:
        break;  // (0, 0)
      case 1:
        range = AddressRange{input.take<std::uint32_t>(), input.take<std::uint32_t>()};
        break;
      case 2:
        range = AddressRange{0xFFFF0000U, 0xFFFFFFFFU};
        break;
      default: {
        // The start is cut to a multiple of 0x1000 and the length is 0 to 0x10 such steps: 0x4D234
        // with length 3 gives 0x4D000 to 0x50000. A range can end as high as 0x98000, inside the
        // relocation arena.
        const auto start = input.take_in_range<std::uint32_t>(0x4C000, 0x88000) & ~0xFFFU;
        range = AddressRange{start, start + input.take_in_range<std::uint32_t>(0, 0x10) * 0x1000};
      }
    }
  }
  return reservation;
}

Allocation take_allocation(orvel_fuzz::FuzzInput& input, std::size_t index,
                           const std::vector<Allocation>& before, std::uint16_t tiles) {
  Allocation a;
  // With only eight tensor ids, several homes often share one, so an alias may have more than one
  // home that could hold it.
  a.tensor = TensorId{input.take_in_range<std::size_t>(0, 7)};
  // One draw in sixteen allows the tile number just past the last one, for which a full-length
  // reservation list has no entry.
  a.tile = input.take_in_range<std::uint16_t>(
      0, input.take_in_range<int>(0, 15) == 0 ? tiles : static_cast<std::uint16_t>(tiles - 1));
  a.live_from = input.take_in_range<std::size_t>(0, 6);
  // The end is drawn independently of live_from, so it may equal or precede it.
  a.live_until =
      input.take_in_range<int>(0, 5) == 0 ? LIVE_FOREVER : input.take_in_range<std::size_t>(0, 8);
  a.size = input.take_in_range<std::uint32_t>(0, 0x100) * 0x10;
  const int kind = input.take_in_range<int>(0, 7);
  if (kind == 0 && !before.empty()) {
    // An alias, mostly inside a home of its source.
    const Allocation& source = before[input.take_in_range<std::size_t>(0, before.size() - 1)];
    a.kind = AllocationKind{AllocationKind::HomeAlias{source.tensor}};
    a.tile = source.tile;
    a.live_from = source.live_from;
    a.live_until = source.live_until;
    // An offset equal to the source's size is allowed and puts the alias at the very end. Unless
    // the earlier size is kept, the size is limited to what remains, so the alias stays inside its
    // source.
    const auto offset = input.take_in_range<std::uint32_t>(0, source.size);
    a.address = orvel_fuzz::at(source.address, offset);
    a.size = input.take_in_range<int>(0, 7) == 0
                 ? a.size
                 : input.take_in_range<std::uint32_t>(0, source.size - offset);
    return a;
  }
  a.kind = kind == 1 ? AllocationKind{AllocationKind::ExchangeStaging{0}}
                     : AllocationKind{AllocationKind::Home{}};
  switch (input.take_in_range<int>(0, 15)) {
    case 0:  // anywhere, overlaps possible
      a.address = input.take_in_range<std::uint32_t>(0x4C000, 0xE8000) & ~0xFU;
      break;
    case 1:  // near the top of the u32 range
      // Sizes up to 0x3FFF can carry the end past the u32 range, which exercises the overflow
      // failure and the capped end.
      a.address = 0xFFFFFFFFU - input.take_in_range<std::uint32_t>(0, 0x2000);
      a.size = input.take<std::uint32_t>() % 0x4000;
      break;
    case 2:  // large, in the relocation arena
      a.address = ARENA_BASE + input.take_in_range<std::uint32_t>(0, 0x30) * 0x1000;
      // Such a block can fill the whole arena or run past its end, leaving little or no room for
      // candidates on its tile.
      a.size = input.take_in_range<std::uint32_t>(0x1000, 0x60000);
      break;
    case 3:
    case 4:  // in the relocation arena, in a 0x2000-byte slot of its own
      // The largest offset, 0x1E0, plus the capped size of 0x1000 stays below 0x2000, so
      // neighbouring slots do not overlap. Index 48 starts at 0xE8000, the arena's end.
      a.address = ARENA_BASE + static_cast<std::uint32_t>(index) * 0x2000 +
                  input.take_in_range<std::uint32_t>(0, 0xF) * 0x20;
      a.size = std::min(a.size, 0x1000U);
      break;
    default:  // below the relocation arena, in a 0x2000-byte slot of its own
      // Index 24 gives 0x58000 + 0x30000 = 0x88000, so slots from there on begin inside the arena
      // or beyond it.
      a.address = 0x58000 + static_cast<std::uint32_t>(index) * 0x2000 +
                  input.take_in_range<std::uint32_t>(0, 0xF) * 0x10;
      // Occasionally sets bit 2 so that the address is no longer a multiple of 16.
      a.address |= input.take_in_range<int>(0, 15) == 0 ? 4U : 0U;
      a.size = std::min(a.size, 0x1000U);
  }
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvel_fuzz::FuzzInput input(data, size);
  orvel_exchange::Topology topology;
  const auto tiles = input.take_in_range<std::uint16_t>(1, 4);
  for (std::uint16_t logical = 0; logical < tiles; ++logical) {
    topology.logical_to_physical.push_back(orvel_exchange::kx4_logical_to_physical(logical));
  }
  // One draw in sixteen gives a list of any length from empty to one entry too many, to reach the
  // missing-entry failure.
  std::vector<ExecutableReservation> reservations(
      input.take_in_range<int>(0, 15) == 0 ? input.take_in_range<std::size_t>(0, tiles + 1u)
                                           : std::size_t{tiles});
  for (ExecutableReservation& reservation : reservations) {
    reservation = take_reservation(input);
  }

  ExecutableGraph graph;
  graph.schedule.tile_count =
      input.take_in_range<int>(0, 15) == 0 ? static_cast<std::uint16_t>(tiles - 1) : tiles;
  // Mostly a handful of allocations; sometimes enough to fill several leaf blocks of the index.
  const auto count =
      input.take_in_range<std::size_t>(0, input.take_in_range<int>(0, 3) == 0 ? 64 : 10);
  for (std::size_t i = 0; i < count; ++i) {
    graph.schedule.allocations.push_back(
        take_allocation(input, i, graph.schedule.allocations, tiles));
  }
  const auto& allocations = graph.schedule.allocations;
  graph.initial_buffers.resize(input.take_in_range<std::size_t>(0, 3));
  for (auto& buffer : graph.initial_buffers) {
    buffer.tile = input.take_in_range<std::uint16_t>(0, tiles);
    // The literal's tile is drawn separately from its address, so it may point into a range that
    // moves on another tile, and must then stay as it is.
    buffer.address = take_literal(input, allocations);
    buffer.words = {1};
  }
  const auto binding_count = input.take_in_range<std::size_t>(0, 3);
  for (std::size_t b = 0; b < binding_count; ++b) {
    orvel_package::Binding binding{"b", "u32", {1}, {}};
    binding.slices.resize(input.take_in_range<std::size_t>(0, 3));
    for (auto& slice : binding.slices) {
      // One draw in sixteen takes an arbitrary physical number, which may be missing from the
      // topology and so trigger the binding failure.
      slice.tile =
          input.take_in_range<int>(0, 15) == 0
              ? input.take_in_range<std::uint32_t>(0, 0x10000)
              : topology.logical_to_physical[input.take_in_range<std::size_t>(0, tiles - 1u)];
      slice.tile_address = take_literal(input, allocations);
      slice.size = 4;
    }
    auto* lists = std::array{&graph.outputs, &graph.host_weights, &graph.host_inputs,
                             &graph.host_outputs}[input.take_in_range<std::size_t>(0, 3)];
    lists->push_back(std::move(binding));
  }

  // Every relocation edits its graph in place, so this copy keeps the old addresses for the
  // property checks. The reference and the two recording calls also get copies, all taken before
  // the last call changes graph itself.
  const ExecutableGraph before = graph;
  const Reference expected = reference(graph, topology, reservations);
  ExecutableGraph former = graph;
  const auto former_result =
      orvel_reference::relocate_transient_allocations_with_records(former, topology, reservations);
  ExecutableGraph recorded = graph;
  const auto records =
      orvel_runtime::relocate_transient_allocations_with_records(recorded, topology, reservations);
  const auto result =
      orvel_runtime::relocate_transient_allocations_for_executables(graph, topology, reservations);

  // The former search: the same edits, the same moves in the same order, the same message.
  ORVEL_FUZZ_CHECK(recorded == former);
  ORVEL_FUZZ_CHECK(graph == former);
  ORVEL_FUZZ_CHECK(records.has_value() == former_result.has_value());
  if (records && former_result) {
    ORVEL_FUZZ_CHECK(*records == *former_result && *records == expected.records);
  } else if (!records && !former_result) {
    ORVEL_FUZZ_CHECK(records.error().message() == former_result.error().message());
  }

  // The library's edits, kept also on failure, match the plain pass exactly.
  ORVEL_FUZZ_CHECK(graph == expected.graph);
  // The properties below hold only after a success, so a failing input ends here once the message
  // matches.
  if (!expected.error.empty()) {
    ORVEL_FUZZ_CHECK(!result.has_value() && result.error().message() == expected.error);
    return 0;
  }
  ORVEL_FUZZ_CHECK(result.has_value() && *result == expected.candidates.size());
  ORVEL_FUZZ_CHECK(graph.schedule.validate_allocations().has_value());
  const auto& after = graph.schedule.allocations;
  for (std::size_t i = 0; i < after.size(); ++i) {
    // Judged by index rather than by a changed address, since every candidate has been placed when
    // the pass succeeds.
    const bool moved = std::find(expected.candidates.begin(), expected.candidates.end(), i) !=
                       expected.candidates.end();
    if (moved) {
      ORVEL_FUZZ_CHECK(after[i].address % 32 == 0);
      ORVEL_FUZZ_CHECK(ARENA_BASE <= after[i].address &&
                       std::uint64_t{after[i].address} + after[i].size <= ARENA_END);
      continue;
    }
    const auto* alias =
        std::get_if<AllocationKind::HomeAlias>(&before.schedule.allocations[i].kind.value);
    // Staging buffers, homes that live forever and homes clear of the reservations must not move.
    if (alias == nullptr) {
      ORVEL_FUZZ_CHECK(after[i].address == before.schedule.allocations[i].address);
      continue;
    }
    // An alias wholly inside a moved home of its source keeps its offset in (some) such home.
    const Allocation& old_alias = before.schedule.allocations[i];
    bool inside_moved = false;
    bool offset_kept = false;
    for (const std::size_t c : expected.candidates) {
      const Allocation& old_source = before.schedule.allocations[c];
      if (old_source.tensor == alias->source && old_source.tile == old_alias.tile &&
          old_source.address <= old_alias.address &&
          end_of(old_alias) <= std::uint64_t{old_source.address} + old_source.size) {
        inside_moved = true;
        // Any matching home will do, because several moved homes of one tensor may contain the
        // alias. Unsigned subtraction wraps consistently, so pairs that do not belong together
        // cause no trouble. An alias at 0x58040 in a home at 0x58000 must be at 0x88060 once the
        // home is at 0x88020.
        offset_kept |=
            after[i].address - after[c].address == old_alias.address - old_source.address;
      }
    }
    ORVEL_FUZZ_CHECK(inside_moved ? offset_kept : after[i].address == old_alias.address);
  }
  // A literal that pointed into a moved range on its tile follows it; any other stays.
  const auto literal_followed = [&](std::uint16_t tile, std::uint32_t old_address,
                                    std::uint32_t new_address) {
    bool inside_moved = false;
    bool followed = false;
    for (const std::size_t c : expected.candidates) {
      const Allocation& old_home = before.schedule.allocations[c];
      // The end is exclusive, unlike the alias test above: a literal equal to a home's end stays
      // unless another moved home on the tile contains it.
      if (old_home.tile == tile && old_home.address <= old_address &&
          old_address < std::uint64_t{old_home.address} + old_home.size) {
        inside_moved = true;
        followed |= new_address - after[c].address == old_address - old_home.address;
      }
    }
    return inside_moved ? followed : new_address == old_address;
  };
  for (std::size_t b = 0; b < graph.initial_buffers.size(); ++b) {
    ORVEL_FUZZ_CHECK(literal_followed(graph.initial_buffers[b].tile,
                                      before.initial_buffers[b].address,
                                      graph.initial_buffers[b].address));
  }
  // Needs no case for an unknown tile: the plain pass fails on one, and that path has already
  // returned.
  const auto logical_of = [&](std::uint32_t physical) {
    const auto& map = topology.logical_to_physical;
    return static_cast<std::uint16_t>(std::find(map.begin(), map.end(), physical) - map.begin());
  };
  // Member pointers pick the same list from both graphs. The indices agree because graph equals
  // the plain pass's result, which changes addresses but adds or removes no bindings or slices.
  for (auto lists : {&ExecutableGraph::outputs, &ExecutableGraph::host_weights,
                     &ExecutableGraph::host_inputs, &ExecutableGraph::host_outputs}) {
    for (std::size_t b = 0; b < (graph.*lists).size(); ++b) {
      for (std::size_t s = 0; s < (graph.*lists)[b].slices.size(); ++s) {
        const auto& slice = (graph.*lists)[b].slices[s];
        ORVEL_FUZZ_CHECK(literal_followed(
            logical_of(slice.tile), (before.*lists)[b].slices[s].tile_address, slice.tile_address));
      }
    }
  }
  return 0;
}
