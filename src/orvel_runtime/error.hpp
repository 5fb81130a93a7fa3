#pragma once

/// Errors of the runtime library.

#include <expected>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvel_runtime {

/// A runtime-library failure: one formatted message.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
};

/// The value of a runtime-library operation, or its error.
template <typename T>
using Result = std::expected<T, Error>;

/// An error result carrying `message`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

/// Display text: the message.
inline const std::string& to_string(const Error& error) { return error.message(); }

inline std::ostream& operator<<(std::ostream& out, const Error& error) {
  return out << "Error(\"" << error.message() << "\")";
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
