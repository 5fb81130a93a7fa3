#pragma once

/// JSON documents of the model's records: `{"orvel": "<kind>", "version": 1, "value": …}`, where
/// the kind names the record type and the value is the record in the form its field description
/// gives (docs/json-format.md).
///
/// This header only declares: the record types are named, not defined, so including it is cheap.
/// A caller includes the header of the records it reads or writes.
///
/// Example:
///
///     auto schedule = orvel_io::read_json_file<orvel_compiler::Schedule>("schedule.json");
///     if (!schedule) {
///       std::cerr << "schedule.json: " << schedule.error().message() << '\n';
///     }
///     std::ofstream("copy.json") << orvel_io::to_json(*schedule);

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_runtime/error.hpp"

// The record types of the documents, declared. A mismatch with their definitions fails to compile
// where both are seen (the kinds_*.cpp files).
namespace orvel_support {
struct AddressRange;
}  // namespace orvel_support
namespace orvel_compiler {
struct Schedule;
struct LoweredTileProgram;
struct MemoryArena;
struct MemoryConstraint;
struct GemmDataType;
}  // namespace orvel_compiler
namespace orvel_exchange {
struct Topology;
}  // namespace orvel_exchange
namespace orvel_package {
struct ProfileReport;
struct ProfileSummary;
}  // namespace orvel_package
namespace orvel_package::memory_profile {
struct MemoryProfile;
}  // namespace orvel_package::memory_profile
namespace orvel_runtime {
struct ExecutableGraph;
struct RunDiff;
using ExecutableReservation = std::array<orvel_support::AddressRange, 2>;
struct RelocationRecord;
struct StaticProfileRegion;
struct ProfileSteps;
struct TileProfileSteps;
struct ProfileLayout;
struct PackedObjects;
struct PackedExecutableObjects;
}  // namespace orvel_runtime
namespace orvel_runtime::siglip {
struct DeferredResidualAdd;
}  // namespace orvel_runtime::siglip
namespace orvel_runtime::blocked_data {
struct F143Block;
}  // namespace orvel_runtime::blocked_data
namespace orvel_runtime::static_codegen {
struct StaticTemplateRegion;
struct StaticTemplatePlans;
struct ExchangeComputeRuns;
struct StaticTemplateRecordWord;
struct TemplateValue;
struct StaticTemplatePatchEntry;
using StaticTemplatePatch = std::vector<StaticTemplatePatchEntry>;
struct StaticPlanPatch;
}  // namespace orvel_runtime::static_codegen

