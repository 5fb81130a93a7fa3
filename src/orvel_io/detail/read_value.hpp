#pragma once

/// The binder: reads any described value from a pull reader, in the shape its field description
/// gives (fields.hpp). The read-side twin of write_value.hpp: records are objects of exactly their
/// fields, tagged variants objects with one key, enumerations their names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_io/detail/fields.hpp"
#include "orvel_io/detail/reader.hpp"
#include "orvel_io/detail/row_interner.hpp"
#include "orvel_package/text_pool.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_io::detail {

using orvel_support::str_cat;

/// The reader of one document: the pull reader, and the rows it has read so far so that equal
/// rows share one array; likewise the pool that shares equal profile texts and metadata lists.
class RecordReader : public Reader {
 public:
  using Reader::Reader;
  RowInterner rows;
  orvel_package::TextPool texts;
  /// Room for the entries of one metadata list while it is read (lists do not nest).
  std::vector<orvel_package::ProfileMetadata> metadata_entries;
  std::string scratch;
};

/// "A, B or C", each name quoted when `quote` is set.
template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names, bool quote) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) {
      out += i + 1 == N ? " or " : ", ";
    }
    out += quote ? json_quoted(names[i]) : std::string(names[i]);
  }
  return out;
}

template <typename T>
bool read_value(RecordReader& reader, T& out);

/// A value to read into. Tagged variants start as their first alternative, built outside their
/// enclosing record so that default member initializers of the alternatives are usable.
template <typename T>
T empty_value() {
  if constexpr (DescribedVariant<T>) {
    return T{VariantOf<T>(std::in_place_index<0>, std::variant_alternative_t<0, VariantOf<T>>{})};
  } else {
    return T{};
  }
}

/// The index of the name in `names` that `key` is, trying `next` first; `N` when none is.
template <std::size_t N>
std::size_t match_key(RecordReader& reader, const Key& key,
                      const std::array<std::string_view, N>& names, std::size_t next) {
  if (next < N && reader.key_is(key, names[next])) {
    return next;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (reader.key_is(key, names[i])) {
      return i;
    }
  }
  return N;
}

template <typename Form, typename T>
bool read_as(RecordReader& reader, T& out);

/// The form of field `I` of `Description`.
template <typename Description, std::size_t I>
using FieldForm = typename std::remove_cvref_t<decltype(std::get<I>(Description::list))>::form;

template <typename Description, typename T, std::size_t... I>
bool read_field_at([[maybe_unused]] RecordReader& reader, [[maybe_unused]] std::size_t index,
                   [[maybe_unused]] T& record, std::index_sequence<I...> /*fields*/) {
  bool ok = true;
  (void)((index == I && (ok = read_as<FieldForm<Description, I>>(
                             reader, record.*(std::get<I>(Description::list).member)),
                         true)) ||
         ...);
  return ok;
}

template <typename Description, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> field_names(
    std::index_sequence<I...> /*fields*/) {
  return {std::get<I>(Description::list).name...};
}

