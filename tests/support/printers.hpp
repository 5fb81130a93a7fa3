/*
 * Builds the text of a value by recursion. `element` chooses a rule from the value's type, and the
 * `debug_form` overloads it reaches call `element` again for each field or item, through the
 * `Fields` builder for records and `joined` for sequences. The runner enters through the
 * `doctest::StringMaker` specialization at the end, which accepts exactly the types that have a
 * `debug_form`. Declaration order matters: the forms are declared ahead of `element`, which looks
 * them up, and the specialization follows them all. Nothing is shared between calls, as each one
 * builds and returns its own string.
 */
#pragma once

/// Printers for the test runner, so that a failed comparison shows both values. Records with a
/// debug form in the library print through its `operator<<`; every other record that the checks
/// and unit tests compare gets one here in the same style (`Allocation { tensor: TensorId(1),
/// tile: 0, … }`, `Exchange { transfers: [] }`, `Home`), and lists, maps, optionals, pairs,
/// arrays, variants and results print as `[a, b]`, `{k: v}`, `Some(x)` / `None`, `(a, b)`, the
/// held alternative, and `Ok(x)` / `Err(e)`. Texts inside them are quoted.
///
/// Include this header in place of doctest's own. The test targets build with
/// DOCTEST_CONFIG_REQUIRE_STRINGIFICATION_FOR_ALL_USED_TYPES, so comparing a type that has no
/// printer does not compile.

#include <doctest/doctest.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_compiler/gemm.hpp"
#include "orvel_compiler/lowered_program.hpp"
#include "orvel_compiler/memory.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_exchange/topology.hpp"
#include "orvel_package/binding.hpp"
#include "orvel_package/memory_profile.hpp"
#include "orvel_package/profile.hpp"
#include "orvel_runtime/blocked_data/f143_block.hpp"
#include "orvel_runtime/gap_packing.hpp"
#include "orvel_runtime/graph.hpp"
#include "orvel_runtime/memory_profile.hpp"
#include "orvel_runtime/profile_layout.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_runtime/relocation.hpp"
#include "orvel_runtime/siglip/residual_fusion.hpp"
#include "orvel_runtime/static_codegen/exchange_compute_runs.hpp"
#include "orvel_runtime/static_codegen/static_templates.hpp"
#include "orvel_runtime/tile_regions.hpp"
#include "orvel_support/debug_text.hpp"

namespace orvel_test {

/// Names of the plain enumerations, as their debug forms show them.
inline const char* enum_name(orvel_compiler::Sharding sharding) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when one is added.
  switch (sharding) {
    case orvel_compiler::Sharding::Replicated:
      return "Replicated";
    case orvel_compiler::Sharding::Rows:
      return "Rows";
    case orvel_compiler::Sharding::Columns:
      return "Columns";
    case orvel_compiler::Sharding::Heads:
      return "Heads";
  }
  // Reached only by a value that matches none of the enumerators above, such as one cast from an
  // integer.
  return "?";
}
inline const char* enum_name(orvel_compiler::MemoryPlacement placement) {
  // A test of one enumerator, so every value other than Low prints as "High". A third placement
  // would need a case of its own.
  return placement == orvel_compiler::MemoryPlacement::Low ? "Low" : "High";
}
inline const char* enum_name(orvel_compiler::MemoryFailureKind kind) {
  // The library has the names already. The overload exists because `element` calls `enum_name` for
  // every enumeration, whichever namespace it comes from.
  return orvel_compiler::kind_name(kind);
}
inline const char* enum_name(orvel_runtime::ErrorKind kind) {
  return orvel_runtime::kind_name(kind);
}
inline const char* enum_name(orvel_package::ProfileStepKind kind) {
  // The same names that the trace writes as event categories, so a failed check and a trace agree
  // on them.
  return orvel_package::debug_string(kind);
}
inline const char* enum_name(orvel_runtime::ProfileGranularity granularity) {
  // As with the sharding above, "?" stands for a value outside the enumeration.
  switch (granularity) {
    case orvel_runtime::ProfileGranularity::Graph:
      return "Graph";
    case orvel_runtime::ProfileGranularity::Phase:
      return "Phase";
    case orvel_runtime::ProfileGranularity::Step:
      return "Step";
  }
  return "?";
}

