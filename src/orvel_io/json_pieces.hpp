#pragma once

/// The document of a list-valued kind in pieces: runs of its elements formatted apart (on as many
/// threads as the caller runs) and written in order, byte for byte the document `write_json`
/// writes.
///
/// Example, two runs of `tiles` formatted at once:
///
///     using Pieces = orvel_io::JsonPieces<std::vector<orvel_runtime::TileProfileSteps>>;
///     const std::size_t half = tiles.size() / 2;
///     std::string second;
///     std::thread other([&] { second = Pieces::elements(tiles, half, tiles.size()); });
///     const std::string first = Pieces::elements(tiles, 0, half);
///     other.join();
///     out << Pieces::head() << first << second << Pieces::tail();

#include <concepts>
#include <cstddef>
#include <string>
#include <vector>

#include "orvel_io/json.hpp"

namespace orvel_io {

/// A kind whose value is a list, written as a JSON array of its elements.
template <typename T>
concept ListDocumentKind = DocumentKind<T> && requires {
  typename T::value_type;
} && std::same_as<T, std::vector<typename T::value_type>>;

/// The pieces of documents of kind `T` (every list-valued kind is instantiated): `head()`, then
/// `elements` of consecutive runs that cover the list ([0, a), [a, b), …, [z, size), any of them
/// empty), then `tail()` are exactly the bytes of `write_json(out, value)`. The functions share
/// no state: any number of runs of one value may be formatted at once.
template <DocumentKind T>
struct JsonPieces {
  /// Everything before the first element: `{"orvel":"<kind>","version":1,"value":[`.
  static std::string head() requires ListDocumentKind<T>;

  /// Elements [first, last) of `value`, with the commas between them and, unless the run is empty
  /// or starts the list, the comma before the first. A run that reaches past the list ends with it.
  static std::string elements(const T& value, std::size_t first,
                              std::size_t last) requires ListDocumentKind<T>;

  /// Appends what `elements(value, first, last)` gives to `text`. A buffer used again keeps its
  /// capacity, so that pieces formatted one after another in it allocate nothing more.
  static void append_elements(std::string& text, const T& value, std::size_t first,
                              std::size_t last) requires ListDocumentKind<T>;

  /// Everything after the last element: `]}`.
  static std::string tail() requires ListDocumentKind<T>;
};

}  // namespace orvel_io
