/*
 * Streams a document into a replacement opened for the target path, finishes it, then installs it.
 * Each step runs only if the one before it succeeded.
 */
#include "orvel_io/json_file.hpp"

#include <ostream>

#include "orvel_io/detail/fields.hpp"  // the complete record types of every kind
#include "orvel_io/detail/replace_file.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_io {

namespace {

orvel_runtime::Error cannot_write(int error_number) {
  return orvel_runtime::Error(
      orvel_support::str_cat("cannot write: ", detail::error_text(error_number)));
}

}  // namespace

template <DocumentKind T>
Result<void> write_json_file(const std::filesystem::path& path, const T& value) {
  auto file = detail::ReplacedFile::open(path);
  if (!file) {
    return std::unexpected(cannot_write(file.error()));
  }
  {
    // The inner block destroys the stream and its buffer before finish() is called on the file
    // they write to.
    detail::DescriptorBuffer buffer((*file)->descriptor());
    std::ostream out(&buffer);
    write_json(out, value);
    // Flushed before the check, so that an error on the last bytes is seen too.
    out.flush();
    if (buffer.error() != 0) {
      return std::unexpected(cannot_write(buffer.error()));
    }
  }
  if (auto finished = (*file)->finish(); !finished) {
    return std::unexpected(cannot_write(finished.error()));
  }
  detail::ReplacedFile* const files[] = {file->get()};
  if (auto installed = detail::install_files(files); !installed) {
    return std::unexpected(cannot_write(installed.error().error));
  }
  return {};
}

// The template body is visible only here, so other sources can link only against kinds in this
// list.
#define ORVEL_IO_INSTANTIATE(Type, name) \
  template Result<void> write_json_file<Type>(const std::filesystem::path& path, const Type& value);
ORVEL_IO_DOCUMENT_KINDS(ORVEL_IO_INSTANTIATE)
#undef ORVEL_IO_INSTANTIATE

}  // namespace orvel_io
