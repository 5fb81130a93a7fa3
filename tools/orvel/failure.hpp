#pragma once

/// How a command of the `orvel` tool ends when it cannot succeed, and its exit statuses.

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "orvel_runtime/error.hpp"

namespace orvel_tool {

/// The operation itself reported an error; its message is printed as the library gave it.
constexpr int EXIT_OPERATION = 1;
/// Bad usage, or a file that cannot be read or written.
constexpr int EXIT_USAGE = 2;

/// Thrown by a command to end the run with `status` after printing `message` on stderr. Every
/// file the command was writing is then removed.
struct Failure {
  int status = EXIT_USAGE;
  std::string message;
};

/// Ends the run with the library's message and status 1.
[[noreturn]] inline void operation_failed(std::string message) {
  throw Failure{EXIT_OPERATION, std::move(message)};
}

/// Ends the run with status 2.
[[noreturn]] inline void usage_failed(std::string message) {
  throw Failure{EXIT_USAGE, std::move(message)};
}

/// The value of `result`, which a library operation returned; its error ends the run with the
/// library's message and status 1.
template <typename T>
T checked(orvel_runtime::Result<T> result) {
  if (!result) {
    operation_failed(result.error().message());
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  }
}

/// The text of `error_number`, as the system gives it ("No such file or directory").
inline std::string system_message(int error_number) {
  return std::generic_category().message(error_number);
}

/// Messages longer than this are cut in the middle, keeping their start and end.
constexpr std::size_t MESSAGE_LIMIT = 1024;

/// `message` as it may reach a terminal: control characters (C0, DEL, C1) and bytes that are not
/// UTF-8 written as escapes (`\n`, `\x1b`, `\u009b`), and a message longer than
/// `MESSAGE_LIMIT` cut in the middle with "[... N bytes left out ...]", so that a message which
/// quotes a huge or hostile input stays short and inert. Every failure passes through it.
std::string printable_message(std::string_view message);

}  // namespace orvel_tool
