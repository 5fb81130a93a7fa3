/*
 * Finds out a document's kind without parsing its value, and lists the known kind names. The
 * reader walks the top-level members, skipping others until the kind turns up.
 */
#include "orvel_io/json.hpp"

#include <optional>
#include <string>
#include <utility>

#include "orvel_io/detail/document.hpp"

namespace orvel_io {

Result<std::string> read_json_kind(std::string_view text) {
  using detail::DOCUMENT_MEMBERS;
  const detail::PaddedBuffer buffer(text);
  detail::Reader reader(buffer.data(), buffer.size);
  std::optional<std::string> kind;
  const auto read = [&] {
    if (!valid_utf8(reader.text())) {
      return reader.invalid_utf8();
    }
    // Stops at the kind: a member that fails on purpose once it is read.
    const bool ok = reader.members("an object", [&](const detail::Key& key) {
      if (!reader.key_is(key, DOCUMENT_MEMBERS[0])) {
        return reader.skip_value();
      }
      std::string name;
      if (!reader.read_string(name)) {
        return reader.at_key(DOCUMENT_MEMBERS[0]);
      }
      kind = std::move(name);
      return false;
    });
    // `ok` is true only when the members ran out without a kind.
    return ok &&
           reader.fail(detail::str_cat("missing field ", detail::json_quoted(DOCUMENT_MEMBERS[0])));
  };
  (void)read();
  // Checked before any error, because finding the kind also ends the read with false; that is why
  // the result of `read` is ignored.
  if (kind) {
    return std::move(*kind);
  }
  return orvel_runtime::fail(reader.message(), {.kind = orvel_runtime::ErrorKind::Malformed});
}

const std::vector<std::string_view>& kind_names() {
#define ORVEL_IO_KIND_NAME(Type, name) name,
  static const std::vector<std::string_view> names = {ORVEL_IO_DOCUMENT_KINDS(ORVEL_IO_KIND_NAME)};
#undef ORVEL_IO_KIND_NAME
  return names;
}

}  // namespace orvel_io
