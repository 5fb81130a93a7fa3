#pragma once

/// The report of a run: one self-contained interactive HTML page (its script, style and data
/// inside the file; nothing fetched) with the board, each tile's memory over the phases, tensor
/// search and the profile summary; with a baseline run, both runs compared.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "orvel_package/memory_profile.hpp"
#include "orvel_package/profile.hpp"
#include "orvel_runtime/error.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_runtime/relocation.hpp"

namespace orvel_views {

/// What the report shows of one run.
struct ReportRun {
  /// How the page names the run (the graph's file name, say).
  std::string label;
  orvel_package::memory_profile::MemoryProfile memory;
  /// The decoded profile of the run, when it was profiled.
  std::optional<orvel_package::ProfileReport> profile;
  /// Names of ranges of phases ("encoder layer 3"), shown on the phase axis.
  std::vector<orvel_runtime::StaticProfileRegion> phase_regions;
  /// Relocation records, shown with the region they moved.
  std::vector<orvel_runtime::RelocationRecord> moves;
};

/// Writes the report page of `run` to `out`; with `baseline`, the page compares the two runs
/// (tiles matched by logical number). Everything the page shows is computed here: peaks, the
/// regions live at each tile's peak, cycles per phase, the operation table and the comparison;
/// the page's script only draws and looks up. Stream failures stay in the stream's state.
///
/// Example: `std::ofstream file("report.html"); write_report(file, run);`
/// Fails, writing nothing, when the baseline's board differs in size.
[[nodiscard]] orvel_runtime::Result<void> write_report(std::ostream& out, const ReportRun& run,
                                                       const ReportRun* baseline = nullptr);

}  // namespace orvel_views