/// Debug forms of the standard containers and vocabulary types, and of the records whose library
/// has none. Declared before any is defined, so that each finds every other, whatever the order.
template <typename T, typename Allocator>
inline std::string debug_form(const std::vector<T, Allocator>& items);
template <typename T, std::size_t N>
inline std::string debug_form(const std::array<T, N>& items);
template <typename K, typename V, typename Compare, typename Allocator>
inline std::string debug_form(const std::map<K, V, Compare, Allocator>& items);
template <typename A, typename B>
inline std::string debug_form(const std::pair<A, B>& pair);
template <typename T>
inline std::string debug_form(const std::optional<T>& value);
template <typename... Alternatives>
inline std::string debug_form(const std::variant<Alternatives...>& value);
template <typename T, typename E>
inline std::string debug_form(const std::expected<T, E>& result);
// Needed in addition to the form for std::expected: in a comparison of a result with
// std::unexpected the right side has this type, and both sides are printed.
template <typename E>
inline std::string debug_form(const std::unexpected<E>& error);
template <typename T>
inline std::string debug_form(const std::shared_ptr<T>& pointer);
// For comparisons with std::nullopt itself, where the right side is no std::optional.
inline std::string debug_form(std::nullopt_t);
// A call with a record finds these by ordinary lookup, which sees only what is declared above the
// calling template. Argument-dependent lookup does not help, since it searches the namespaces of
// the records and not `orvel_test`. The form of a new record therefore belongs in this list, ahead
// of `element`, as well as among the definitions.
inline std::string debug_form(const orvel_exchange::ExchangeError& error);
inline std::string debug_form(const orvel_compiler::CompileError& error);
inline std::string debug_form(const orvel_runtime::Error& error);
inline std::string debug_form(const orvel_compiler::MemoryFailure& failure);
inline std::string debug_form(const orvel_compiler::Layout& layout);
inline std::string debug_form(const orvel_compiler::Transfer& transfer);
inline std::string debug_form(const orvel_compiler::SpecializationKey& key);
inline std::string debug_form(const orvel_compiler::KernelCommand& command);
// The alternatives of a phase are types of their own and need their own forms; the form of the
// phase only passes on to them.
inline std::string debug_form(const orvel_compiler::Phase::Exchange& exchange);
inline std::string debug_form(const orvel_compiler::Phase::Compute& compute);
inline std::string debug_form(const orvel_compiler::Phase& phase);
inline std::string debug_form(const orvel_compiler::Allocation& allocation);
inline std::string debug_form(const orvel_compiler::Schedule& schedule);
inline std::string debug_form(const orvel_compiler::LoweredComputeCommand& command);
inline std::string debug_form(const orvel_compiler::LoweredTileStep::Exchange& exchange);
inline std::string debug_form(const orvel_compiler::LoweredTileStep::Compute& compute);
inline std::string debug_form(const orvel_compiler::LoweredTileStep::IdleCompute& idle);
inline std::string debug_form(const orvel_compiler::LoweredTileStep& step);
inline std::string debug_form(const orvel_compiler::LoweredTileProgram& program);
inline std::string debug_form(const orvel_compiler::MemoryArena& arena);
inline std::string debug_form(const orvel_compiler::MemoryConstraint& constraint);
inline std::string debug_form(const orvel_compiler::GemmDataType::F16&);
inline std::string debug_form(const orvel_compiler::GemmDataType::F32&);
inline std::string debug_form(const orvel_compiler::GemmDataType::F16F8Weights& type);
inline std::string debug_form(const orvel_compiler::GemmDataType::F8F143& type);
inline std::string debug_form(const orvel_compiler::GemmDataType& type);
inline std::string debug_form(const orvel_exchange::Topology& topology);
inline std::string debug_form(const orvel_package::RegionSlice& slice);
inline std::string debug_form(const orvel_package::Binding& binding);
inline std::string debug_form(const orvel_package::CycleSample& sample);
inline std::string debug_form(const orvel_package::TileProfile& profile);
inline std::string debug_form(const orvel_package::ProfileReport& report);
inline std::string debug_form(const orvel_package::memory_profile::MemoryRegion& region);
inline std::string debug_form(const orvel_package::memory_profile::TileMemory& tile);
inline std::string debug_form(const orvel_package::memory_profile::MemoryProfile& profile);
inline std::string debug_form(const orvel_runtime::InitialBuffer& buffer);
inline std::string debug_form(const orvel_runtime::ExecutableGraph& graph);
inline std::string debug_form(const orvel_runtime::PackedObjects& packed);
inline std::string debug_form(const orvel_runtime::PackedExecutableObjects& packed);
inline std::string debug_form(const orvel_runtime::RelocationRecord& record);
inline std::string debug_form(const orvel_runtime::ProfileBoundary& boundary);
inline std::string debug_form(const orvel_runtime::StaticProfileRegion& region);
inline std::string debug_form(const orvel_runtime::ProfileSteps& steps);
inline std::string debug_form(const orvel_runtime::ProfileTileLayout& tile);
inline std::string debug_form(const orvel_runtime::ProfileLayout& layout);
inline std::string debug_form(const orvel_runtime::OutputNameKey& key);
inline std::string debug_form(const orvel_runtime::blocked_data::F143Block& block);
inline std::string debug_form(const orvel_runtime::siglip::DeferredResidualAdd& deferred);
inline std::string debug_form(const orvel_runtime::static_codegen::StaticTemplateRegion& region);
inline std::string debug_form(const orvel_runtime::static_codegen::StaticTemplatePlanWord& word);
inline std::string debug_form(const orvel_runtime::static_codegen::StaticTemplatePlan& plan);
inline std::string debug_form(const orvel_runtime::static_codegen::StaticTemplatePlans& plans);
inline std::string debug_form(const orvel_runtime::static_codegen::ExchangeComputeRun& run);
inline std::string debug_form(const orvel_runtime::static_codegen::ExchangeComputeRuns& runs);

