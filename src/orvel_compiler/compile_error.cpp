/*
 * Turns a compile error's variant into text and into optional typed details. The accessors return
 * copies, or nothing when another alternative is held. The stream operator and `message` both go
 * through `to_string`, so the display wording lives in one place.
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

std::string CompileError::message() const { return to_string(*this); }

std::optional<MemoryFailure> CompileError::memory_failure() const {
  if (const auto* memory = std::get_if<Memory>(&value)) {
    // An error built from text alone still yields a value here, with kind `Other` and zero indices
    // that name no allocation.
    return memory->failure;
  }
  return std::nullopt;
}

const char* kind_name(MemoryFailureKind kind) {
  switch (kind) {
    case MemoryFailureKind::Other:
      return "Other";
    case MemoryFailureKind::TileOutOfRange:
      return "TileOutOfRange";
    case MemoryFailureKind::AddressOverflow:
      return "AddressOverflow";
    case MemoryFailureKind::UnbackedAlias:
      return "UnbackedAlias";
    case MemoryFailureKind::Overlap:
      return "Overlap";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "?";
}

std::string to_string(const CompileError& error) {
  if (const auto* graph = std::get_if<CompileError::Graph>(&error.value)) {
    return str_cat("invalid graph: ", graph->text);
  }
  if (const auto* memory = std::get_if<CompileError::Memory>(&error.value)) {
    return str_cat("SRAM allocation failed: ", memory->text);
  }
  // `std::get` throws on any other alternative, so a new one needs its own branch above.
  return str_cat("exchange lowering failed: ",
                 orvel_exchange::to_string(std::get<CompileError::Exchange>(error.value).error));
}

std::string debug_string(const CompileError& error) {
  if (const auto* graph = std::get_if<CompileError::Graph>(&error.value)) {
    return str_cat("Graph(", orvel_support::quoted(graph->text), ")");
  }
  if (const auto* memory = std::get_if<CompileError::Memory>(&error.value)) {
    // The failure's kind and indices are left out, just as `Memory` equality ignores them.
    return str_cat("Memory(", orvel_support::quoted(memory->text), ")");
  }
  return str_cat("Exchange(",
                 orvel_exchange::debug_string(std::get<CompileError::Exchange>(error.value).error),
                 ")");
}

std::ostream& operator<<(std::ostream& out, const CompileError& error) {
  return out << to_string(error);
}

}  // namespace orvel_compiler
