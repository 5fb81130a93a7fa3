/*
 * Renders compiler errors as text, in a display form and in a debug form that quotes the message
 * and that streaming uses. Both forms test the variant's alternatives in turn and leave the
 * wording of a wrapped exchange error to the exchange module.
 */
#include "orvel_compiler/compile_error.hpp"

#include "orvel_support/debug_text.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_compiler {

using orvel_support::str_cat;

std::optional<orvel_exchange::ExchangeError> CompileError::cause() const {
  if (const auto* exchange = std::get_if<Exchange>(&value)) {
    return exchange->error;
  }
  return std::nullopt;
}

std::string to_string(const CompileError& error) {
  if (const auto* graph = std::get_if<CompileError::Graph>(&error.value)) {
    return str_cat("invalid graph: ", graph->text);
  }
  if (const auto* memory = std::get_if<CompileError::Memory>(&error.value)) {
    return str_cat("SRAM allocation failed: ", memory->text);
  }
  // The two tests above leave only Exchange, so std::get succeeds; a new alternative in the
  // variant would make it throw unless handled before this point.
  return str_cat("exchange lowering failed: ",
                 orvel_exchange::to_string(std::get<CompileError::Exchange>(error.value).error));
}

std::string debug_string(const CompileError& error) {
  if (const auto* graph = std::get_if<CompileError::Graph>(&error.value)) {
    return str_cat("Graph(", orvel_support::quoted(graph->text), ")");
  }
  if (const auto* memory = std::get_if<CompileError::Memory>(&error.value)) {
    return str_cat("Memory(", orvel_support::quoted(memory->text), ")");
  }
  return str_cat("Exchange(",
                 orvel_exchange::debug_string(std::get<CompileError::Exchange>(error.value).error),
                 ")");
}

std::ostream& operator<<(std::ostream& out, const CompileError& error) {
  return out << debug_string(error);
}

}  // namespace orvel_compiler
