/*
 * Turns an allocation kind into its debug text by probing the variant's alternatives in turn;
 * streaming reuses that text.
 */
#include "orvel_compiler/schedule.hpp"

#include "orvel_support/str_cat.hpp"

namespace orvel_compiler {

std::string debug_string(const AllocationKind& kind) {
  if (const auto* alias = std::get_if<AllocationKind::HomeAlias>(&kind.value)) {
    return orvel_support::str_cat("HomeAlias { source: ", debug_string(alias->source), " }");
  }
  if (const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&kind.value)) {
    return orvel_support::str_cat("ExchangeStaging { phase: ", staging->phase, " }");
  }
  // Home is what remains after the two tests above, so a newly added alternative would print as
  // "Home" too.
  return "Home";
}

std::ostream& operator<<(std::ostream& out, const AllocationKind& kind) {
  return out << debug_string(kind);
}

}  // namespace orvel_compiler