namespace orvel_io {

/// The value of a read, or its error; `error().message()` is the text.
template <typename T>
using Result = orvel_runtime::Result<T>;

/// The only format version there is.
inline constexpr std::uint64_t FORMAT_VERSION = 1;

// Every kind of document, X(C++ type, kind name), in groups; each group's reader and writer are
// compiled in the file named after it (kinds_<group>.cpp), so that the groups compile in
// parallel. A new kind is one line here (with a declaration of its type above), its field
// description in detail/fields.hpp and its example in docs/json-format.md.

/// The kinds whose documents are compiled in kinds_schedule.cpp.
#define ORVEL_IO_SCHEDULE_KINDS(X)                                            \
  X(orvel_compiler::Schedule, "schedule")                                     \
  X(orvel_compiler::LoweredTileProgram, "lowered-tile-program")               \
  X(std::vector<orvel_compiler::LoweredTileProgram>, "lowered-tile-programs") \
  X(orvel_exchange::Topology, "topology")

/// The kinds whose documents are compiled in kinds_graph.cpp.
#define ORVEL_IO_GRAPH_KINDS(X)                                                   \
  X(orvel_runtime::ExecutableGraph, "executable-graph")                           \
  X(std::vector<orvel_runtime::ExecutableReservation>, "executable-reservations") \
  X(std::vector<orvel_runtime::RelocationRecord>, "relocation-records")

/// The kinds whose documents are compiled in kinds_profile.cpp.
#define ORVEL_IO_PROFILE_KINDS(X)                                              \
  X(std::vector<orvel_runtime::StaticProfileRegion>, "static-profile-regions") \
  X(orvel_runtime::ProfileSteps, "profile-steps")                              \
  X(std::vector<orvel_runtime::TileProfileSteps>, "tile-profile-steps")        \
  X(orvel_runtime::ProfileLayout, "profile-layout")                            \
  X(orvel_package::ProfileReport, "profile-report")                            \
  X(orvel_package::ProfileSummary, "profile-summary")                          \
  X(orvel_package::memory_profile::MemoryProfile, "memory-profile")

/// The kinds whose documents are compiled in kinds_templates.cpp.
#define ORVEL_IO_TEMPLATE_KINDS(X)                                                               \
  X(std::vector<orvel_runtime::static_codegen::StaticTemplateRegion>, "static-template-regions") \
  X(orvel_runtime::static_codegen::StaticTemplatePlans, "static-template-plans")                 \
  X(orvel_runtime::static_codegen::ExchangeComputeRuns, "exchange-compute-runs")                 \
  X(std::vector<orvel_runtime::static_codegen::StaticTemplateRecordWord>,                        \
    "static-template-record-words")                                                              \
  X(std::vector<orvel_runtime::static_codegen::TemplateValue>, "template-values")                \
  X(orvel_runtime::static_codegen::StaticTemplatePatch, "static-template-patch")                 \
  X(std::vector<std::optional<orvel_runtime::static_codegen::StaticPlanPatch>>,                  \
    "static-plan-patches")

/// The kinds whose documents are compiled in kinds_objects.cpp.
#define ORVEL_IO_OBJECT_KINDS(X)                                         \
  X(orvel_runtime::PackedObjects, "packed-objects")                      \
  X(orvel_runtime::PackedExecutableObjects, "packed-executable-objects") \
  X(orvel_runtime::siglip::DeferredResidualAdd, "deferred-residual-add") \
  X(orvel_runtime::blocked_data::F143Block, "f143-block")                \
  X(std::vector<orvel_compiler::MemoryArena>, "memory-arenas")           \
  X(orvel_compiler::MemoryConstraint, "memory-constraint")               \
  X(orvel_compiler::GemmDataType, "gemm-data-type")                      \
  X(orvel_runtime::RunDiff, "run-diff")

/// Every kind of document, in the order of `kind_names()`.
#define ORVEL_IO_DOCUMENT_KINDS(X) \
  ORVEL_IO_SCHEDULE_KINDS(X)       \
  ORVEL_IO_GRAPH_KINDS(X)          \
  ORVEL_IO_PROFILE_KINDS(X)        \
  ORVEL_IO_TEMPLATE_KINDS(X)       \
  ORVEL_IO_OBJECT_KINDS(X)

/// The kind name of document type `T` (`Kind<T>::NAME`).
template <typename T>
struct Kind;

#define ORVEL_IO_KIND(Type, name)                  \
  template <>                                      \
  struct Kind<Type> {                              \
    static constexpr std::string_view NAME = name; \
  };
ORVEL_IO_DOCUMENT_KINDS(ORVEL_IO_KIND)
#undef ORVEL_IO_KIND

/// A record type that is a document kind.
template <typename T>
concept DocumentKind = requires {
  Kind<T>::NAME;
};

/// The kind name of `T`, e.g. "schedule".
template <DocumentKind T>
constexpr std::string_view kind_name() {
  return Kind<T>::NAME;
}

/// Writes the whole document of `value` to `out`, compact, without a final newline. Stream
/// failures stay in the stream's state.
template <DocumentKind T>
void write_json(std::ostream& out, const T& value);

/// The whole document of `value` as text.
template <DocumentKind T>
std::string to_json(const T& value);

/// Reads a document of kind `T`. Errors start with the JSON pointer of the offending value
/// ("/value/allocations/17/size: expected an integer from 0 to 4294967295, found -1") or, for
/// text that is not JSON, with the byte offset ("byte 12: invalid number"). Equal exchange rows
/// share one array.
template <DocumentKind T>
[[nodiscard]] Result<T> read_json(std::string_view text);

/// Reads a file straight into the parser's padded buffer (no second copy). Errors do not name the
/// file (the caller prefixes it): "cannot read: <reason>", or the messages of `read_json`.
template <DocumentKind T>
[[nodiscard]] Result<T> read_json_file(const std::filesystem::path& path);

/// The kind name a document declares, read without reading its value (so the caller can choose
/// the reader). Fails as `read_json` does on text that is not JSON or has no "orvel" text.
[[nodiscard]] Result<std::string> read_json_kind(std::string_view text);

/// Every kind name, in the order of `ORVEL_IO_DOCUMENT_KINDS`.
const std::vector<std::string_view>& kind_names();

}  // namespace orvel_io
