#pragma once

/// A decoded profile as a plain-text table for a terminal.
///
/// Example:
///   std::cout << orvel_views::profile_summary(report);  // tiles named on the kx4 board

#include <string>

#include "orvel_exchange/topology.hpp"
#include "orvel_package/memory_profile.hpp"
#include "orvel_package/profile.hpp"
#include "orvel_package/profile_summary.hpp"

namespace orvel_views {

/// A heading with the totals; the run's elapsed time (from the earliest first reading to the
/// latest last reading, in microseconds and cycles); one row per (step kind, operation) with
/// the count of samples and their total, mean, minimum and maximum cycles and share of all
/// cycles; then the ten tiles with the most cycles, each by its logical and physical number and
/// with how far its total lies above the median tile's. Columns are aligned, numbers carry
/// thousands separators, and control characters in operation names are shown as U+FFFD.
std::string profile_summary(const orvel_package::ProfileSummary& summary);

/// The table of `summarize_profile(report, topology)`.
std::string profile_summary(
    const orvel_package::ProfileReport& report,
    const orvel_exchange::Topology& topology = orvel_exchange::Topology::kx4());

/// How many tiles `memory_profile_summary` lists.
inline constexpr std::size_t FULLEST_TILES = 5;

/// The regions and tiles of a memory profile, then its five fullest tiles (by peak live bytes,
/// most first, ties by physical tile), each with its peak, its share of tile memory and the first
/// phase at which it has it:
///   memory profile: 1,234 regions on 3 tiles
///   fullest tiles by peak live bytes:
///     1. tile 1 (physical 2): 75,776 bytes (11.9% of 638,976) at phase 3
std::string memory_profile_summary(const orvel_package::memory_profile::MemoryProfile& profile);

}  // namespace orvel_views
