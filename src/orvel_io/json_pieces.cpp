#include "orvel_io/json_pieces.hpp"

#include <algorithm>
#include <ios>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "orvel_io/detail/document.hpp"

namespace orvel_io {

namespace {

/// A stream buffer that appends everything to a string; the writer hands it large blocks.
class StringSink : public std::streambuf {
 public:
  explicit StringSink(std::string& text) : text_(text) {}

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      text_.push_back(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    text_.append(data, static_cast<std::size_t>(count));
    return count;
  }

 private:
  std::string& text_;
};

/// Appends what `body(writer)` writes to `text`, once the writer has handed it over.
template <typename Body>
void append_written(std::string& text, const Body& body) {
  StringSink sink(text);
  std::ostream out(&sink);
  JsonWriter writer(out);
  body(writer);
  writer.flush();
}

/// What `body(writer)` writes.
template <typename Body>
std::string written(const Body& body) {
  std::string text;
  append_written(text, body);
  return text;
}

}  // namespace

template <DocumentKind T>
std::string JsonPieces<T>::head() requires ListDocumentKind<T> {
  return written([](JsonWriter& writer) {
    detail::begin_document(writer, kind_name<T>());
    writer.begin_array();
  });
}

template <DocumentKind T>
std::string JsonPieces<T>::elements(const T& value, std::size_t first,
                                    std::size_t last) requires ListDocumentKind<T> {
  std::string text;
  append_elements(text, value, first, last);
  return text;
}

// Flattened as `write_json` is, so that a piece is written as fast as the whole document.
template <DocumentKind T>
[[gnu::flatten]] void JsonPieces<T>::append_elements(std::string& text, const T& value,
                                                     std::size_t first, std::size_t last) requires
    ListDocumentKind<T> {
  last = std::min(last, value.size());
  first = std::min(first, last);
  if (first == last) {
    return;
  }
  // The writer places the commas inside the run; the one before it joins the run to the one
  // before, which another writer wrote.
  if (first != 0) {
    text.push_back(',');
  }
  append_written(text, [&](JsonWriter& writer) {
    for (std::size_t i = first; i < last; ++i) {
      write_value(writer, value[i]);
    }
  });
}

template <DocumentKind T>
std::string JsonPieces<T>::tail() requires ListDocumentKind<T> {
  return written([](JsonWriter& writer) {
    writer.end_array();
    writer.end_object();
  });
}

// Every kind: the members of a kind that is not a list are left out by their constraints.
#define ORVEL_IO_INSTANTIATE_PIECES(Type, name) template struct JsonPieces<Type>;
ORVEL_IO_DOCUMENT_KINDS(ORVEL_IO_INSTANTIATE_PIECES)
#undef ORVEL_IO_INSTANTIATE_PIECES

}  // namespace orvel_io