/// The form of `value` inside a record or container: texts quoted, floats in their shortest
/// exact decimal form, enumerations by name, the forms above, and everything else as the runner
/// prints it (the library's debug forms, numbers, booleans).
template <typename T>
std::string element(const T& value) {
  // Text is tested first, so that strings, string views and literals are quoted and do not reach
  // the runner's plain printing. The quotes keep an empty text visible inside a record.
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return orvel_support::quoted(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    // Without a precision, to_chars gives the shortest digits that read back as the same value, so
    // a float of 0.1 prints as 0.1 and two floats that differ print differently. 64 characters are
    // ample for that form of a float or double, so the error code is not looked at.
    std::array<char, 64> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    return std::string(digits.data(), end);
  } else if constexpr (std::is_enum_v<T>) {
    // An enumeration has to have an `enum_name` that this call can find. One without it stops the
    // build here instead of printing a bare number.
    return enum_name(value);
  } else if constexpr (requires { debug_form(value); }) {
    // Taken when one of the overloads declared above accepts the value. Containers come back here
    // for every item, so nesting can go to any depth.
    return debug_form(value);
  } else {
    // Numbers, booleans and records that print through the library end here. doctest returns its
    // own string type, hence the conversion.
    return doctest::toString(value).c_str();
  }
}

/// `Name { field: value, … }` from the fields given in order; `Name` alone without any.
class Fields {
 public:
  // Copies the name, so the view passed in need not outlive the constructor.
  explicit Fields(std::string_view name) : text_(name) {}

  // Adds one field and returns the builder, so calls can be chained. Fields("RegionSlice")("tile",
  // 3)("size", 8) grows from `RegionSlice` to `RegionSlice { tile: 3` and then `RegionSlice {
  // tile: 3, size: 8`. The order of the calls is the order of the output.
  template <typename T>
  Fields& operator()(std::string_view field, const T& value) {
    // The first field opens the brace and later ones add a comma, which is why the count is kept.
    text_ += fields_ == 0 ? " { " : ", ";
    text_ += field;
    text_ += ": ";
    text_ += element(value);
    ++fields_;
    return *this;
  }

  // The closing brace goes on the returned copy and not on `text_`, so calling this does not end
  // the builder. Without fields no brace was opened, and none is added.
  std::string str() const { return fields_ == 0 ? text_ : text_ + " }"; }

 private:
  std::string text_;
  // Only whether this is zero matters: it tells if the brace has been opened.
  std::size_t fields_ = 0;
};

