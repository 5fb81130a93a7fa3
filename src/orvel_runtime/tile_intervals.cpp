#include "orvel_runtime/tile_intervals.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <numeric>

namespace orvel_runtime {

using orvel_support::AddressRange;

TileIntervals::TileIntervals(std::span<const Entry> entries, AddressRange window)
    : window_(window),
      rank_of_(entries.size()),
      live_from_(entries.size()),
      live_until_(entries.size()),
      clipped_(entries.size()),
      leaves_(std::bit_ceil(std::max<std::size_t>(entries.size(), 1))),
      latest_end_(2 * leaves_, 0) {
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
    return entries[left].live_from < entries[right].live_from;
  });
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    const Entry& entry = entries[order[rank]];
    rank_of_[order[rank]] = rank;
    live_from_[rank] = entry.live_from;
    live_until_[rank] = entry.live_until;
    clipped_[rank] =
        AddressRange{std::max(entry.address, window_.start), std::min(entry.end, window_.end)};
    latest_end_[leaves_ + rank] = clipped_[rank].start < clipped_[rank].end ? entry.live_until : 0;
  }
  for (std::size_t node = leaves_ - 1; node > 0; --node) {
    latest_end_[node] = std::max(latest_end_[2 * node], latest_end_[2 * node + 1]);
  }
}

void TileIntervals::set_leaf(std::size_t rank) {
  std::size_t node = leaves_ + rank;
  latest_end_[node] = clipped_[rank].start < clipped_[rank].end ? live_until_[rank] : 0;
  for (node /= 2; node > 0; node /= 2) {
    latest_end_[node] = std::max(latest_end_[2 * node], latest_end_[2 * node + 1]);
  }
}

void TileIntervals::move(std::size_t position, std::uint32_t address, std::uint32_t end) {
  const std::size_t rank = rank_of_[position];
  clipped_[rank] = AddressRange{std::max(address, window_.start), std::min(end, window_.end)};
  set_leaf(rank);
}

void TileIntervals::collect(std::size_t live_from, std::size_t live_until,
                            std::vector<AddressRange>& out) const {
  // Ranks below `starting` hold the allocations with live_from < live_until of the query; among
  // them the tree leads to those whose live_until exceeds the query's live_from.
  const auto starting = static_cast<std::size_t>(
      std::lower_bound(live_from_.begin(), live_from_.end(), live_until) - live_from_.begin());
  if (starting == 0) {
    return;
  }
  // Depth-first over the nodes, each with the first rank it covers; the stack never holds more
  // than one pending sibling per level.
  struct Pending {
    std::size_t node;
    std::size_t first;
  };
  std::array<Pending, 2 * std::numeric_limits<std::size_t>::digits> stack;
  std::size_t depth = 0;
  stack[depth++] = Pending{1, 0};
  while (depth > 0) {
    const Pending pending = stack[--depth];
    if (pending.first >= starting || latest_end_[pending.node] <= live_from) {
      continue;
    }
    if (pending.node >= leaves_) {
      out.push_back(clipped_[pending.first]);
      continue;
    }
    const std::size_t half = leaves_ >> (std::bit_width(pending.node));
    stack[depth++] = Pending{2 * pending.node + 1, pending.first + half};
    stack[depth++] = Pending{2 * pending.node, pending.first};
  }
}

}  // namespace orvel_runtime
