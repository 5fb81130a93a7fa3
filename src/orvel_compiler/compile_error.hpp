#pragma once

/// The compiler module's error.

#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "orvel_exchange/exchange_error.hpp"

namespace orvel_compiler {

/// A compiler failure. In this library only `Memory` is raised.
struct CompileError {
  struct Graph {
    std::string text;
    bool operator==(const Graph&) const = default;
  };
  struct Memory {
    std::string text;
    bool operator==(const Memory&) const = default;
  };
  struct Exchange {
    orvel_exchange::ExchangeError error;
    bool operator==(const Exchange&) const = default;
  };

  std::variant<Graph, Memory, Exchange> value;

  /// The wrapped exchange error for `Exchange`; none otherwise.
  std::optional<orvel_exchange::ExchangeError> cause() const;

  bool operator==(const CompileError&) const = default;
};

/// A `Memory` error with `text`.
inline CompileError memory_error(std::string text) {
  return CompileError{CompileError::Memory{std::move(text)}};
}

/// Display text, e.g. "SRAM allocation failed: …".
std::string to_string(const CompileError& error);

/// Debug form, e.g. Memory("…") or Exchange(Tile(5)).
std::string debug_string(const CompileError& error);

std::ostream& operator<<(std::ostream& out, const CompileError& error);

}  // namespace orvel_compiler
