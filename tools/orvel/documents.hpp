#pragma once

/// JSON documents in and out of the tool, through the one reader and writer of orvel::io.

#include <filesystem>
#include <string_view>
#include <utility>

#include "orvel_io/json.hpp"
#include "orvel_support/str_cat.hpp"
#include "tools/orvel/failure.hpp"
#include "tools/orvel/output_files.hpp"
#include "tools/orvel/progress.hpp"

namespace orvel_tool {

/// The document of kind T in `path`. Fails with status 2 and "<path>: <reader's message>", which
/// names the JSON path or the byte where the document goes wrong. `-` is standard input.
template <typename T>
T read_document(const std::filesystem::path& path, Progress& progress) {
  const Stage stage(progress, orvel_support::str_cat("reading ", path.string()));
  auto value =
      orvel_io::read_json_file<T>(path == "-" ? std::filesystem::path("/dev/stdin") : path);
  if (!value) {
    usage_failed(orvel_support::str_cat(path.string(), ": ", value.error().message()));
  }
  return std::move(*value);
}

/// Writes `value` as a document of kind T to `output`.
template <typename T>
void write_document(const Output& output, const T& value, Progress& progress) {
  const Stage stage(progress, orvel_support::str_cat("writing ", output.path.string()),
                    &output.bytes);
  orvel_io::write_json(output.stream, value);
}

}  // namespace orvel_tool
