#pragma once

/// The JSON shape of every record of the model, described once: the fields of each record in
/// declaration order, the alternative names of each tagged variant and the names of each plain
/// enumeration. The reader and the writer are both derived from these descriptions, so a record
/// whose fields change needs one edit here and nowhere else.

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_compiler/gemm.hpp"
#include "orvel_compiler/ids.hpp"
#include "orvel_compiler/lowered_program.hpp"
#include "orvel_compiler/memory.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_exchange/topology.hpp"
#include "orvel_io/detail/member_count.hpp"
#include "orvel_package/binding.hpp"
#include "orvel_package/memory_profile.hpp"
#include "orvel_package/profile.hpp"
#include "orvel_package/profile_summary.hpp"
#include "orvel_runtime/blocked_data/f143_block.hpp"
#include "orvel_runtime/gap_packing.hpp"
#include "orvel_runtime/graph.hpp"
#include "orvel_runtime/profile_layout.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_runtime/profile_tiles.hpp"
#include "orvel_runtime/relocation.hpp"
#include "orvel_runtime/run_diff.hpp"
#include "orvel_runtime/siglip/residual_fusion.hpp"
#include "orvel_runtime/static_codegen/exchange_compute_runs.hpp"
#include "orvel_runtime/static_codegen/static_templates.hpp"
#include "orvel_runtime/static_codegen/template_values.hpp"
#include "orvel_runtime/tile_regions.hpp"
#include "orvel_support/range.hpp"

