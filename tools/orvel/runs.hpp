#pragma once

/// The runs that `orvel report` and `orvel diff` compare: a graph is read through its memory
/// profile; a memory profile or a profile report is read as it is.

#include <filesystem>
#include <string>
#include <variant>

#include "orvel_package/memory_profile.hpp"
#include "orvel_package/profile.hpp"
#include "tools/orvel/progress.hpp"

namespace orvel_tool {

/// What a run's document held.
using RunDocument =
    std::variant<orvel_package::memory_profile::MemoryProfile, orvel_package::ProfileReport>;

/// The document in `path`: an executable graph (whose memory profile is computed), a memory
/// profile, or a profile report. Fails with status 2 for any other kind.
RunDocument read_run(const std::filesystem::path& path, Progress& progress);

/// The memory profile in `path`, a graph or a memory profile. Fails with status 2 otherwise.
orvel_package::memory_profile::MemoryProfile read_memory(const std::filesystem::path& path,
                                                         Progress& progress);

}  // namespace orvel_tool
