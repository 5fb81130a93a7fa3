/*
 * Turns a path into the document that a comparison works on. A cheap look at the first bytes picks
 * between two routes: a file that begins like a graph is read directly from disk, and the rest is
 * loaded into memory, where its declared kind selects the parser. Both routes end in the same
 * memory computation when the document is a graph, so callers get a memory profile or a profile
 * report and never the graph itself. The narrower reader builds on the general one and turns a
 * profile report away.
 */
#include "tools/orvel/runs.hpp"

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "orvel_io/json.hpp"
#include "orvel_runtime/memory_profile.hpp"
#include "orvel_support/str_cat.hpp"
#include "tools/orvel/failure.hpp"
#include "tools/orvel/inputs.hpp"

namespace orvel_tool {

using orvel_package::memory_profile::MemoryProfile;
using orvel_support::str_cat;

namespace {

// `path` serves the messages alone; the content comes from `text`. `value` is dereferenced right
// after the failure branch, so this relies on `usage_failed` not returning.
template <typename T>
T parse(const std::filesystem::path& path, std::string_view text, Progress& progress) {
  const Stage stage(progress, str_cat("reading ", path.string()));
  auto value = orvel_io::read_json<T>(text);
  if (!value) {
    usage_failed(str_cat(path.string(), ": ", value.error().message()));
  }
  return std::move(*value);
}

/// Whether the regular file at `path` starts as the writer starts an executable graph. Reads
/// nothing from anything but a regular file.
bool starts_as_graph(const std::filesystem::path& path) {
  std::error_code error;
  // Standard input, given as "-", and pipes can be read once, so looking at their first bytes here
  // would take them from the real read. An error from the file test also counts as false, which
  // leaves the reporting to the ordinary route.
  if (path == "-" || !std::filesystem::is_regular_file(path, error)) {
    return false;
  }
  // The closing quote is part of the pattern, so a longer kind name with the same beginning does
  // not match. A graph with other spacing gives false and is still recognised later by its kind.
  const std::string start = str_cat("{\"orvel\":\"",
                                    orvel_io::kind_name<orvel_runtime::ExecutableGraph>(), "\"");
  std::ifstream in(path, std::ios::binary);
  std::string head(start.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than the pattern puts the stream in a failed state, so the comparison is not
  // reached.
  return in && head == start;
}

MemoryProfile memory_of(const orvel_runtime::ExecutableGraph& graph,
                        const std::filesystem::path& path, Progress& progress) {
  const Stage stage(progress, str_cat("computing the memory profile of ", path.string()));
  return checked(orvel_runtime::allocator_memory_profile(graph));
}

}  // namespace

RunDocument read_run(const std::filesystem::path& path, Progress& progress) {
  // A graph as the writer writes it is read straight into the reader's buffer, with no copy of
  // its text in between; any failure reads it once more below, which reports it.
  if (starts_as_graph(path)) {
    // Declared outside the block so that the graph outlives the reading stage, which ends before
    // `memory_of` starts its own.
    std::optional<orvel_runtime::ExecutableGraph> graph;
    {
      const Stage stage(progress, str_cat("reading ", path.string()));
      if (auto read = orvel_io::read_json_file<orvel_runtime::ExecutableGraph>(path)) {
        graph = std::move(*read);
      }
    }
    if (graph) {
      return memory_of(*graph, path, progress);
    }
  }
  const std::vector<std::uint8_t> bytes = read_bytes(path, progress);
  // A view into `bytes`, with no copy, so `bytes` must live until parsing is done.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto kind = orvel_io::read_json_kind(text);
  using orvel_package::ProfileReport;
  if (kind && *kind == orvel_io::kind_name<MemoryProfile>()) {
    return parse<MemoryProfile>(path, text, progress);
  }
  if (kind && *kind == orvel_io::kind_name<ProfileReport>()) {
    return parse<ProfileReport>(path, text, progress);
  }
  // Text whose kind could not be read passes all three tests and is parsed as a graph, so a
  // failure there supplies the message.
  if (kind && *kind != orvel_io::kind_name<orvel_runtime::ExecutableGraph>()) {
    usage_failed(str_cat(path.string(), ": a document of kind \"", *kind,
                         "\"; expected an executable graph, a memory profile or a profile "
                         "report"));
  }
  return memory_of(parse<orvel_runtime::ExecutableGraph>(path, text, progress), path, progress);
}

orvel_package::memory_profile::MemoryProfile read_memory(const std::filesystem::path& path,
                                                         Progress& progress) {
  RunDocument run = read_run(path, progress);
  auto* memory = std::get_if<orvel_package::memory_profile::MemoryProfile>(&run);
  // The variant has two alternatives, so a null pointer here means a profile report.
  if (memory == nullptr) {
    usage_failed(str_cat(path.string(),
                         ": a profile report; expected an executable graph or a memory profile"));
  }
  return std::move(*memory);
}

}  // namespace orvel_tool