namespace orvel_io {

/// How a value is written when its type alone does not say: `AsType` (the form of its type),
/// `NeverEnds` or a description of its own (`PhaseRange`).
struct AsType {};

/// An index whose largest value means that a phase range never ends: written as `null` then,
/// and read from `null` or from the number. The largest u64 does not survive tools that hold
/// numbers as doubles; `null` does.
struct NeverEnds {};

/// One field of record `Owner`: its JSON name, the member it reads and writes, and the form of
/// the member's value.
template <typename Owner, typename Member, typename Form = AsType>
struct Field {
  using owner_type = Owner;
  using member_type = Member;
  using form = Form;
  std::string_view name;
  Member Owner::*member;
};

/// The fields of a record, in declaration order: `static constexpr std::tuple list`.
template <typename T>
struct Fields;

/// The names of the alternatives of a tagged variant (a record whose `value` member is a
/// `std::variant`), in the variant's order: `static constexpr std::array names`.
template <typename T>
struct Alternatives;

/// The names of a plain enumeration's values 0, 1, 2, …: `static constexpr std::array names`.
template <typename T>
struct EnumNames;

/// A record written as its one member's value (identifiers are bare numbers):
/// `static constexpr auto member`.
template <typename T>
struct Transparent;

template <typename T>
concept DescribedRecord = requires {
  Fields<T>::list;
};
template <typename T>
concept DescribedVariant = requires {
  Alternatives<T>::names;
};
template <typename T>
concept DescribedEnum = std::is_enum_v<T> && requires {
  EnumNames<T>::names;
};
template <typename T>
concept TransparentRecord = requires {
  Transparent<T>::member;
};

/// The alternative types of a described variant.
template <DescribedVariant T>
using VariantOf = decltype(T::value);

/// The number of fields of a described record.
template <DescribedRecord T>
inline constexpr std::size_t FIELD_COUNT =
    std::tuple_size_v<std::remove_cvref_t<decltype(Fields<T>::list)>>;

/// The containers of the model and their JSON shapes: a list is an array, an optional is `null` or
/// its value, a map with text keys is an object, any other map is an array of [key, value] pairs,
/// a pair and a fixed-size array are arrays of their length, an exchange row is an array of words.
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
/// Profile metadata lists share their storage but read and write as lists.
template <>
struct IsVector<orvel_package::ProfileMetadataList> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V>
struct IsMap<std::map<K, V>> : std::true_type {};
template <typename T>
struct IsPair : std::false_type {};
template <typename A, typename B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <typename T>
struct IsArray : std::false_type {};
template <typename T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

template <typename T>
concept ListValue = IsVector<T>::value;
template <typename T>
concept OptionalValue = IsOptional<T>::value;
template <typename T>
concept MapValue = IsMap<T>::value;
template <typename T>
concept TextMapValue = MapValue<T> && std::same_as<typename T::key_type, std::string>;
template <typename T>
concept PairValue = IsPair<T>::value;
template <typename T>
concept FixedArrayValue = IsArray<T>::value;
template <typename T>
concept RowValue = std::same_as<T, orvel_compiler::ExchangeRow>;
/// An owned text, or a shared immutable one.
template <typename T>
concept TextValue = std::same_as<T, std::string> || std::same_as<T, orvel_package::Text>;
template <typename T>
concept IntegerValue = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

/// A list of names as string views.
template <typename... Names>
constexpr std::array<std::string_view, sizeof...(Names)> name_list(Names... names) {
  return {std::string_view(names)...};
}

/// Field `name` of `Owner`, with the name spelt as the member is.
#define ORVEL_IO_FIELD(Owner, member) \
  ::orvel_io::Field<Owner, decltype(Owner::member)> { #member, &Owner::member }

/// Describes the fields of `Owner`, given as member names.
#define ORVEL_IO_FIELDS(Owner, ...)                                                           \
  template <>                                                                                 \
  struct Fields<Owner> {                                                                      \
    using R = Owner;                                                                          \
    static constexpr auto list = std::make_tuple(__VA_ARGS__);                                \
    static_assert(std::tuple_size_v<decltype(list)> == ::orvel_io::detail::member_count<R>(), \
                  "the description names every member of the record");                        \
  }
#define ORVEL_IO_F(member) ORVEL_IO_FIELD(R, member)
/// A field written in form `Form` (`NeverEnds`, `PhaseRange`); a list field applies it to each
/// element.
#define ORVEL_IO_F_AS(member, Form) \
  ::orvel_io::Field<R, decltype(R::member), Form> { #member, &R::member }

/// Describes a record without fields (an alternative without payload).
#define ORVEL_IO_NO_FIELDS(Owner)                                     \
  template <>                                                         \
  struct Fields<Owner> {                                              \
    static constexpr std::tuple<> list{};                             \
    static_assert(::orvel_io::detail::member_count<Owner>() == 0,     \
                  "a record described without fields has no member"); \
  }

/// Describes the alternative names of `Owner`'s variant and checks their number.
#define ORVEL_IO_ALTERNATIVES(Owner, ...)                                      \
  template <>                                                                  \
  struct Alternatives<Owner> {                                                 \
    static constexpr auto names = ::orvel_io::name_list(__VA_ARGS__);          \
    static_assert(names.size() == std::variant_size_v<decltype(Owner::value)>, \
                  "one name per alternative");                                 \
    static_assert(::orvel_io::detail::member_count<Owner>() == 1,              \
                  "a tagged variant holds its variant and nothing else");      \
  }

/// Describes `Owner` as written as its one member `member`.
#define ORVEL_IO_TRANSPARENT(Owner, member_name)                         \
  template <>                                                            \
  struct Transparent<Owner> {                                            \
    static constexpr auto member = &Owner::member_name;                  \
    static_assert(::orvel_io::detail::member_count<Owner>() == 1,        \
                  "a record written as one member has no other member"); \
  }

/// Describes the names of `Owner`'s values 0, 1, 2, ….
#define ORVEL_IO_ENUM(Owner, ...)                                     \
  template <>                                                         \
  struct EnumNames<Owner> {                                           \
    static constexpr auto names = ::orvel_io::name_list(__VA_ARGS__); \
  }

// Shared ranges.
ORVEL_IO_FIELDS(orvel_support::AddressRange, ORVEL_IO_F(start), ORVEL_IO_F(end));
ORVEL_IO_FIELDS(orvel_support::IndexRange, ORVEL_IO_F(start), ORVEL_IO_F(end));

/// The form of a phase range [start, end) whose end may never end: an index range whose `end` is
/// `NeverEnds`.
struct PhaseRange {
  using R = orvel_support::IndexRange;
  static constexpr auto list = std::make_tuple(ORVEL_IO_F(start), ORVEL_IO_F_AS(end, NeverEnds));
  static_assert(std::tuple_size_v<decltype(list)> == detail::member_count<R>(),
                "the description names every member of the record");
};

// Compiler records.
ORVEL_IO_TRANSPARENT(orvel_compiler::TensorId, index);
ORVEL_IO_TRANSPARENT(orvel_compiler::OpId, index);
ORVEL_IO_ENUM(orvel_compiler::Sharding, "Replicated", "Rows", "Columns", "Heads");
ORVEL_IO_FIELDS(orvel_compiler::Layout, ORVEL_IO_F(tensor), ORVEL_IO_F(tiles), ORVEL_IO_F(sharding),
                ORVEL_IO_F(alignment));
ORVEL_IO_FIELDS(orvel_compiler::Transfer, ORVEL_IO_F(source_tile), ORVEL_IO_F(destination_tile),
                ORVEL_IO_F(tensor), ORVEL_IO_F(bytes), ORVEL_IO_F(staging_address));
ORVEL_IO_FIELDS(orvel_compiler::SpecializationKey, ORVEL_IO_F(operation), ORVEL_IO_F(shape),
                ORVEL_IO_F(worker_count), ORVEL_IO_F(role), ORVEL_IO_F(alignment));
ORVEL_IO_FIELDS(orvel_compiler::KernelCommand, ORVEL_IO_F(tile), ORVEL_IO_F(output),
                ORVEL_IO_F(inputs), ORVEL_IO_F(arguments), ORVEL_IO_F(specialization),
                ORVEL_IO_F(metadata));
ORVEL_IO_ALTERNATIVES(orvel_compiler::Phase, "Exchange", "Compute");
ORVEL_IO_FIELDS(orvel_compiler::Phase::Exchange, ORVEL_IO_F(transfers));
ORVEL_IO_FIELDS(orvel_compiler::Phase::Compute, ORVEL_IO_F(op), ORVEL_IO_F(commands));
ORVEL_IO_ALTERNATIVES(orvel_compiler::AllocationKind, "Home", "HomeAlias", "ExchangeStaging");
ORVEL_IO_NO_FIELDS(orvel_compiler::AllocationKind::Home);
ORVEL_IO_FIELDS(orvel_compiler::AllocationKind::HomeAlias, ORVEL_IO_F(source));
ORVEL_IO_FIELDS(orvel_compiler::AllocationKind::ExchangeStaging, ORVEL_IO_F(phase));
ORVEL_IO_FIELDS(orvel_compiler::Allocation, ORVEL_IO_F(tensor), ORVEL_IO_F(tile),
                ORVEL_IO_F(address), ORVEL_IO_F(size), ORVEL_IO_F(live_from),
                ORVEL_IO_F_AS(live_until, NeverEnds), ORVEL_IO_F(kind));
ORVEL_IO_FIELDS(orvel_compiler::Schedule, ORVEL_IO_F(layouts), ORVEL_IO_F(phases),
                ORVEL_IO_F(allocations), ORVEL_IO_F(tile_count), ORVEL_IO_F(peak_sram));
ORVEL_IO_FIELDS(orvel_compiler::LoweredComputeCommand, ORVEL_IO_F(op), ORVEL_IO_F(phase),
                ORVEL_IO_F(output), ORVEL_IO_F(inputs), ORVEL_IO_F(output_address),
                ORVEL_IO_F(input_addresses), ORVEL_IO_F(arguments), ORVEL_IO_F(specialization),
                ORVEL_IO_F(metadata));
ORVEL_IO_ALTERNATIVES(orvel_compiler::LoweredTileStep, "Exchange", "Compute", "IdleCompute");
ORVEL_IO_FIELDS(orvel_compiler::LoweredTileStep::Exchange, ORVEL_IO_F(phase), ORVEL_IO_F(epoch),
                ORVEL_IO_F(row));
ORVEL_IO_FIELDS(orvel_compiler::LoweredTileStep::Compute, ORVEL_IO_F(command));
ORVEL_IO_FIELDS(orvel_compiler::LoweredTileStep::IdleCompute, ORVEL_IO_F(op), ORVEL_IO_F(phase));
ORVEL_IO_FIELDS(orvel_compiler::LoweredTileProgram, ORVEL_IO_F(tile), ORVEL_IO_F(steps));
ORVEL_IO_ALTERNATIVES(orvel_compiler::GemmDataType, "F16", "F16F8Weights", "F8F143", "F32");
ORVEL_IO_NO_FIELDS(orvel_compiler::GemmDataType::F16);
ORVEL_IO_FIELDS(orvel_compiler::GemmDataType::F16F8Weights, ORVEL_IO_F(scale));
ORVEL_IO_FIELDS(orvel_compiler::GemmDataType::F8F143, ORVEL_IO_F(input_scale),
                ORVEL_IO_F(weight_scale));
ORVEL_IO_NO_FIELDS(orvel_compiler::GemmDataType::F32);
ORVEL_IO_ENUM(orvel_compiler::MemoryPlacement, "Low", "High");
ORVEL_IO_FIELDS(orvel_compiler::MemoryArena, ORVEL_IO_F(base), ORVEL_IO_F(limit),
                ORVEL_IO_F(placement));
ORVEL_IO_FIELDS(orvel_compiler::MemoryConstraint, ORVEL_IO_F(base), ORVEL_IO_F(limit),
                ORVEL_IO_F(alignment), ORVEL_IO_F(placement));

// Exchange records.
ORVEL_IO_FIELDS(orvel_exchange::Topology, ORVEL_IO_F(logical_to_physical));

// Package records.
ORVEL_IO_FIELDS(orvel_package::RegionSlice, ORVEL_IO_F(tile), ORVEL_IO_F(tile_address),
                ORVEL_IO_F(file_offset), ORVEL_IO_F(size));
ORVEL_IO_FIELDS(orvel_package::Binding, ORVEL_IO_F(name), ORVEL_IO_F(dtype), ORVEL_IO_F(shape),
                ORVEL_IO_F(slices));
ORVEL_IO_ENUM(orvel_package::ProfileStepKind, "Exchange", "Compute", "Synchronization", "Idle");
ORVEL_IO_FIELDS(orvel_package::ProfileMetadata, ORVEL_IO_F(name), ORVEL_IO_F(value));
ORVEL_IO_FIELDS(orvel_package::ProfileStep, ORVEL_IO_F(local_index), ORVEL_IO_F(phase),
                ORVEL_IO_F(epoch), ORVEL_IO_F(operation), ORVEL_IO_F(kind), ORVEL_IO_F(kernel),
                ORVEL_IO_F(metadata));
ORVEL_IO_FIELDS(orvel_package::CycleSample, ORVEL_IO_F(step), ORVEL_IO_F(start_cycle),
                ORVEL_IO_F(end_cycle));
ORVEL_IO_FIELDS(orvel_package::TileProfile, ORVEL_IO_F(physical_tile), ORVEL_IO_F(samples));
ORVEL_IO_FIELDS(orvel_package::ProfileReport, ORVEL_IO_F(clock_hz), ORVEL_IO_F(tiles));
ORVEL_IO_FIELDS(orvel_package::OperationSummary, ORVEL_IO_F(kind), ORVEL_IO_F(operation),
                ORVEL_IO_F(count), ORVEL_IO_F(total_cycles), ORVEL_IO_F(mean_cycles),
                ORVEL_IO_F(min_cycles), ORVEL_IO_F(max_cycles));
ORVEL_IO_FIELDS(orvel_package::TileSummary, ORVEL_IO_F(physical_tile), ORVEL_IO_F(logical_tile),
                ORVEL_IO_F(samples), ORVEL_IO_F(total_cycles));
ORVEL_IO_FIELDS(orvel_package::ProfileSummary, ORVEL_IO_F(clock_hz), ORVEL_IO_F(tiles),
                ORVEL_IO_F(samples), ORVEL_IO_F(total_cycles), ORVEL_IO_F(elapsed_cycles),
                ORVEL_IO_F(median_tile_cycles), ORVEL_IO_F(operations), ORVEL_IO_F(slowest_tiles));
ORVEL_IO_FIELDS(orvel_package::memory_profile::MemoryRegion, ORVEL_IO_F(address), ORVEL_IO_F(size),
                ORVEL_IO_F(category), ORVEL_IO_F(name), ORVEL_IO_F(tensor), ORVEL_IO_F(live_from),
                ORVEL_IO_F_AS(live_until, NeverEnds));
ORVEL_IO_FIELDS(orvel_package::memory_profile::TileMemory, ORVEL_IO_F(logical_tile),
                ORVEL_IO_F(physical_tile), ORVEL_IO_F(regions));
ORVEL_IO_FIELDS(orvel_package::memory_profile::MemoryProfile, ORVEL_IO_F(memory_base),
                ORVEL_IO_F(memory_size), ORVEL_IO_F(tiles));

// Runtime records.
ORVEL_IO_FIELDS(orvel_runtime::InitialBuffer, ORVEL_IO_F(tile), ORVEL_IO_F(address),
                ORVEL_IO_F(words));
ORVEL_IO_FIELDS(orvel_runtime::ExecutableGraph, ORVEL_IO_F(schedule), ORVEL_IO_F(initial_buffers),
                ORVEL_IO_F(outputs), ORVEL_IO_F(host_weights), ORVEL_IO_F(host_inputs),
                ORVEL_IO_F(host_outputs));
ORVEL_IO_FIELDS(orvel_runtime::RelocationRecord, ORVEL_IO_F(tensor), ORVEL_IO_F(tile),
                ORVEL_IO_F(old_start), ORVEL_IO_F(old_end), ORVEL_IO_F(new_start));
ORVEL_IO_FIELDS(orvel_runtime::TilePeakChange, ORVEL_IO_F(logical_tile), ORVEL_IO_F(physical_tile),
                ORVEL_IO_F(base_bytes), ORVEL_IO_F(new_bytes), ORVEL_IO_F(base_phase),
                ORVEL_IO_F(new_phase));
ORVEL_IO_ENUM(orvel_runtime::RegionChangeKind, "Grew", "Shrank", "Appeared", "Vanished");
ORVEL_IO_FIELDS(orvel_runtime::RegionChange, ORVEL_IO_F(logical_tile), ORVEL_IO_F(tensor),
                ORVEL_IO_F(name), ORVEL_IO_F(change), ORVEL_IO_F(base_size), ORVEL_IO_F(new_size));
ORVEL_IO_FIELDS(orvel_runtime::OperationChange, ORVEL_IO_F(kind), ORVEL_IO_F(operation),
                ORVEL_IO_F(base_cycles), ORVEL_IO_F(new_cycles));
ORVEL_IO_FIELDS(orvel_runtime::RunDiff, ORVEL_IO_F(memory_size), ORVEL_IO_F(tiles),
                ORVEL_IO_F(regions), ORVEL_IO_F(moved_regions), ORVEL_IO_F(operations),
                ORVEL_IO_F(base_elapsed_cycles),
                ORVEL_IO_F(new_elapsed_cycles));
ORVEL_IO_ENUM(orvel_runtime::ProfileGranularity, "Graph", "Phase", "Step");
ORVEL_IO_FIELDS(orvel_runtime::ProfileBoundary, ORVEL_IO_F(after_sync), ORVEL_IO_F(after_step));
ORVEL_IO_FIELDS(orvel_runtime::StaticProfileRegion, ORVEL_IO_F(name),
                ORVEL_IO_F_AS(phases, PhaseRange));
ORVEL_IO_FIELDS(orvel_runtime::ProfileSteps, ORVEL_IO_F(steps), ORVEL_IO_F(boundaries));
ORVEL_IO_FIELDS(orvel_runtime::TileProfileSteps, ORVEL_IO_F(tile), ORVEL_IO_F(steps),
                ORVEL_IO_F(boundaries));
ORVEL_IO_FIELDS(orvel_runtime::ProfileTileLayout, ORVEL_IO_F(physical_tile),
                ORVEL_IO_F(file_offset), ORVEL_IO_F(steps), ORVEL_IO_F(boundary_samples));
ORVEL_IO_FIELDS(orvel_runtime::ProfileLayout, ORVEL_IO_F(output_offset), ORVEL_IO_F(tiles));
ORVEL_IO_FIELDS(orvel_runtime::PackedObjects, ORVEL_IO_F(relocations), ORVEL_IO_F(placed));
ORVEL_IO_FIELDS(orvel_runtime::PackedExecutableObjects, ORVEL_IO_F(relocations), ORVEL_IO_F(placed),
                ORVEL_IO_F(elements));
ORVEL_IO_FIELDS(orvel_runtime::siglip::DeferredResidualAdd, ORVEL_IO_F(sources));
ORVEL_IO_FIELDS(orvel_runtime::blocked_data::F143Block, ORVEL_IO_F(scale), ORVEL_IO_F(codes));

// Static code-generation records.
ORVEL_IO_ALTERNATIVES(orvel_runtime::static_codegen::StaticTemplateRecordWord, "Value", "Symbol");
ORVEL_IO_FIELDS(orvel_runtime::static_codegen::StaticTemplateRecordWord::Value, ORVEL_IO_F(value));
ORVEL_IO_FIELDS(orvel_runtime::static_codegen::StaticTemplateRecordWord::Symbol, ORVEL_IO_F(name));
ORVEL_IO_ALTERNATIVES(orvel_runtime::static_codegen::TemplateValue, "Constant", "Record",
                      "RecordOffset", "Shared");
ORVEL_IO_FIELDS(orvel_runtime::static_codegen::TemplateValue::Constant, ORVEL_IO_F(value));
ORVEL_IO_FIELDS(orvel_runtime::static_codegen::TemplateValue::Record, ORVEL_IO_F(slot));
ORVEL_IO_FIELDS(orvel_runtime::static_codegen::TemplateValue::RecordOffset, ORVEL_IO_F(slot),
                ORVEL_IO_F(offset));
ORVEL_IO_FIELDS(orvel_runtime::static_codegen::TemplateValue::Shared, ORVEL_IO_F(index));
ORVEL_IO_ALTERNATIVES(orvel_runtime::static_codegen::StaticTemplatePatchValue, "Delta", "Word");
ORVEL_IO_FIELDS(orvel_runtime::static_codegen::StaticTemplatePatchValue::Delta, ORVEL_IO_F(delta));
ORVEL_IO_FIELDS(orvel_runtime::static_codegen::StaticTemplatePatchValue::Word, ORVEL_IO_F(word));
ORVEL_IO_FIELDS(orvel_runtime::static_codegen::StaticTemplatePatchEntry, ORVEL_IO_F(slot),
                ORVEL_IO_F(value));
ORVEL_IO_FIELDS(orvel_runtime::static_codegen::StaticPlanPatch, ORVEL_IO_F(word_address),
                ORVEL_IO_F(word_offset), ORVEL_IO_F(instruction));
ORVEL_IO_FIELDS(orvel_runtime::static_codegen::StaticTemplateRegion, ORVEL_IO_F(name),
                ORVEL_IO_F_AS(phase_instances, PhaseRange));
ORVEL_IO_FIELDS(orvel_runtime::static_codegen::StaticTemplatePlanWord, ORVEL_IO_F(word),
                ORVEL_IO_F(value));
ORVEL_IO_ALTERNATIVES(orvel_runtime::static_codegen::StaticTemplateStep, "Exchange", "Compute",
                      "Idle");
ORVEL_IO_FIELDS(orvel_runtime::static_codegen::StaticTemplateStep::Exchange,
                ORVEL_IO_F(sender_word_offset), ORVEL_IO_F(sender_address),
                ORVEL_IO_F(sender_instruction), ORVEL_IO_F(plan_words), ORVEL_IO_F(plan_address),
                ORVEL_IO_F(active));
ORVEL_IO_FIELDS(orvel_runtime::static_codegen::StaticTemplateStep::Compute, ORVEL_IO_F(operation),
                ORVEL_IO_F(operands), ORVEL_IO_F(kernel), ORVEL_IO_F(condition));
ORVEL_IO_NO_FIELDS(orvel_runtime::static_codegen::StaticTemplateStep::Idle);
ORVEL_IO_FIELDS(orvel_runtime::static_codegen::StaticTemplatePlan, ORVEL_IO_F(name),
                ORVEL_IO_F(instance_steps), ORVEL_IO_F(record_addresses),
                ORVEL_IO_F(record_secondary_addresses), ORVEL_IO_F(record_split),
                ORVEL_IO_F(records), ORVEL_IO_F(patch_addresses), ORVEL_IO_F(patches),
                ORVEL_IO_F(shared_address), ORVEL_IO_F(shared), ORVEL_IO_F(steps));
ORVEL_IO_FIELDS(orvel_runtime::static_codegen::StaticTemplatePlans, ORVEL_IO_F(plans),
                ORVEL_IO_F(cursor));
ORVEL_IO_FIELDS(orvel_runtime::static_codegen::ExchangeComputeRun, ORVEL_IO_F(start_step),
                ORVEL_IO_F(iterations), ORVEL_IO_F(table_address), ORVEL_IO_F(table_entries));
ORVEL_IO_FIELDS(orvel_runtime::static_codegen::ExchangeComputeRuns, ORVEL_IO_F(runs),
                ORVEL_IO_F(cursor));

#undef ORVEL_IO_ENUM
#undef ORVEL_IO_TRANSPARENT
#undef ORVEL_IO_ALTERNATIVES
#undef ORVEL_IO_NO_FIELDS
#undef ORVEL_IO_F_AS
#undef ORVEL_IO_F
#undef ORVEL_IO_FIELDS
#undef ORVEL_IO_FIELD

}  // namespace orvel_io
