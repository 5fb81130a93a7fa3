#pragma once

/// The compiler module's error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "orvel_exchange/exchange_error.hpp"

namespace orvel_compiler {

/// What an allocation check met, for callers that branch on it.
enum class MemoryFailureKind : std::uint8_t {
  /// A failure of the arena allocator (no room, an invalid arena, an overflow).
  Other = 0,
  /// An allocation on a tile at or beyond the schedule's tile count.
  TileOutOfRange,
  /// An allocation whose address + size passes 2^32 - 1.
  AddressOverflow,
  /// A home alias that no home of its source holds for its whole life.
  UnbackedAlias,
  /// Two live allocations that share bytes of one tile.
  Overlap,
};

/// The name of `kind`, e.g. "Overlap".
const char* kind_name(MemoryFailureKind kind);

/// The kind of a memory failure and the numbers its message is built from: the indices of the
/// allocations it names in the schedule's `allocations`, with their tensors and tile.
struct MemoryFailure {
  MemoryFailureKind kind = MemoryFailureKind::Other;
  /// The allocation that fails the check (for an overlap, the one whose start meets the other).
  std::size_t allocation = 0;
  /// The other allocation of an overlap.
  std::size_t other_allocation = 0;
  /// The tensor of `allocation`.
  std::size_t tensor = 0;
  /// The tensor of `other_allocation` for an overlap; the source tensor for an unbacked alias.
  std::size_t other_tensor = 0;
  /// The logical tile of `allocation`.
  std::uint16_t tile = 0;
  /// The schedule's tile count, for `TileOutOfRange`.
  std::uint16_t tile_count = 0;

  bool operator==(const MemoryFailure&) const = default;
};

/// A compiler failure. In this library only `Memory` is raised.
///
/// Example:
/// @code
/// if (const auto valid = schedule.validate_allocations(); !valid) {
///   std::cerr << valid.error() << '\n';  // SRAM allocation failed: live tensors 2 (Home; …
///   if (const auto failure = valid.error().memory_failure();
///       failure && failure->kind == orvel_compiler::MemoryFailureKind::Overlap) {
///     move(schedule.allocations[failure->allocation]);
///   }
/// }
/// @endcode
struct CompileError {
  struct Graph {
    std::string text;
    bool operator==(const Graph&) const = default;
  };
  struct Memory {
    std::string text;
    /// The kind and numbers of the failure; `Other` for the allocator's own failures.
    MemoryFailure failure = {};
    /// Equal when the texts are: the failure comes from the same numbers as the text.
    bool operator==(const Memory& other) const { return text == other.text; }
  };
  struct Exchange {
    orvel_exchange::ExchangeError error;
    bool operator==(const Exchange&) const = default;
  };

  std::variant<Graph, Memory, Exchange> value;

  /// The wrapped exchange error for `Exchange`; none otherwise.
  [[nodiscard]] std::optional<orvel_exchange::ExchangeError> cause() const;

  /// The display text, e.g. "SRAM allocation failed: …"; the same as `to_string`.
  [[nodiscard]] std::string message() const;

  /// The kind and numbers of a `Memory` failure; none for the other variants.
  [[nodiscard]] std::optional<MemoryFailure> memory_failure() const;

  bool operator==(const CompileError&) const = default;
};

/// A `Memory` error with `text`.
[[nodiscard]] inline CompileError memory_error(std::string text) {
  return CompileError{CompileError::Memory{std::move(text)}};
}

/// A `Memory` error with `text`, of the kind and with the numbers of `failure`.
[[nodiscard]] inline CompileError memory_error(std::string text, MemoryFailure failure) {
  return CompileError{CompileError::Memory{std::move(text), failure}};
}

/// Display text, e.g. "SRAM allocation failed: …".
[[nodiscard]] std::string to_string(const CompileError& error);

/// Debug form, e.g. Memory("…") or Exchange(Tile(5)).
[[nodiscard]] std::string debug_string(const CompileError& error);

/// Writes the display text; `debug_string` gives the debug form.
std::ostream& operator<<(std::ostream& out, const CompileError& error);

}  // namespace orvel_compiler