/// Reads an object into a record as `Description` (its field description unless a field's form
/// gives another): every field exactly once, no other.
template <typename T, typename Description = Fields<T>>
bool read_record(RecordReader& reader, T& record) {
  constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Description::list)>>;
  static_assert(N < 64, "a bit per field");
  static constexpr auto NAMES = field_names<Description>(std::make_index_sequence<N>{});
  static_assert(names_fit(NAMES), "a packed name holds every field's name");
  static constexpr auto PACKED = pack_names(NAMES);
  std::uint64_t seen = 0;
  std::size_t next = 0;
  for (auto step = reader.first_member("an object"); step != Reader::Step::End;
       step = reader.next_member()) {
    if (step == Reader::Step::Failed) {
      return false;
    }
    std::size_t index = N;
    // Keys usually come in declaration order: try the next field's name first.
    if (next < N && reader.take_key(PACKED[next])) {
      if (!reader.colon()) {
        return false;
      }
      index = next;
    } else {
      Key key;
      if (!reader.read_key(key)) {
        return false;
      }
      index = match_key(reader, key, NAMES, next);
      if (index == N) {
        return reader.fail(str_cat("unknown field ", json_quoted(reader.unescaped(key))));
      }
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((seen & bit) != 0) {
      return reader.fail(str_cat("duplicate key ", json_quoted(NAMES[index])));
    }
    seen |= bit;
    next = index + 1;
    if (!read_field_at<Description>(reader, index, record, std::make_index_sequence<N>{})) {
      return reader.at_key(NAMES[index]);
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if ((seen & (std::uint64_t{1} << i)) == 0) {
      return reader.fail(str_cat("missing field ", json_quoted(NAMES[i])));
    }
  }
  return true;
}

template <DescribedVariant T, std::size_t... I>
bool read_alternative_at(RecordReader& reader, std::size_t index, T& out,
                         std::index_sequence<I...> /*alternatives*/) {
  bool ok = true;
  (void)((index == I &&
          (ok = read_record(reader, out.value.template emplace<I>(
                                        std::variant_alternative_t<I, VariantOf<T>>{})),
           true)) ||
         ...);
  return ok;
}

/// Reads a tagged variant: an object whose one key names the alternative.
template <DescribedVariant T>
bool read_variant(RecordReader& reader, T& out) {
  constexpr auto& NAMES = Alternatives<T>::names;
  constexpr std::size_t N = NAMES.size();
  static_assert(names_fit(NAMES), "a packed name holds every alternative's name");
  static constexpr auto PACKED = pack_names(NAMES);
  static const std::string EXPECTED = str_cat("an object with one key, ", one_of(NAMES, false));
  auto step = reader.first_member(EXPECTED);
  if (step == Reader::Step::Failed) {
    return false;
  }
  if (step == Reader::Step::End) {
    return reader.fail(
        str_cat("expected one of ", one_of(NAMES, false), ", found an empty object"));
  }
  std::size_t index = N;
  for (std::size_t i = 0; i < N && index == N; ++i) {
    if (reader.take_key(PACKED[i])) {
      index = i;
    }
  }
  if (index == N) {
    Key key;
    if (!reader.read_key(key)) {
      return false;
    }
    index = match_key(reader, key, NAMES, 0);
    if (index == N) {
      return reader.fail(str_cat("expected one of ", one_of(NAMES, false), ", found ",
                                 json_quoted(reader.unescaped(key))));
    }
  } else if (!reader.colon()) {
    return false;
  }
  if (!read_alternative_at(reader, index, out, std::make_index_sequence<N>{})) {
    return reader.at_key(NAMES[index]);
  }
  step = reader.next_member();
  if (step == Reader::Step::Member) {
    Key key;
    if (!reader.read_key(key)) {
      return false;
    }
    return reader.fail(
        str_cat("expected one key, found a second key ", json_quoted(reader.unescaped(key))));
  }
  return step == Reader::Step::End;
}

/// Reads an array of exactly `N` elements through `element(index)`.
template <std::size_t N, typename Element>
bool read_fixed_elements(RecordReader& reader, Element element) {
  std::size_t count = 0;
  const bool ok = reader.elements([&](std::size_t index) {
    ++count;
    if (index >= N) {
      return reader.skip_value();  // only counted
    }
    return element(index) || reader.at_index(index);
  });
  if (!ok) {
    return false;
  }
  if (count != N) {
    return reader.fail(str_cat("expected an array of ", N, " elements, found ", count));
  }
  return true;
}

template <typename T>
bool read_value(RecordReader& reader, T& out) {
  if constexpr (std::same_as<T, bool>) {
    return reader.read_bool(out);
  } else if constexpr (IntegerValue<T>) {
    return reader.read_integer(out);
  } else if constexpr (std::same_as<T, std::string>) {
    return reader.read_string(out);
  } else if constexpr (std::same_as<T, orvel_package::Text>) {
    std::string_view text;
    if (!reader.read_string_view(text, reader.scratch)) {
      return false;
    }
    out = reader.texts.intern(text);
    return true;
  } else if constexpr (std::same_as<T, orvel_package::ProfileMetadataList>) {
    auto& entries = reader.metadata_entries;
    entries.clear();
    if (!read_value(reader, entries)) {
      return false;
    }
    out = reader.texts.list(entries);
    return true;
  } else if constexpr (DescribedEnum<T>) {
    constexpr auto& NAMES = EnumNames<T>::names;
    if (reader.peek() != '"') {
      return reader.mismatch(str_cat("one of ", one_of(NAMES, true)));
    }
    std::string text;
    if (!reader.read_string(text)) {
      return false;
    }
    for (std::size_t i = 0; i < NAMES.size(); ++i) {
      if (text == NAMES[i]) {
        out = static_cast<T>(i);
        return true;
      }
    }
    return reader.fail(
        str_cat("expected one of ", one_of(NAMES, true), ", found ", json_quoted(text)));
  } else if constexpr (TransparentRecord<T>) {
    return read_value(reader, out.*(Transparent<T>::member));
  } else if constexpr (DescribedVariant<T>) {
    return read_variant(reader, out);
  } else if constexpr (DescribedRecord<T>) {
    return read_record(reader, out);
  } else if constexpr (ListValue<T>) {
    return reader.elements([&](std::size_t index) {
      return read_value(reader, out.emplace_back(empty_value<typename T::value_type>())) ||
             reader.at_index(index);
    });
  } else if constexpr (FixedArrayValue<T>) {
    return read_fixed_elements<std::tuple_size_v<T>>(
        reader, [&](std::size_t index) { return read_value(reader, out[index]); });
  } else if constexpr (PairValue<T>) {
    return read_fixed_elements<2>(reader, [&](std::size_t index) {
      return index == 0 ? read_value(reader, out.first) : read_value(reader, out.second);
    });
  } else if constexpr (RowValue<T>) {
    std::vector<std::uint32_t> words;
    if (!read_value(reader, words)) {
      return false;
    }
    out = reader.rows.intern(std::move(words));
    return true;
  } else if constexpr (OptionalValue<T>) {
    if (reader.take_null()) {
      out.reset();
      return true;
    }
    return read_value(reader, out.emplace(empty_value<typename T::value_type>()));
  } else if constexpr (TextMapValue<T>) {
    return reader.members("an object", [&](const Key& key) {
      std::string name = reader.unescaped(key);
      const std::size_t before = out.size();
      const auto entry = out.emplace_hint(out.end(), name, typename T::mapped_type{});
      if (out.size() == before) {
        return reader.fail(str_cat("duplicate key ", json_quoted(name)));
      }
      return read_value(reader, entry->second) || reader.at_key(name);
    });
  } else if constexpr (MapValue<T>) {
    static_assert(IntegerValue<typename T::key_type>, "text keys make an object");
    return reader.elements([&](std::size_t index) {
      std::pair<typename T::key_type, typename T::mapped_type> entry;
      if (!read_value(reader, entry)) {
        return reader.at_index(index);
      }
      const auto key = entry.first;
      const std::size_t before = out.size();
      out.emplace_hint(out.end(), std::move(entry));
      if (out.size() == before) {
        return reader.fail(str_cat("duplicate key ", key)) || reader.at_index(index);
      }
      return true;
    });
  } else {
    static_assert(sizeof(T) == 0, "no JSON form is described for this type");
  }
}

/// Reads `out` in form `Form` (fields.hpp): as its type says, as an index that may be `null` for
/// "never ends", or as a description of its own; a list applies the form to each element.
template <typename Form, typename T>
bool read_as(RecordReader& reader, T& out) {
  if constexpr (std::same_as<Form, AsType>) {
    return read_value(reader, out);
  } else if constexpr (std::same_as<Form, NeverEnds>) {
    static_assert(std::same_as<T, std::size_t>, "an index never ends");
    if (reader.take_null()) {
      out = std::numeric_limits<T>::max();
      return true;
    }
    return reader.read_integer<T, true>(out);
  } else if constexpr (ListValue<T>) {
    return reader.elements([&](std::size_t index) {
      return read_as<Form>(reader, out.emplace_back()) || reader.at_index(index);
    });
  } else {
    return read_record<T, Form>(reader, out);
  }
}

}  // namespace orvel_io::detail