/// `open`, the elements of `items` separated by ", ", then `close`.
template <typename Items, typename Element>
std::string joined(const Items& items, std::string_view open, std::string_view close,
                   Element element_text) {
  // `element_text` turns one item into text, which lets maps print a key with its value while
  // lists print the item alone. No items give just the two brackets, as in `[]`.
  std::string text(open);
  bool first = true;
  for (const auto& item : items) {
    // The separator goes before every item but the first, so none is left over at the end.
    text += first ? "" : ", ";
    text += element_text(item);
    first = false;
  }
  return text += close;
}

// The standard containers and vocabulary types.

template <typename T, typename Allocator>
inline std::string debug_form(const std::vector<T, Allocator>& items) {
  // The lambda is needed because `element` is a template and cannot be passed as a function until
  // its type is chosen.
  return joined(items, "[", "]", [](const T& item) { return element(item); });
}

template <typename T, std::size_t N>
inline std::string debug_form(const std::array<T, N>& items) {
  // The same form as a vector, so the length of the array shows only in the number of items.
  return joined(items, "[", "]", [](const T& item) { return element(item); });
}

template <typename K, typename V, typename Compare, typename Allocator>
inline std::string debug_form(const std::map<K, V, Compare, Allocator>& items) {
  // The const on the key matches what a map really stores. With std::pair<K, V> each entry would
  // be copied into a temporary pair first.
  return joined(items, "{", "}", [](const std::pair<const K, V>& item) {
    // Entries come in the map's key order, so equal maps print equal texts whatever order they
    // were filled in.
    return element(item.first) + ": " + element(item.second);
  });
}

template <typename A, typename B>
inline std::string debug_form(const std::pair<A, B>& pair) {
  return "(" + element(pair.first) + ", " + element(pair.second) + ")";
}

template <typename T>
inline std::string debug_form(const std::optional<T>& value) {
  // The wrapper keeps levels apart: an empty optional is `None`, one holding an empty text is
  // `Some("")`, and an optional that holds an empty optional is `Some(None)`.
  return value ? "Some(" + element(*value) + ")" : std::string("None");
}

inline std::string debug_form(std::nullopt_t) { return "None"; }

template <typename... Alternatives>
inline std::string debug_form(const std::variant<Alternatives...>& value) {
  // Shows the alternative and not its index, so two alternatives that print alike cannot be told
  // apart in the output. A variant that lost its value through an exception makes std::visit
  // throw.
  return std::visit([](const auto& alternative) { return element(alternative); }, value);
}

template <typename T, typename E>
inline std::string debug_form(const std::expected<T, E>& result) {
  // The error is handled first, because reading the value of a failed result is undefined
  // behaviour.
  if (!result) {
    return "Err(" + element(result.error()) + ")";
  }
  // A result of void has no value to print. The branch has to be `if constexpr`, as the other one
  // would not compile for void.
  if constexpr (std::is_void_v<T>) {
    return "Ok(())";
  } else {
    return "Ok(" + element(*result) + ")";
  }
}

template <typename E>
inline std::string debug_form(const std::unexpected<E>& error) {
  // The same text as a failed result above, so the two sides of a comparison can be read against
  // each other.
  return "Err(" + element(error.error()) + ")";
}

/// A shared row prints as what it holds.
template <typename T>
inline std::string debug_form(const std::shared_ptr<T>& pointer) {
  // Shows the content and not the address. Two pointers to equal rows print alike even though
  // comparing the pointers themselves finds them different.
  return pointer ? element(*pointer) : std::string("null");
}

// Compiler records.

inline std::string debug_form(const orvel_compiler::Layout& layout) {
  // The records from here on follow one pattern: a name, then a call for each field to show, which
  // `element` formats by its type. Nothing ties the calls to the struct, so a member added later
  // compiles without appearing here, and two records that differ only in it would print the same.
  // `sharding` goes through `enum_name`.
  return Fields("Layout")("tensor", layout.tensor)("tiles", layout.tiles)(
             "sharding", layout.sharding)("alignment", layout.alignment)
      .str();
}

