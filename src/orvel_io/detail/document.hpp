#pragma once

/// The document frame around a record, `{"orvel": kind, "version": 1, "value": …}`, and the
/// definitions of the public entry points of json.hpp, which the kinds_*.cpp files instantiate
/// for their kinds (`ORVEL_IO_INSTANTIATE_DOCUMENTS`).

#include <array>
#include <cstddef>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "orvel_io/detail/padded_buffer.hpp"
#include "orvel_io/detail/read_value.hpp"
#include "orvel_io/detail/write_value.hpp"
#include "orvel_io/json.hpp"
#include "orvel_io/json_writer.hpp"

namespace orvel_io::detail {

/// The names of the members of a document, in the order the writer writes them.
inline constexpr std::array<std::string_view, 3> DOCUMENT_MEMBERS = {"orvel", "version", "value"};

/// Writes the frame of a document of kind `kind` up to its value.
void begin_document(JsonWriter& writer, std::string_view kind);

/// Reads the document that `reader` holds, of kind `kind`: the frame here, the value through
/// `value(reader, out)`.
bool read_document(RecordReader& reader, std::string_view kind,
                   bool (*value)(RecordReader& reader, void* out), void* out);

/// The document of kind `T` in the padded `size` bytes at `data`.
template <DocumentKind T>
[[nodiscard]] Result<T> read_padded(const char* data, std::size_t size) {
  RecordReader reader(data, size);
  T value{};
  const auto read = [](RecordReader& in, void* out) {
    return read_value(in, *static_cast<T*>(out));
  };
  if (!read_document(reader, kind_name<T>(), read, &value)) {
    return orvel_runtime::fail(reader.message(), {.kind = orvel_runtime::ErrorKind::Malformed});
  }
  return value;
}

}  // namespace orvel_io::detail

namespace orvel_io {

template <DocumentKind T>
void write_json(std::ostream& out, const T& value) {
  JsonWriter writer(out);
  detail::begin_document(writer, kind_name<T>());
  write_value(writer, value);
  writer.end_object();
}

template <DocumentKind T>
std::string to_json(const T& value) {
  std::ostringstream out;
  write_json(out, value);
  return std::move(out).str();
}

template <DocumentKind T>
[[nodiscard]] Result<T> read_json(std::string_view text) {
  const detail::PaddedBuffer buffer(text);
  return detail::read_padded<T>(buffer.data(), buffer.size);
}

template <DocumentKind T>
[[nodiscard]] Result<T> read_json_file(const std::filesystem::path& path) {
  auto buffer = detail::read_padded_file(path);
  if (!buffer) {
    return std::unexpected(std::move(buffer.error()));
  }
  return detail::read_padded<T>(buffer->data(), buffer->size);
}

}  // namespace orvel_io

/// Instantiates the entry points of json.hpp for one kind; use as
/// `ORVEL_IO_SCHEDULE_KINDS(ORVEL_IO_INSTANTIATE_DOCUMENTS)`.
#define ORVEL_IO_INSTANTIATE_DOCUMENTS(Type, name)                                  \
  template void orvel_io::write_json<Type>(std::ostream & out, const Type& value);  \
  template std::string orvel_io::to_json<Type>(const Type& value);                  \
  template orvel_io::Result<Type> orvel_io::read_json<Type>(std::string_view text); \
  template orvel_io::Result<Type> orvel_io::read_json_file<Type>(const std::filesystem::path& path);
