#pragma once

/// A decoded profile as a plain-text table for a terminal.

#include <string>

#include "orvel_exchange/topology.hpp"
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

}  // namespace orvel_views