inline std::string debug_form(const orvel_compiler::Transfer& transfer) {
  // Both tiles come first, so the direction of the transfer can be read at the start of the line.
  return Fields("Transfer")("source_tile", transfer.source_tile)(
             "destination_tile", transfer.destination_tile)("tensor", transfer.tensor)(
             "bytes", transfer.bytes)("staging_address", transfer.staging_address)
      .str();
}

inline std::string debug_form(const orvel_compiler::SpecializationKey& key) {
  return Fields("SpecializationKey")("operation", key.operation)("shape", key.shape)(
             "worker_count", key.worker_count)("role", key.role)("alignment", key.alignment)
      .str();
}

inline std::string debug_form(const orvel_compiler::KernelCommand& command) {
  // `specialization` is a record in its own right and prints nested, in the form above.
  return Fields("KernelCommand")("tile", command.tile)("output", command.output)(
             "inputs", command.inputs)("arguments", command.arguments)(
             "specialization", command.specialization)("metadata", command.metadata)
      .str();
}

inline std::string debug_form(const orvel_compiler::Phase::Exchange& exchange) {
  // A step of a lowered program prints as `Exchange` too, but with a phase, epoch and row. The
  // list of transfers marks this one as belonging to a phase of the schedule.
  return Fields("Exchange")("transfers", exchange.transfers).str();
}

inline std::string debug_form(const orvel_compiler::Phase::Compute& compute) {
  // Nests every command of the phase in full, so the text grows with their number.
  return Fields("Compute")("op", compute.op)("commands", compute.commands).str();
}

// Adds no name of its own: a phase reads as `Exchange { … }` or `Compute { … }`, according to what
// it holds.
inline std::string debug_form(const orvel_compiler::Phase& phase) { return element(phase.value); }

inline std::string debug_form(const orvel_compiler::Allocation& allocation) {
  // Integers print in decimal, so an address written as 0x100 in a test appears as 256.
  return Fields("Allocation")("tensor", allocation.tensor)("tile", allocation.tile)(
             "address", allocation.address)("size", allocation.size)(
             "live_from", allocation.live_from)("live_until", allocation.live_until)(
             "kind", allocation.kind)
      .str();
}

inline std::string debug_form(const orvel_compiler::Schedule& schedule) {
  // Contains all layouts, phases and allocations. For a large schedule it is easier to compare one
  // of these fields in a check than the whole record.
  return Fields("Schedule")("layouts", schedule.layouts)("phases", schedule.phases)(
             "allocations", schedule.allocations)("tile_count", schedule.tile_count)(
             "peak_sram", schedule.peak_sram)
      .str();
}

inline std::string debug_form(const orvel_compiler::LoweredComputeCommand& command) {
  // Tensors and addresses are separate fields, so a failed check tells a wrong tensor from a right
  // one at the wrong address.
  return Fields("LoweredComputeCommand")("op", command.op)("phase", command.phase)(
             "output", command.output)("inputs", command.inputs)(
             "output_address", command.output_address)("input_addresses", command.input_addresses)(
             "arguments", command.arguments)("specialization", command.specialization)(
             "metadata", command.metadata)
      .str();
}

inline std::string debug_form(const orvel_compiler::LoweredTileStep::Exchange& exchange) {
  // Shares its name with the exchange of a schedule phase; the fields tell the two apart.
  return Fields("Exchange")("phase", exchange.phase)("epoch", exchange.epoch)("row", exchange.row)
      .str();
}

inline std::string debug_form(const orvel_compiler::LoweredTileStep::Compute& compute) {
  // Wraps the full command, unlike the idle step below, which has only an op and a phase to show.
  return Fields("Compute")("command", compute.command).str();
}

inline std::string debug_form(const orvel_compiler::LoweredTileStep::IdleCompute& idle) {
  return Fields("IdleCompute")("op", idle.op)("phase", idle.phase).str();
}

inline std::string debug_form(const orvel_compiler::LoweredTileStep& step) {
  // Prints the held step alone, so a list of steps reads as `[Exchange { … }, IdleCompute { … }]`
  // without a wrapper around each.
  return element(step.value);
}

inline std::string debug_form(const orvel_compiler::LoweredTileProgram& program) {
  return Fields("LoweredTileProgram")("tile", program.tile)("steps", program.steps).str();
}

