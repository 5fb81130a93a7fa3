/*
 * Writes the opening of a document frame and reads a whole frame back, leaving the record itself
 * to the caller. Reading checks the encoding, then each member as it arrives, then that none is
 * missing.
 */
#include "orvel_io/detail/document.hpp"

namespace orvel_io::detail {

// Returns with the object still open after its last key: the caller must write one value and then
// call end_object, as write_json does.
void begin_document(JsonWriter& writer, std::string_view kind) {
  writer.begin_object();
  writer.key(DOCUMENT_MEMBERS[0]);
  writer.string(kind);
  writer.key(DOCUMENT_MEMBERS[1]);
  writer.uint(FORMAT_VERSION);
  writer.key(DOCUMENT_MEMBERS[2]);
}

bool read_document(RecordReader& reader, std::string_view kind,
                   bool (*value)(RecordReader& reader, void* out), void* out) {
  if (!valid_utf8(reader.text())) {
    return reader.invalid_utf8();
  }
  std::array<bool, 3> seen{};
  const bool ok = reader.members("an object", [&](const Key& key) {
    const std::size_t index = match_key(reader, key, DOCUMENT_MEMBERS, 0);
    if (index == DOCUMENT_MEMBERS.size()) {
      return reader.fail(str_cat("unknown field ", json_quoted(reader.unescaped(key))));
    }
    if (seen[index]) {
      return reader.fail(str_cat("duplicate key ", json_quoted(DOCUMENT_MEMBERS[index])));
    }
    seen[index] = true;
    if (index == 0) {
      std::string declared;
      if (reader.peek() != '"') {
        return reader.mismatch(json_quoted(kind)) || reader.at_key(DOCUMENT_MEMBERS[0]);
      }
      if (!reader.read_string(declared)) {
        return reader.at_key(DOCUMENT_MEMBERS[0]);
      }
      // A match ends the chain with true; at_key is reached only after a failure.
      return declared == kind ||
             reader.fail(
                 str_cat("expected ", json_quoted(kind), ", found ", json_quoted(declared))) ||
             reader.at_key(DOCUMENT_MEMBERS[0]);
    }
    if (index == 1) {
      std::uint64_t version = 0;
      if (!reader.read_integer(version)) {
        return reader.at_key(DOCUMENT_MEMBERS[1]);
      }
      return version == FORMAT_VERSION ||
             reader.fail(str_cat("expected ", FORMAT_VERSION, ", found ", version)) ||
             reader.at_key(DOCUMENT_MEMBERS[1]);
    }
    // No member order is enforced here, so the value may be read before the kind is checked, and
    // out may be filled although the read fails later.
    return value(reader, out) || reader.at_key(DOCUMENT_MEMBERS[2]);
  });
  if (!ok) {
    return false;
  }
  // Reports the first gap in DOCUMENT_MEMBERS order: with only "version" present, the error names
  // "orvel", not "value".
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) {
      return reader.fail(str_cat("missing field ", json_quoted(DOCUMENT_MEMBERS[i])));
    }
  }
  return reader.finish();
}

}  // namespace orvel_io::detail
