/*
 * Renders profile steps as text for streams: the step operator prints its kind and metadata
 * through their own operators, and the kind's operator relies on `debug_string`.
 */
#include "orvel_package/profile.hpp"

namespace orvel_package {

const char* debug_string(ProfileStepKind kind) {
  switch (kind) {
    case ProfileStepKind::Exchange:
      return "Exchange";
    case ProfileStepKind::Compute:
      return "Compute";
    case ProfileStepKind::Synchronization:
      return "Synchronization";
    case ProfileStepKind::Idle:
      return "Idle";
  }
  // Reached only by a value cast from outside the enumerators, which still yields a printable
  // string.
  return "ProfileStepKind(?)";
}

std::ostream& operator<<(std::ostream& out, ProfileStepKind kind) {
  return out << debug_string(kind);
}

std::ostream& operator<<(std::ostream& out, const ProfileMetadata& metadata) {
  return out << metadata.name << "=" << metadata.value;
}

std::ostream& operator<<(std::ostream& out, const ProfileStep& step) {
  out << "ProfileStep { local_index: " << step.local_index << ", phase: " << step.phase
      << ", epoch: " << step.epoch << ", operation: \"" << step.operation
      << "\", kind: " << step.kind << ", kernel: \"" << step.kernel << "\", metadata: [";
  // The separator precedes every entry but the first: a=1 and b=2 print as [a=1, b=2], no entries
  // as [].
  for (std::size_t i = 0; i < step.metadata.size(); ++i) {
    out << (i == 0 ? "" : ", ") << step.metadata[i];
  }
  return out << "] }";
}

}  // namespace orvel_package
