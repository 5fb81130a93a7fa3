/*
 * Lays operations out over exactly `phases` phases, giving each a compute phase with zero epochs,
 * preceded by an exchange phase where its operands come from other tiles.
 */
#include "orvel_sample/phase_plan.hpp"

namespace orvel_sample::detail {

Plan make_plan(std::size_t phases) {
  Plan plan;
  plan.phases = phases;
  plan.epochs.reserve(phases);
  std::size_t exchanges = 0;
  for (std::size_t op = 0; plan.epochs.size() < phases; ++op) {
    const OpInfo& op_info = info(op_of(op));
    if (op % LAYER_OPS == 1 || op == 0) {
      plan.region_starts.push_back(plan.epochs.size());
    }
    std::size_t exchange = NONE;
    if (op_info.exchanged) {
      exchange = plan.epochs.size();
      plan.epochs.push_back(exchanges++ % 5 == 4 ? 2 : 1);
      // The last phase may be an exchange whose operation no longer fits; that operation is left
      // out of `ops`. With two phases, only the embedding counts.
      if (plan.epochs.size() == phases) {
        break;
      }
    }
    plan.op_exchange.push_back(exchange);
    plan.op_phase.push_back(plan.epochs.size());
    plan.epochs.push_back(0);
  }
  plan.ops = plan.op_phase.size();
  plan.layers = plan.ops <= 1 ? 0 : layer_of(plan.ops - 1) + 1;
  return plan;
}

}  // namespace orvel_sample::detail
