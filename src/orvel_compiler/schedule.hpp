#pragma once

/// The compiler's schedule: phases of work over a grid of tiles, and the SRAM allocations of every
/// tensor on every tile.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "orvel_compiler/compile_error.hpp"
#include "orvel_compiler/ids.hpp"

namespace orvel_compiler {

/// The `live_until` of an allocation that stays live to the end of the program.
inline constexpr std::size_t LIVE_FOREVER = std::numeric_limits<std::size_t>::max();

/// How a tensor is split over its tiles.
enum class Sharding : std::uint8_t { Replicated = 0, Rows = 1, Columns = 2, Heads = 3 };

/// How one tensor is spread over tiles; carried unchanged by the runtime.
struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 0;

  bool operator==(const Layout&) const = default;
};

/// One tile-to-tile copy inside an exchange phase.
struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  /// When present, the data lands in a staging buffer at this address on the destination tile.
  std::optional<std::uint32_t> staging_address;

  bool operator==(const Transfer&) const = default;
};

/// The kernel variant a compute call runs.
struct SpecializationKey {
  std::string operation;
  std::vector<std::size_t> shape;
  std::uint8_t worker_count = 0;
  std::string role;
  std::uint32_t alignment = 0;

  bool operator==(const SpecializationKey&) const = default;
};

/// Free annotations of a call, in ascending byte-wise order of names.
using Metadata = std::map<std::string, std::string>;

/// The value of entry `name` of `metadata`, or null when there is none.
inline const std::string* metadata_value(const Metadata& metadata, const std::string& name) {
  const auto found = metadata.find(name);
  return found == metadata.end() ? nullptr : &found->second;
}

/// One scheduled kernel call on one tile in a compute phase.
struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output;
  /// Operands in order; the output may appear among them (an in-place call).
  std::vector<TensorId> inputs;
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  Metadata metadata;

  bool operator==(const KernelCommand&) const = default;
};

/// One phase of the schedule.
struct Phase {
  struct Exchange {
    std::vector<Transfer> transfers;
    bool operator==(const Exchange&) const = default;
  };
  struct Compute {
    OpId op;
    /// The calls of all tiles; a tile without a call is idle in the phase.
    std::vector<KernelCommand> commands;
    bool operator==(const Compute&) const = default;
  };

  std::variant<Exchange, Compute> value;

  bool operator==(const Phase&) const = default;
};

/// What an allocation's bytes are.
struct AllocationKind {
  /// The tensor's own storage on the tile.
  struct Home {
    bool operator==(const Home&) const = default;
  };
  /// The tensor lives inside the storage of `source` on the same tile.
  struct HomeAlias {
    TensorId source;
    bool operator==(const HomeAlias&) const = default;
  };
  /// A staging buffer used by exchange phase `phase`.
  struct ExchangeStaging {
    std::size_t phase = 0;
    bool operator==(const ExchangeStaging&) const = default;
  };

  std::variant<Home, HomeAlias, ExchangeStaging> value;

  /// True for `Home` and `HomeAlias`.
  bool has_home_address() const { return !std::holds_alternative<ExchangeStaging>(value); }

  bool operator==(const AllocationKind&) const = default;
};

/// "Home", "HomeAlias { source: TensorId(2) }", "ExchangeStaging { phase: 5 }".
std::string debug_string(const AllocationKind& kind);
std::ostream& operator<<(std::ostream& out, const AllocationKind& kind);

/// A tensor's bytes [address, address + size) on one tile over phases [live_from, live_until).
struct Allocation {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::size_t live_from = 0;
  /// `LIVE_FOREVER` means live to the end of the program.
  std::size_t live_until = 0;
  AllocationKind kind;

  bool operator==(const Allocation&) const = default;
};

/// The compiler's output for one program.
struct Schedule {
  std::vector<Layout> layouts;
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;
  std::uint16_t tile_count = 0;
  /// Peak SRAM per tile; carried unchanged.
  std::map<std::uint16_t, std::uint32_t> peak_sram;

  /// Checks that every allocation lies on a tile of the schedule and inside the 32-bit range,
  /// that every home alias is backed by a home of its source, and that no two live owners of
  /// memory overlap. Reports the first violation.
  ///
  /// Example:
  /// @code
  /// if (const auto valid = schedule.validate_allocations(); !valid) {
  ///   std::cerr << valid.error() << '\n';  // SRAM allocation failed: tensor 4 is allocated on …
  /// }
  /// @endcode
  [[nodiscard]] std::expected<void, CompileError> validate_allocations() const;

  bool operator==(const Schedule&) const = default;
};

}  // namespace orvel_compiler
