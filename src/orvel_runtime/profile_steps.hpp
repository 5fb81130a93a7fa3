#pragma once

/// Profile step records: one builder per step kind, and the metadata vocabulary they emit.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvel_compiler/ids.hpp"
#include "orvel_compiler/lowered_program.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_package/profile.hpp"
#include "orvel_package/text_arena.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_runtime {

/// A tile-memory address as a metadata value: rendered "0x" and lower-case hexadecimal.
struct ProfileAddress {
  std::uint32_t address = 0;
};

namespace detail {

template <typename T>
concept ProfileText = std::convertible_to<const T&, std::string_view>;

template <typename T>
concept ProfileCharacter = std::same_as<T, char> || std::same_as<T, wchar_t> ||
    std::same_as<T, char8_t> || std::same_as<T, char16_t> || std::same_as<T, char32_t>;

}  // namespace detail

/// A value `profile_metadata` renders: text, a boolean, an unsigned integer or an address.
template <typename T>
concept ProfileValue = detail::ProfileText<T> || std::same_as<T, bool> ||
    std::same_as<T, ProfileAddress> ||(std::unsigned_integral<T> && !detail::ProfileCharacter<T>);

namespace detail {

/// `value` as `profile_metadata` renders it; numbers and addresses are written straight into the
/// text, without a temporary string.
template <typename Value>
orvel_package::Text profile_value_text(const Value& value) {
  if constexpr (std::same_as<Value, orvel_package::Text>) {
    return value;  // shares its characters
  } else if constexpr (ProfileText<Value>) {
    return orvel_package::Text(std::string_view(value));
  } else if constexpr (std::same_as<Value, bool>) {
    return orvel_package::Text(value ? "true" : "false");
  } else if constexpr (std::same_as<Value, ProfileAddress>) {
    char digits[2 + 8] = {'0', 'x'};
    const auto end = std::to_chars(digits + 2, digits + sizeof digits, value.address, 16).ptr;
    return orvel_package::Text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  } else {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return orvel_package::Text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
}

/// Where a builder puts the texts and the metadata list of a record: the arena of the records
/// made together, or the heap, a block each, when there is none.
class RecordStorage {
 public:
  RecordStorage() = default;
  explicit RecordStorage(orvel_package::TextArena& arena) : arena_(&arena) {}

  orvel_package::Text text(std::string_view text) const {
    if (text.size() <= orvel_package::Text::INLINE_CAPACITY || arena_ == nullptr) {
      return orvel_package::Text(text);
    }
    return arena_->text(text);
  }
  void reserve(orvel_package::ProfileMetadataList& list, std::size_t capacity) const {
    if (arena_ != nullptr) {
      arena_->reserve(list, capacity);
    } else {
      list.reserve(capacity);
    }
  }

 private:
  orvel_package::TextArena* arena_ = nullptr;
};

/// `name` as a metadata name: a text handle is shared, anything else copied.
template <ProfileText Name>
orvel_package::Text profile_name_text(const Name& name) {
  if constexpr (std::same_as<Name, orvel_package::Text>) {
    return name;
  } else {
    return orvel_package::Text(std::string_view(name));
  }
}

}  // namespace detail

/// The metadata entry `name` = `value`. Texts stay text (a string literal is never taken for a
/// boolean), booleans read "true"/"false", integers decimal, addresses "0x…".
template <detail::ProfileText Name, ProfileValue Value>
orvel_package::ProfileMetadata profile_metadata(const Name& name, const Value& value) {
  return {detail::profile_name_text(name), detail::profile_value_text(value)};
}

/// Appends `profile_metadata(name, value)` to `metadata`.
template <detail::ProfileText Name, ProfileValue Value>
void append_profile_metadata(orvel_package::ProfileMetadataList& metadata, const Name& name,
                             const Value& value) {
  metadata.emplace_back(detail::profile_name_text(name), detail::profile_value_text(value));
}

/// The phase index a lowered step belongs to.
std::size_t lowered_step_phase(const orvel_compiler::LoweredTileStep& step);

/// The `Compute` record of one lowered call.
orvel_package::ProfileStep compute_profile_step(
    std::size_t local_index, const orvel_compiler::LoweredComputeCommand& command);

/// The `Exchange` record of `tile` in schedule phase `phase`, named after the command that the
/// exchange feeds when the next phase is a compute phase. Throws `InternalError` when `phase` is
/// not a phase of the schedule.
orvel_package::ProfileStep exchange_profile_step(const orvel_compiler::Schedule& schedule,
                                                 std::uint16_t tile, std::size_t local_index,
                                                 std::size_t phase, std::size_t epoch, bool active);

/// The `Synchronization` record that precedes the matching exchange record: its "active" and
/// next-command entries only.
orvel_package::ProfileStep synchronization_profile_step(const orvel_compiler::Schedule& schedule,
                                                        std::uint16_t tile, std::size_t local_index,
                                                        std::size_t phase, std::size_t epoch,
                                                        bool active);

/// The `Idle` record of a tile without a call in phase `phase` of operation `op`.
orvel_package::ProfileStep idle_compute_profile_step(const orvel_compiler::Schedule& schedule,
                                                     std::size_t local_index,
                                                     orvel_compiler::OpId op, std::size_t phase);

/// One `Compute` record for the whole compute phase `phase` on `tile`, or its `Idle` record when
/// the tile has no call there. Throws `InternalError` for an exchange phase or a phase the
/// schedule does not have.
orvel_package::ProfileStep phase_compute_profile_step(const orvel_compiler::Schedule& schedule,
                                                      std::uint16_t tile, std::size_t local_index,
                                                      std::size_t phase);

/// Drops the per-transfer entries of an exchange record, keeping its counts, byte totals and
/// next-command entries in order.
void compact_exchange_profile(orvel_package::ProfileStep& step);

namespace detail {

/// The cores of the builders above, fed with what each record reads of the schedule. The builders
/// find it by scanning the schedule; a `ScheduleTileIndex` looks it up.

/// The schedule phase `phase`. Throws `InternalError` when the schedule does not have it.
const orvel_compiler::Phase& profile_phase(const orvel_compiler::Schedule& schedule,
                                           std::size_t phase);

/// What an exchange record reads of its phase.
struct ExchangeFacts {
  /// The phase's transfers (none for a compute phase).
  std::span<const orvel_compiler::Transfer> transfers;
  /// With `all_transfers` false, the positions in `transfers` of those the tile sends or
  /// receives, ascending; the others are not looked at.
  std::span<const std::size_t> own;
  bool all_transfers = true;
  /// The command that the exchange feeds, or null.
  const orvel_compiler::KernelCommand* next = nullptr;
};

/// Which of the three exchange-side records to make.
enum class ExchangeForm : std::uint8_t {
  /// The exchange record with its per-transfer entries.
  Full,
  /// The exchange record as compaction leaves it.
  Compact,
  /// The synchronisation record before the exchange.
  Synchronization,
};

orvel_package::ProfileStep exchange_record(const RecordStorage& storage, const ExchangeFacts& facts,
                                           std::uint16_t tile, std::size_t local_index,
                                           std::size_t phase, std::size_t epoch, bool active,
                                           ExchangeForm form);

/// `compute_profile_step`, its texts and list in `storage`.
orvel_package::ProfileStep compute_record(const RecordStorage& storage, std::size_t local_index,
                                          const orvel_compiler::LoweredComputeCommand& command);

/// An entry of a command's metadata.
using MetadataEntry = orvel_compiler::Metadata::value_type;

/// The entries of the first command's metadata, "label" aside, that every one of `commands`
/// holds with the same value, in ascending name order.
std::vector<const MetadataEntry*> common_metadata(
    std::span<const orvel_compiler::KernelCommand> commands);

/// The idle record of compute phase `phase`: `first` is the phase's first command (null when it
/// has none, or for an exchange phase) and `common` what `common_metadata` gives for its commands.
orvel_package::ProfileStep idle_record(const RecordStorage& storage,
                                       const orvel_compiler::KernelCommand* first,
                                       std::span<const MetadataEntry* const> common,
                                       std::size_t local_index, orvel_compiler::OpId op,
                                       std::size_t phase);

/// The compute record of a whole phase whose first command on the tile is `first`, one of
/// `active_commands` there.
orvel_package::ProfileStep phase_compute_record(const RecordStorage& storage,
                                                const orvel_compiler::KernelCommand& first,
                                                std::size_t active_commands,
                                                std::size_t local_index, std::size_t phase);

}  // namespace detail

}  // namespace orvel_runtime
