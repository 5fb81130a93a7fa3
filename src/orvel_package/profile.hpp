#pragma once

/// Profile records: the steps a tile performs and the cycle counters read around them.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace orvel_package {

/// Kind of a profiled step.
enum class ProfileStepKind : std::uint8_t {
  Exchange = 0,
  Compute = 1,
  Synchronization = 2,
  Idle = 3
};

/// "Exchange", "Compute", "Synchronization" or "Idle".
const char* debug_string(ProfileStepKind kind);
std::ostream& operator<<(std::ostream& out, ProfileStepKind kind);

/// One name/value annotation of a profile step; values are always text.
struct ProfileMetadata {
  std::string name;
  std::string value;

  bool operator==(const ProfileMetadata&) const = default;
};

/// One profiled step of one tile.
struct ProfileStep {
  /// 0-based position in the tile's list of profile steps.
  std::uint32_t local_index = 0;
  std::uint32_t phase = 0;
  /// Exchange epoch for `Exchange` and `Synchronization` steps; 0 otherwise.
  std::uint32_t epoch = 0;
  std::string operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  /// Kernel operation name for `Compute` steps; empty otherwise.
  std::string kernel;
  /// Order is significant.
  std::vector<ProfileMetadata> metadata;

  bool operator==(const ProfileStep&) const = default;
};

/// A step with the raw cycle-counter values read at its start and end.
struct CycleSample {
  ProfileStep step;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;

  bool operator==(const CycleSample&) const = default;
};

/// The samples of one physical tile, in step order.
struct TileProfile {
  std::uint32_t physical_tile = 0;
  std::vector<CycleSample> samples;

  bool operator==(const TileProfile&) const = default;
};

/// Decoded cycle counters of every profiled tile.
struct ProfileReport {
  /// Device clock frequency in hertz, as supplied to the decoder.
  std::uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles;

  bool operator==(const ProfileReport&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ProfileMetadata& metadata);
std::ostream& operator<<(std::ostream& out, const ProfileStep& step);

}  // namespace orvel_package
