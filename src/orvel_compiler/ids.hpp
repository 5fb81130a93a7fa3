#pragma once

/// Identifiers of tensors and operations.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace orvel_compiler {

/// Identifies a tensor. Messages print the bare index; the debug form is "TensorId(3)".
struct TensorId {
  std::size_t index = 0;

  bool operator==(const TensorId&) const = default;
  auto operator<=>(const TensorId&) const = default;
};

/// Identifies the operation a compute phase executes.
struct OpId {
  std::size_t index = 0;

  bool operator==(const OpId&) const = default;
  auto operator<=>(const OpId&) const = default;
};

/// "TensorId(3)".
std::string debug_string(TensorId tensor);
/// "OpId(3)".
std::string debug_string(OpId op);

std::ostream& operator<<(std::ostream& out, TensorId tensor);
std::ostream& operator<<(std::ostream& out, OpId op);

}  // namespace orvel_compiler

template <>
struct std::hash<orvel_compiler::TensorId> {
  std::size_t operator()(orvel_compiler::TensorId tensor) const noexcept {
    return std::hash<std::size_t>{}(tensor.index);
  }
};

template <>
struct std::hash<orvel_compiler::OpId> {
  std::size_t operator()(orvel_compiler::OpId op) const noexcept {
    return std::hash<std::size_t>{}(op.index);
  }
};