inline std::string debug_form(const orvel_compiler::MemoryArena& arena) {
  // `placement` prints by name. The constraint below has the same bounds plus an alignment, and
  // the record's name tells the two apart.
  return Fields("MemoryArena")("base", arena.base)("limit", arena.limit)("placement",
                                                                         arena.placement)
      .str();
}

inline std::string debug_form(const orvel_compiler::MemoryConstraint& constraint) {
  return Fields("MemoryConstraint")("base", constraint.base)("limit", constraint.limit)(
             "alignment", constraint.alignment)("placement", constraint.placement)
      .str();
}

// The parameter has no name because there is nothing to show. The result is the bare name, which
// is also what `Fields` gives without fields.
inline std::string debug_form(const orvel_compiler::GemmDataType::F16&) { return "F16"; }

inline std::string debug_form(const orvel_compiler::GemmDataType::F32&) { return "F32"; }

inline std::string debug_form(const orvel_compiler::GemmDataType::F16F8Weights& type) {
  // The scale prints in its shortest exact form, so two scales that differ in their last bit
  // remain different in the text.
  return Fields("F16F8Weights")("scale", type.scale).str();
}

inline std::string debug_form(const orvel_compiler::GemmDataType::F8F143& type) {
  // Names both scales, as the two could be swapped without the types noticing.
  return Fields("F8F143")("input_scale", type.input_scale)("weight_scale", type.weight_scale).str();
}

inline std::string debug_form(const orvel_compiler::GemmDataType& type) {
  // Passes on to the form of the held type, so a data type reads as `F16` or `F8F143 { … }`
  // directly.
  return element(type.value);
}

// Topology and package records.

inline std::string debug_form(const orvel_exchange::Topology& topology) {
  // The position in the list is the logical tile and the value its physical tile: {5, 9, 5} puts
  // logical tiles 0 and 2 both on physical tile 5.
  return Fields("Topology")("logical_to_physical", topology.logical_to_physical).str();
}

inline std::string debug_form(const orvel_package::RegionSlice& slice) {
  // Gives the address on the tile and the offset in the file side by side, so a check that fails
  // shows which side of the copy is wrong.
  return Fields("RegionSlice")("tile", slice.tile)("tile_address", slice.tile_address)(
             "file_offset", slice.file_offset)("size", slice.size)
      .str();
}

inline std::string debug_form(const orvel_package::Binding& binding) {
  return Fields("Binding")("name", binding.name)("dtype", binding.dtype)("shape", binding.shape)(
             "slices", binding.slices)
      .str();
}

inline std::string debug_form(const orvel_package::CycleSample& sample) {
  // `step` has no form in this header, so `element` leaves it to the runner's own printing. The
  // cycles are shown as recorded, which means an end can be smaller than its start where the
  // counter wrapped.
  return Fields("CycleSample")("step", sample.step)("start_cycle", sample.start_cycle)(
             "end_cycle", sample.end_cycle)
      .str();
}

inline std::string debug_form(const orvel_package::TileProfile& profile) {
  // Labelled with the physical tile number, as the report holds it; the logical number does not
  // appear.
  return Fields("TileProfile")("physical_tile", profile.physical_tile)("samples", profile.samples)
      .str();
}

inline std::string debug_form(const orvel_package::ProfileReport& report) {
  // Nests tiles, their samples and the steps of those, three levels below the clock.
  return Fields("ProfileReport")("clock_hz", report.clock_hz)("tiles", report.tiles).str();
}

inline std::string debug_form(const orvel_package::memory_profile::MemoryRegion& region) {
  return Fields("MemoryRegion")("address", region.address)("size", region.size)(
             "category", region.category)("name", region.name)("tensor", region.tensor)(
             "live_from", region.live_from)("live_until", region.live_until)
      .str();
}

inline std::string debug_form(const orvel_package::memory_profile::TileMemory& tile) {
  // Both tile numbers are shown, since either alone would leave open whether the mapping or the
  // regions differ.
  return Fields("TileMemory")("logical_tile", tile.logical_tile)(
             "physical_tile", tile.physical_tile)("regions", tile.regions)
      .str();
}

