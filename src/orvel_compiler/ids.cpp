/*
 * Builds the debug text of both identifiers in one place and has the stream operators reuse it, so
 * streaming OpId{3} prints "OpId(3)", not 3.
 */
#include "orvel_compiler/ids.hpp"

#include "orvel_support/str_cat.hpp"

namespace orvel_compiler {

std::string debug_string(TensorId tensor) {
  return orvel_support::str_cat("TensorId(", tensor.index, ")");
}

std::string debug_string(OpId op) { return orvel_support::str_cat("OpId(", op.index, ")"); }

std::ostream& operator<<(std::ostream& out, TensorId tensor) { return out << debug_string(tensor); }

std::ostream& operator<<(std::ostream& out, OpId op) { return out << debug_string(op); }

}  // namespace orvel_compiler
