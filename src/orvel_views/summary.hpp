#pragma once

/// A decoded profile as a plain-text table for a terminal.

#include <string>

#include "orvel_package/profile.hpp"

namespace orvel_views {

/// A heading with the totals; one row per (step kind, operation) with the count of samples and
/// their total, mean, minimum and maximum cycles and share of all cycles, sorted by total
/// (largest first, then by kind and operation); then the ten tiles with the most cycles.
/// A sample lasts (end - start) mod 2^32 cycles. Columns are aligned, numbers carry thousands
/// separators, and control characters in operation names are shown as U+FFFD.
std::string profile_summary(const orvel_package::ProfileReport& report);

}  // namespace orvel_views