inline std::string debug_form(const orvel_package::memory_profile::MemoryProfile& profile) {
  return Fields("MemoryProfile")("memory_base", profile.memory_base)(
             "memory_size", profile.memory_size)("tiles", profile.tiles)
      .str();
}

// Runtime records.

inline std::string debug_form(const orvel_runtime::InitialBuffer& buffer) {
  return Fields("InitialBuffer")("tile", buffer.tile)("address", buffer.address)("words",
                                                                                 buffer.words)
      .str();
}

inline std::string debug_form(const orvel_runtime::ExecutableGraph& graph) {
  // Holds the complete schedule as its first field, so the buffers and host bindings stand at the
  // end of a long text.
  return Fields("ExecutableGraph")("schedule", graph.schedule)(
             "initial_buffers", graph.initial_buffers)("outputs", graph.outputs)(
             "host_weights", graph.host_weights)("host_inputs", graph.host_inputs)(
             "host_outputs", graph.host_outputs)
      .str();
}

inline std::string debug_form(const orvel_runtime::PackedObjects& packed) {
  return Fields("PackedObjects")("relocations", packed.relocations)("placed", packed.placed).str();
}

inline std::string debug_form(const orvel_runtime::PackedExecutableObjects& packed) {
  // Has one field more than the packed objects above, `elements`, and its own name, so the two
  // results cannot be mistaken for each other.
  return Fields("PackedExecutableObjects")("relocations", packed.relocations)(
             "placed", packed.placed)("elements", packed.elements)
      .str();
}

inline std::string debug_form(const orvel_runtime::RelocationRecord& record) {
  // The old range has a start and an end but the new one only a start, because the size carries
  // over: moving 100..140 to 200 ends at 240.
  return Fields("RelocationRecord")("tensor", record.tensor)("tile", record.tile)(
             "old_start", record.old_start)("old_end", record.old_end)("new_start",
                                                                       record.new_start)
      .str();
}

inline std::string debug_form(const orvel_runtime::ProfileBoundary& boundary) {
  return Fields("ProfileBoundary")("after_sync", boundary.after_sync)("after_step",
                                                                      boundary.after_step)
      .str();
}

inline std::string debug_form(const orvel_runtime::StaticProfileRegion& region) {
  return Fields("StaticProfileRegion")("name", region.name)("phases", region.phases).str();
}

inline std::string debug_form(const orvel_runtime::ProfileSteps& steps) {
  // Steps and boundaries print as two separate lists, which the reader has to match up by
  // position.
  return Fields("ProfileSteps")("steps", steps.steps)("boundaries", steps.boundaries).str();
}

inline std::string debug_form(const orvel_runtime::ProfileTileLayout& tile) {
  // `boundary_samples` is part of the text because it decides how the samples of the tile are to
  // be read, with shared readings or with a pair for each step.
  return Fields("ProfileTileLayout")("physical_tile", tile.physical_tile)(
             "file_offset", tile.file_offset)("steps", tile.steps)("boundary_samples",
                                                                   tile.boundary_samples)
      .str();
}

inline std::string debug_form(const orvel_runtime::ProfileLayout& layout) {
  return Fields("ProfileLayout")("output_offset", layout.output_offset)("tiles", layout.tiles)
      .str();
}

inline std::string debug_form(const orvel_runtime::OutputNameKey& key) {
  // Shows both parts of the key, so entries of a map that differ only in the tile stay apart.
  return Fields("OutputNameKey")("tile", key.tile)("tensor", key.tensor).str();
}

inline std::string debug_form(const orvel_runtime::blocked_data::F143Block& block) {
  return Fields("F143Block")("scale", block.scale)("codes", block.codes).str();
}

inline std::string debug_form(const orvel_runtime::siglip::DeferredResidualAdd& deferred) {
  return Fields("DeferredResidualAdd")("sources", deferred.sources).str();
}

// Template-planning records.

inline std::string debug_form(const orvel_runtime::static_codegen::StaticTemplateRegion& region) {
  return Fields("StaticTemplateRegion")("name", region.name)("phase_instances",
                                                             region.phase_instances)
      .str();
}

inline std::string debug_form(const orvel_runtime::static_codegen::StaticTemplatePlanWord& word) {
  return Fields("StaticTemplatePlanWord")("word", word.word)("value", word.value).str();
}

