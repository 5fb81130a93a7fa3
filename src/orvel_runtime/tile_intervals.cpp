#include "orvel_runtime/tile_intervals.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

namespace orvel_runtime {

using orvel_support::AddressRange;

TileIntervals::TileIntervals(std::span<const Entry> entries, AddressRange window) {
  assign(entries, window);
}

void TileIntervals::assign(std::span<const Entry> entries, AddressRange window) {
  window_ = window;
  const std::size_t count = entries.size();
  // Ascending live_from, ties by position. Phase indices are mostly small, so a counting sort
  // usually does; a tile with far-off phase indices takes a comparison sort of the (distinct)
  // pairs, which gives the same order.
  order_.resize(count);
  std::size_t latest_from = 0;
  for (const Entry& entry : entries) {
    latest_from = std::max(latest_from, entry.live_from);
  }
  if (latest_from < 4 * count + 64) {
    counts_.assign(latest_from + 2, 0);
    for (const Entry& entry : entries) {
      ++counts_[entry.live_from + 1];
    }
    for (std::size_t from = 1; from < counts_.size(); ++from) {
      counts_[from] += counts_[from - 1];
    }
    for (std::size_t position = 0; position < count; ++position) {
      order_[counts_[entries[position].live_from]++] = {entries[position].live_from, position};
    }
  } else {
    for (std::size_t position = 0; position < count; ++position) {
      order_[position] = {entries[position].live_from, position};
    }
    std::sort(order_.begin(), order_.end());
  }
  rank_of_.resize(count);
  live_from_.resize(count);
  entry_until_.resize(count);
  // Padded to whole blocks with ranks that never match.
  const std::size_t blocks = std::max<std::size_t>((count + BLOCK - 1) / BLOCK, 1);
  live_until_.assign(blocks * BLOCK, 0);
  clipped_.assign(blocks * BLOCK, AddressRange{});
  leaves_ = std::bit_ceil(blocks);
  latest_end_.assign(2 * leaves_, 0);
  for (std::size_t rank = 0; rank < count; ++rank) {
    const Entry& entry = entries[order_[rank].second];
    rank_of_[order_[rank].second] = rank;
    live_from_[rank] = entry.live_from;
    entry_until_[rank] = entry.live_until;
    clipped_[rank] =
        AddressRange{std::max(entry.address, window_.start), std::min(entry.end, window_.end)};
    live_until_[rank] = clipped_[rank].start < clipped_[rank].end ? entry.live_until : 0;
    std::size_t& block_end = latest_end_[leaves_ + rank / BLOCK];
    block_end = std::max(block_end, live_until_[rank]);
  }
  for (std::size_t node = leaves_ - 1; node > 0; --node) {
    latest_end_[node] = std::max(latest_end_[2 * node], latest_end_[2 * node + 1]);
  }
}

void TileIntervals::move(std::size_t position, std::uint32_t address, std::uint32_t end) {
  const std::size_t rank = rank_of_[position];
  const bool was_inside = clipped_[rank].start < clipped_[rank].end;
  clipped_[rank] = AddressRange{std::max(address, window_.start), std::min(end, window_.end)};
  const bool inside = clipped_[rank].start < clipped_[rank].end;
  if (was_inside == inside) {
    return;  // the phase range is the allocation's own; only membership changes the tree
  }
  live_until_[rank] = inside ? entry_until_[rank] : 0;
  const std::size_t block = rank / BLOCK;
  std::size_t node = leaves_ + block;
  latest_end_[node] =
      *std::max_element(live_until_.begin() + static_cast<std::ptrdiff_t>(block * BLOCK),
                        live_until_.begin() + static_cast<std::ptrdiff_t>((block + 1) * BLOCK));
  for (node /= 2; node > 0; node /= 2) {
    latest_end_[node] = std::max(latest_end_[2 * node], latest_end_[2 * node + 1]);
  }
}

void TileIntervals::collect(std::size_t live_from, std::size_t live_until,
                            std::vector<AddressRange>& out) const {
  // Ranks below `starting` hold the allocations with live_from < live_until of the query; among
  // them the tree leads to the blocks holding one whose live_until exceeds the query's
  // live_from, and a block is scanned whole.
  const auto starting = static_cast<std::size_t>(
      std::lower_bound(live_from_.begin(), live_from_.end(), live_until) - live_from_.begin());
  if (starting == 0) {
    return;
  }
  // Depth-first over the nodes, each with the first block it covers; the stack never holds more
  // than one pending sibling per level.
  struct Pending {
    std::size_t node;
    std::size_t first;
  };
  std::array<Pending, std::size_t{2} * std::numeric_limits<std::size_t>::digits> stack;
  std::size_t depth = 0;
  stack[depth++] = Pending{1, 0};
  while (depth > 0) {
    const Pending pending = stack[--depth];
    if (pending.first * BLOCK >= starting || latest_end_[pending.node] <= live_from) {
      continue;
    }
    if (pending.node >= leaves_) {
      // Without a branch per rank: every rank of the block is written, and the count advances
      // over those that meet the query.
      const std::size_t first = pending.first * BLOCK;
      const std::size_t last = std::min(first + BLOCK, starting);
      std::size_t size = out.size();
      out.resize(size + (last - first));
      for (std::size_t rank = first; rank < last; ++rank) {
        out[size] = clipped_[rank];
        size += static_cast<std::size_t>(live_until_[rank] > live_from);
      }
      out.resize(size);
      continue;
    }
    const std::size_t half = leaves_ >> (std::bit_width(pending.node));
    stack[depth++] = Pending{2 * pending.node + 1, pending.first + half};
    stack[depth++] = Pending{2 * pending.node, pending.first};
  }
}

}  // namespace orvel_runtime
