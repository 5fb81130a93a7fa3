#pragma once

/// Two runs compared, as a plain-text table for a terminal, and the gate a CI job applies.

#include <cstddef>
#include <string>
#include <vector>

#include "orvel_runtime/run_diff.hpp"

namespace orvel_views {

/// The comparison as text: for memory, the tiles whose peak changed and the regions that grew,
/// shrank, appeared or vanished; for profiles, the elapsed cycles and the operations whose
/// cycles changed. Largest changes first (the order of `diff`), at most `rows` rows per table
/// (0: all), the rest counted; unchanged rows are counted, not listed.
std::string diff_table(const orvel_runtime::RunDiff& diff, std::size_t rows = 0);

/// What grew by more than `percent` percent of its base, one line each: every tile's peak
/// ("tile 451 (physical 275): peak grew by 12.5%, from 4,096 to 4,608 bytes"; from 0: "peak
/// grew from 0 to 64 bytes") and the elapsed
/// cycles ("elapsed cycles grew by 3.1%, from 1,000 to 1,031"). Growth from 0 always counts.
std::vector<std::string> growth_above(const orvel_runtime::RunDiff& diff, double percent);

}  // namespace orvel_views
