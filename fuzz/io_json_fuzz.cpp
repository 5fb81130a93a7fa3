// JSON documents of every kind: the first byte picks the kind, the rest is the text. Any text
// either reads into a record that writes back to a text that reads again to an equal record and
// writes the same bytes, or fails with a message that starts with a JSON pointer or a byte offset;
// a syntax failure is at the first byte the plain syntax check rejects, and a text that reads is
// valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_io/detail/fields.hpp"  // the records of every kind
#include "orvel_io/detail/json_syntax.hpp"
#include "orvel_io/json.hpp"

namespace {

[[noreturn]] void violated(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

/// The offset of a "byte N: ..." message, or -1 when the message is not one.
long long byte_offset(const std::string& message) {
  constexpr std::string_view PREFIX = "byte ";
  if (message.rfind(PREFIX, 0) != 0) {
    return -1;
  }
  std::size_t end = PREFIX.size();
  long long offset = 0;
  while (end < message.size() && message[end] >= '0' && message[end] <= '9') {
    offset = offset * 10 + (message[end] - '0');
    ++end;
  }
  if (end == PREFIX.size() || message.compare(end, 2, ": ") != 0) {
    return -1;
  }
  return offset;
}

template <typename T>
void check(std::string_view text) {
  const auto read = orvel_io::read_json<T>(text);
  if (!read) {
    const std::string& message = read.error().message();
    const long long offset = byte_offset(message);
    if (offset < 0) {
      if (message.empty() || message.front() != '/' || message.find(": ") == std::string::npos) {
        violated("a message without a place", message);
      }
      return;
    }
    const auto syntax = orvel_io::find_syntax_error(text);
    if (!syntax || static_cast<long long>(syntax->offset) != offset) {
      violated("a syntax error the plain check places elsewhere", message);
    }
    return;
  }
  if (const auto syntax = orvel_io::find_syntax_error(text)) {
    violated("a text that is not JSON was read", syntax->reason);
  }
  const std::string written = orvel_io::to_json(*read);
  const auto again = orvel_io::read_json<T>(written);
  if (!again) {
    violated("a written document does not read", again.error().message());
  }
  if (!(*again == *read)) {
    violated("a written document reads differently", written);
  }
  if (orvel_io::to_json(*again) != written) {
    violated("a written document writes differently", written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t kind = data[0] % orvel_io::kind_names().size();
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t index = 0;
#define ORVEL_IO_CHECK_KIND(Type, name) \
  if (kind == index++) {                \
    check<Type>(text);                  \
  }
  ORVEL_IO_DOCUMENT_KINDS(ORVEL_IO_CHECK_KIND)
#undef ORVEL_IO_CHECK_KIND
  return 0;
}
