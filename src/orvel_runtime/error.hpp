#pragma once

/// Errors of the runtime library.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "orvel_compiler/compile_error.hpp"
#include "orvel_exchange/exchange_error.hpp"

namespace orvel_runtime {

/// What went wrong, for callers that branch on it. Failures that no caller tells apart are
/// `Other`; the message is the same whatever the kind.
enum class ErrorKind : std::uint8_t {
  /// A failure without a kind of its own.
  Other = 0,
  /// A count or index does not fit the narrower integer it is converted to.
  IntegerConversion,
  /// The topology has no physical tile for logical `tile`; `exchange_error` holds its error.
  Topology,
  /// The reservations of a relocation hold no entry for logical `tile`.
  MissingReservation,
  /// No room in the relocation arena for `tensor` on logical `tile`; `compile_error` holds the
  /// arena search's error.
  NoRoom,
  /// The old range of `tensor` on logical `tile` passes 2^32 - 1.
  RangeOverflow,
  /// A host-binding slice names a `physical_tile` that no logical tile maps to.
  UnknownPhysicalTile,
  /// The edited schedule fails validation; `compile_error` holds the validation's error.
  InvalidSchedule,
  /// A file cannot be read; `system` holds the reason.
  Unreadable,
  /// A file or text is read but is not a valid document.
  Malformed,
};

/// The name of `kind`, e.g. "NoRoom".
constexpr const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other:
      return "Other";
    case ErrorKind::IntegerConversion:
      return "IntegerConversion";
    case ErrorKind::Topology:
      return "Topology";
    case ErrorKind::MissingReservation:
      return "MissingReservation";
    case ErrorKind::NoRoom:
      return "NoRoom";
    case ErrorKind::RangeOverflow:
      return "RangeOverflow";
    case ErrorKind::UnknownPhysicalTile:
      return "UnknownPhysicalTile";
    case ErrorKind::InvalidSchedule:
      return "InvalidSchedule";
    case ErrorKind::Unreadable:
      return "Unreadable";
    case ErrorKind::Malformed:
      return "Malformed";
  }
  return "?";
}

/// The kind of a failure and the numbers its message is built from; the fields that a kind does
/// not name stay empty.
struct ErrorDetail {
  ErrorKind kind = ErrorKind::Other;
  /// Tensor index.
  std::optional<std::size_t> tensor = std::nullopt;
  /// Logical tile.
  std::optional<std::uint16_t> tile = std::nullopt;
  std::optional<std::uint32_t> physical_tile = std::nullopt;
  /// The system's reason, for `Unreadable`.
  std::error_code system = {};
  /// The compiler error this failure wraps.
  std::optional<orvel_compiler::CompileError> compile_error = std::nullopt;
  /// The exchange error this failure wraps.
  std::optional<orvel_exchange::ExchangeError> exchange_error = std::nullopt;

  bool operator==(const ErrorDetail&) const = default;
};

/// A runtime-library failure: one formatted message, with its kind and numbers where callers
/// branch on them.
///
/// Example:
/// @code
/// const auto moved = orvel_runtime::relocate_transient_allocations_for_executables(
///     graph, topology, reservations);
/// if (!moved && moved.error().kind() == orvel_runtime::ErrorKind::NoRoom) {
///   std::cerr << "tile " << *moved.error().detail().tile << " is full: " << moved.error() << '\n';
/// }
/// @endcode
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, ErrorDetail detail)
      : message_(std::move(message)), detail_(std::move(detail)) {}

  /// The defined text.
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] ErrorKind kind() const { return detail_.kind; }
  [[nodiscard]] const ErrorDetail& detail() const { return detail_; }

  /// Errors are equal when their messages are: the kind and numbers come from the same failure as
  /// the text, and are compared on their own where they matter.
  bool operator==(const Error& other) const { return message_ == other.message_; }

 private:
  std::string message_;
  ErrorDetail detail_;
};

/// The value of a runtime-library operation, or its error.
template <typename T>
using Result = std::expected<T, Error>;

/// An error result carrying `message`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

/// An error result carrying `message`, of the kind and with the numbers of `detail`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message, ErrorDetail detail) {
  return std::unexpected(Error(std::move(message), std::move(detail)));
}

/// Display text: the message.
[[nodiscard]] inline const std::string& to_string(const Error& error) { return error.message(); }

/// Writes the message.
inline std::ostream& operator<<(std::ostream& out, const Error& error) {
  return out << error.message();
}

/// A breach of a caller contract that the data model rules out; `what()` is the defined text.
class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

/// Throws `InternalError` with "internal error: entered unreachable code: " and `detail`.
[[noreturn]] inline void unreachable(const std::string& detail) {
  throw InternalError("internal error: entered unreachable code: " + detail);
}

}  // namespace orvel_runtime
