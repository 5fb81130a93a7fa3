#pragma once

// Random graphs for transient relocation, at any size: each tile's memory is cut into slots, and
// each slot holds one allocation after another in time, so that owners never overlap while they
// live. Slots under the reservations give the candidates; slots in the relocation arena give
// residents that the moved allocations must avoid. Aliases, staging buffers, allocations that
// live forever, tensors with several homes, initial buffers and host-binding slices that point
// into the allocations come with them. The differential tests and the benchmark share it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "orvel_compiler/schedule.hpp"
#include "orvel_exchange/topology.hpp"
#include "orvel_runtime/graph.hpp"
#include "orvel_runtime/relocation.hpp"

namespace orvel_test {

struct RelocationWorkloadOptions {
  std::size_t allocations = 1000;
  std::uint16_t tiles = 1;
  std::uint64_t seed = 1;
  /// On odd tiles, residents fill the whole arena for ever instead of about half of it below its
  /// top 96 KiB, so that searches there find no room.
  bool crowded = false;
  /// Also aliases that stick out of their source, zero sizes, empty and inverted phase ranges
  /// and allocations at the top of the address range: inputs whose relocation may fail.
  bool odd = false;
};

struct RelocationWorkload {
  orvel_runtime::ExecutableGraph graph;
  orvel_exchange::Topology topology;
  std::vector<orvel_runtime::ExecutableReservation> reservations;
};

inline RelocationWorkload relocation_workload(const RelocationWorkloadOptions& options) {
  using orvel_compiler::Allocation;
  using orvel_compiler::AllocationKind;
  using orvel_compiler::TensorId;
  std::mt19937_64 random(options.seed);
  const auto below = [&random](std::uint64_t bound) {
    return static_cast<std::uint32_t>(random() % bound);
  };
  RelocationWorkload w;
  for (std::uint16_t tile = 0; tile < options.tiles; ++tile) {
    w.topology.logical_to_physical.push_back(orvel_exchange::kx4_logical_to_physical(tile));
    w.reservations.push_back({orvel_support::AddressRange{0x5C000, 0x6C000},
                              tile % 2 == 0 ? orvel_support::AddressRange{0x74000, 0x76000}
                                            : orvel_support::AddressRange{}});
  }
  auto& schedule = w.graph.schedule;
  schedule.tile_count = options.tiles;

  struct Slot {
    std::uint16_t tile;
    std::uint32_t base;
    std::uint32_t size;
    std::size_t cursor;
    bool full = false;
  };
  std::vector<Slot> slots;
  for (std::uint16_t tile = 0; tile < options.tiles; ++tile) {
    const bool full = options.crowded && tile % 2 == 1;
    for (std::uint32_t base = 0x58000; base < 0x88000; base += 0x400) {
      slots.push_back(Slot{tile, base, 0x400, below(4)});
    }
    for (std::uint32_t base = 0x88000; base < (full ? 0xE8000U : 0xD0000U); base += 0x800) {
      slots.push_back(Slot{tile, base, 0x800, full ? 0 : below(4), full});
    }
  }
  std::size_t next_tensor = 0;
  std::vector<std::size_t> homes;  // indices of owners, for literals
  // Homes without aliases, whose tensors may get another home. The homes of a shared tensor get
  // no aliases either, so that every alias has one source home that can hold it.
  std::vector<std::size_t> lonely;
  auto& allocations = schedule.allocations;
  // The last few allocations of some slots live forever.
  const std::size_t temporary =
      options.allocations - std::min(options.allocations / 64, slots.size() / 2);
  while (allocations.size() < options.allocations) {
    Slot& slot = slots[below(slots.size())];
    if (slot.cursor == orvel_compiler::LIVE_FOREVER) {
      continue;
    }
    Allocation a;
    a.tile = slot.tile;
    // Sizes from a short list, so that many candidates tie.
    a.size = slot.full ? slot.size : (1 + below(slot.size / 0x20)) * 0x20;
    a.address = slot.base + below((slot.size - a.size) / 0x10 + 1) * 0x10;
    a.live_from = slot.cursor + (slot.full ? 0 : below(3));
    a.live_until = a.live_from + 1 + below(6);
    // Now and then a tensor gets a second home on the same tile.
    const bool shared = !lonely.empty() && below(20) == 0;
    a.tensor =
        TensorId{shared ? allocations[lonely[below(lonely.size())]].tensor.index : next_tensor++};
    const std::uint32_t kind = below(20);
    if (allocations.size() >= temporary || slot.full) {
      a.live_until = orvel_compiler::LIVE_FOREVER;
    } else if (kind <= 1) {
      a.kind = AllocationKind{AllocationKind::ExchangeStaging{a.live_from}};
    }
    if (options.odd) {
      switch (below(40)) {
        case 0:
          // A zero-size candidate fails its search; on even seeds only, so that the others get
          // as far as the final validation.
          a.size = options.seed % 2 == 0 ? 0 : a.size;
          break;
        case 1:
          a.live_until = a.live_from;
          break;
        case 2:
          a.live_until = a.live_from - std::min<std::size_t>(a.live_from, 1);
          break;
        case 3:
          a.address = 0xFFFFFFFFU - below(0x40);
          a.size = below(0x80);
          break;
        default:
          break;
      }
    }
    // A slot held forever takes nothing more.
    slot.cursor = a.live_until == orvel_compiler::LIVE_FOREVER
                      ? a.live_until
                      : std::max(slot.cursor, a.live_until);
    allocations.push_back(a);
    if (!std::holds_alternative<AllocationKind::Home>(a.kind.value)) {
      continue;
    }
    homes.push_back(allocations.size() - 1);
    if (shared || a.size < 0x40 || below(4) != 0) {
      lonely.push_back(allocations.size() - 1);
      continue;
    }
    // Views into the home just placed: wholly inside it, or (odd inputs) sticking out.
    do {
      Allocation alias = a;
      alias.tensor = TensorId{next_tensor++};
      alias.kind = AllocationKind{AllocationKind::HomeAlias{a.tensor}};
      const std::uint32_t offset = below(a.size / 0x10) * 0x10;
      alias.address = a.address + offset;
      alias.size =
          options.odd && below(10) == 0 ? a.size : (1 + below((a.size - offset) / 0x10)) * 0x10;
      allocations.push_back(alias);
    } while (below(3) == 0 && allocations.size() < options.allocations);
  }

  // Literals: mostly inside an owner (its first byte, its last, or between), sometimes at its
  // end or anywhere.
  const auto literal = [&](std::uint16_t& tile) {
    if (homes.empty() || below(8) == 0) {
      tile = static_cast<std::uint16_t>(below(options.tiles));
      return 0x58000 + below(0x90000);
    }
    const Allocation& a = allocations[homes[below(homes.size())]];
    tile = a.tile;
    const std::uint32_t offsets[] = {0, a.size == 0 ? 0 : a.size - 1, a.size, below(a.size + 1)};
    return a.address + offsets[below(4)];
  };
  const std::size_t literals = std::max<std::size_t>(1, options.allocations / 10);
  for (std::size_t i = 0; i < literals; ++i) {
    orvel_runtime::InitialBuffer buffer;
    buffer.address = literal(buffer.tile);
    buffer.words = {static_cast<std::uint32_t>(i)};
    w.graph.initial_buffers.push_back(buffer);
  }
  for (auto* bindings :
       {&w.graph.outputs, &w.graph.host_weights, &w.graph.host_inputs, &w.graph.host_outputs}) {
    orvel_package::Binding binding{"b", "u32", {1}, {}};
    for (std::size_t i = 0; i < literals / 4 + 1; ++i) {
      std::uint16_t tile = 0;
      const std::uint32_t address = literal(tile);
      binding.slices.push_back(
          orvel_package::RegionSlice{w.topology.logical_to_physical[tile], address, 0, 4});
    }
    bindings->push_back(binding);
  }
  return w;
}

}  // namespace orvel_test