inline std::string debug_form(const orvel_runtime::static_codegen::StaticTemplatePlan& plan) {
  // The fields keep related pairs together: addresses come before the records or patches they
  // belong to. With this many fields the names matter more than the positions when two texts are
  // compared.
  return Fields("StaticTemplatePlan")("name", plan.name)("instance_steps", plan.instance_steps)(
             "record_addresses", plan.record_addresses)("record_secondary_addresses",
                                                        plan.record_secondary_addresses)(
             "record_split", plan.record_split)("records", plan.records)(
             "patch_addresses", plan.patch_addresses)("patches", plan.patches)(
             "shared_address", plan.shared_address)("shared", plan.shared)("steps", plan.steps)
      .str();
}

inline std::string debug_form(const orvel_runtime::static_codegen::StaticTemplatePlans& plans) {
  // The cursor is shown along with the plans, so two otherwise equal sets that stand at different
  // places print differently. The runs below do the same.
  return Fields("StaticTemplatePlans")("plans", plans.plans)("cursor", plans.cursor).str();
}

inline std::string debug_form(const orvel_runtime::static_codegen::ExchangeComputeRun& run) {
  return Fields("ExchangeComputeRun")("start_step", run.start_step)("iterations", run.iterations)(
             "table_address", run.table_address)("table_entries", run.table_entries)
      .str();
}

inline std::string debug_form(const orvel_runtime::static_codegen::ExchangeComputeRuns& runs) {
  return Fields("ExchangeComputeRuns")("runs", runs.runs)("cursor", runs.cursor).str();
}

// The errors print their messages; the runner shows their debug forms, with the kind of a
// runtime error that has one: Error("…") or Error(NoRoom, "…").

inline std::string debug_form(const orvel_exchange::ExchangeError& error) {
  // Uses the library's own debug form, as does the compiler error, so the text is the same here as
  // wherever the library prints it.
  return orvel_exchange::debug_string(error);
}

inline std::string debug_form(const orvel_compiler::CompileError& error) {
  return orvel_compiler::debug_string(error);
}

inline std::string debug_form(const orvel_compiler::MemoryFailure& failure) {
  // Shows both allocations and both tensors of a failure, so a conflict can be followed to its two
  // sides from the text alone.
  return Fields("MemoryFailure")("kind", failure.kind)("allocation", failure.allocation)(
             "other_allocation", failure.other_allocation)("tensor", failure.tensor)(
             "other_tensor", failure.other_tensor)("tile", failure.tile)("tile_count",
                                                                         failure.tile_count)
      .str();
}

inline std::string debug_form(const orvel_runtime::Error& error) {
  // The comma belongs to the kind, so it disappears together with it for `Other`, and no separator
  // is left before the message.
  const std::string kind = error.kind() == orvel_runtime::ErrorKind::Other
                               ? std::string()
                               : std::string(orvel_runtime::kind_name(error.kind())) + ", ";
  return "Error(" + kind + orvel_support::quoted(error.message()) + ")";
}

/// The text the runner shows for a failed `CHECK(left == right)` after "values: CHECK( ".
template <typename L, typename R>
std::string comparison_text(const L& left, const R& right) {
  // Repeats by hand what the CHECK macro does. `<<` binds tighter than `==`, so the decomposer
  // takes `left` first and the comparison then yields a result with the text of both sides. No
  // failure is recorded, as the result is only read. doctest fills in the text for a comparison
  // that fails, so this is meant for unequal values. The names come from doctest's `detail`
  // namespace and may change with the library.
  const doctest::detail::Result result =
      doctest::detail::ExpressionDecomposer(doctest::assertType::DT_CHECK) << left == right;
  return result.m_decomp.c_str();
}

}  // namespace orvel_test

/// Every type with a debug form above prints through it.
template <typename T>
requires requires(const T& value) { orvel_test::debug_form(value); }
// The constraint keeps this from catching every type: those without a form go on using doctest's
// own StringMaker. It has to come after the declarations above, because a qualified call is looked
// up where the template is written.
struct doctest::StringMaker<T> {
  // doctest::String copies the characters, so the temporary std::string may end with this
  // statement.
  static doctest::String convert(const T& value) { return orvel_test::debug_form(value).c_str(); }
};
