// The relocation with its interval index against the search over every allocation of the tile:
// the same moves in the same order, the same edits, the same failures with the same messages.
#include <string>
#include <vector>

#include "orvel_runtime/relocation.hpp"
#include "tests/orvel_runtime/relocation_reference.hpp"
#include "tests/orvel_runtime/relocation_workload.hpp"
#include "tests/support/printers.hpp"

using orvel_test::RelocationWorkloadOptions;

namespace {

/// The library's relocation, as one callable (its braced-list overload makes the name ambiguous).
constexpr auto RELOCATE = [](auto& graph, const auto& topology, const auto& reservations) {
  return orvel_runtime::relocate_transient_allocations_with_records(graph, topology, reservations);
};

/// What one relocation left: the edited graph, and the moves or the failure's message.
struct Outcome {
  orvel_runtime::ExecutableGraph graph;
  std::vector<orvel_runtime::RelocationRecord> records;
  std::string error;
};

template <typename Relocate>
Outcome outcome(const orvel_test::RelocationWorkload& workload, const Relocate& relocate) {
  Outcome out{workload.graph, {}, {}};
  const auto result = relocate(out.graph, workload.topology, workload.reservations);
  if (result) {
    out.records = *result;
  } else {
    out.error = result.error().message();
  }
  return out;
}

}  // namespace

TEST_CASE("relocation: the interval index moves exactly as the search over the whole tile") {
  struct Case {
    RelocationWorkloadOptions options;
    /// "" when the relocation must succeed; otherwise the start of its failure message.
    std::string failure;
  };
  const std::string NO_ROOM = "cannot relocate transient tensor ";
  for (const Case& c : {
           Case{{.allocations = 1, .tiles = 1, .seed = 1}, ""},
           Case{{.allocations = 40, .tiles = 1, .seed = 2}, ""},
           Case{{.allocations = 600, .tiles = 3, .seed = 3}, ""},
           Case{{.allocations = 3000, .tiles = 4, .seed = 4}, ""},
           Case{{.allocations = 3000, .tiles = 2, .seed = 5, .crowded = true}, NO_ROOM},
           Case{{.allocations = 3000, .tiles = 2, .seed = 6, .odd = true}, "?"},
           Case{{.allocations = 3000, .tiles = 1, .seed = 7, .odd = true}, "?"},
           Case{{.allocations = 20000, .tiles = 1, .seed = 8}, ""},
           Case{{.allocations = 20000, .tiles = 3, .seed = 9}, ""},
       }) {
    CAPTURE(c.options.allocations);
    CAPTURE(c.options.seed);
    const auto workload = orvel_test::relocation_workload(c.options);
    const Outcome indexed = outcome(workload, RELOCATE);
    const Outcome reference =
        outcome(workload, orvel_reference::relocate_transient_allocations_with_records);
    CHECK(indexed.error == reference.error);
    CHECK(indexed.records == reference.records);
    CHECK(indexed.graph == reference.graph);
    if (c.failure.empty()) {
      CHECK(indexed.error == "");
      // Enough moves that searches meet the earlier ones.
      CHECK(indexed.records.size() >= c.options.allocations / 8);
    } else if (c.failure != "?") {
      CAPTURE(indexed.error);
      CHECK(indexed.error.starts_with(c.failure));
    }
  }
}
