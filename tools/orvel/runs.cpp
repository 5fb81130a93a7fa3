#include "tools/orvel/runs.hpp"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_io/json.hpp"
#include "orvel_runtime/memory_profile.hpp"
#include "orvel_support/str_cat.hpp"
#include "tools/orvel/failure.hpp"
#include "tools/orvel/inputs.hpp"

namespace orvel_tool {

using orvel_support::str_cat;

namespace {

template <typename T>
T parse(const std::filesystem::path& path, std::string_view text, Progress& progress) {
  const Stage stage(progress, str_cat("reading ", path.string()));
  auto value = orvel_io::read_json<T>(text);
  if (!value) {
    usage_failed(str_cat(path.string(), ": ", value.error().message()));
  }
  return std::move(*value);
}

}  // namespace

RunDocument read_run(const std::filesystem::path& path, Progress& progress) {
  const std::vector<std::uint8_t> bytes = read_bytes(path, progress);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto kind = orvel_io::read_json_kind(text);
  using orvel_package::ProfileReport;
  using orvel_package::memory_profile::MemoryProfile;
  if (kind && *kind == orvel_io::kind_name<MemoryProfile>()) {
    return parse<MemoryProfile>(path, text, progress);
  }
  if (kind && *kind == orvel_io::kind_name<ProfileReport>()) {
    return parse<ProfileReport>(path, text, progress);
  }
  if (kind && *kind != orvel_io::kind_name<orvel_runtime::ExecutableGraph>()) {
    usage_failed(str_cat(path.string(), ": a document of kind \"", *kind,
                         "\"; expected an executable graph, a memory profile or a profile "
                         "report"));
  }
  const auto graph = parse<orvel_runtime::ExecutableGraph>(path, text, progress);
  const Stage stage(progress, str_cat("computing the memory profile of ", path.string()));
  return checked(orvel_runtime::allocator_memory_profile(graph));
}

orvel_package::memory_profile::MemoryProfile read_memory(const std::filesystem::path& path,
                                                         Progress& progress) {
  RunDocument run = read_run(path, progress);
  auto* memory = std::get_if<orvel_package::memory_profile::MemoryProfile>(&run);
  if (memory == nullptr) {
    usage_failed(str_cat(path.string(),
                         ": a profile report; expected an executable graph or a memory profile"));
  }
  return std::move(*memory);
}

}  // namespace orvel_tool
