#pragma once

/// The JSON form of any described value, written through a `JsonWriter`: records as objects of
/// their fields, tagged variants as objects with one key, enumerations as their names.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvel_io/detail/fields.hpp"
#include "orvel_io/json_writer.hpp"

namespace orvel_io {

template <typename T>
void write_value(JsonWriter& writer, const T& value);

namespace detail {

template <typename Form, typename T>
void write_as(JsonWriter& writer, const T& value);

template <typename Description, typename T, std::size_t... I>
void write_fields(JsonWriter& writer, const T& record, std::index_sequence<I...> /*fields*/) {
  constexpr auto& list = Description::list;
  ((writer.plain_key(std::get<I>(list).name),
    write_as<typename std::remove_cvref_t<decltype(std::get<I>(list))>::form>(
        writer, record.*(std::get<I>(list).member))),
   ...);
}

/// Writes a record as `Description` (its field description unless a field's form gives another).
template <typename T, typename Description = Fields<T>>
void write_record(JsonWriter& writer, const T& record) {
  writer.begin_object();
  write_fields<Description>(
      writer, record,
      std::make_index_sequence<
          std::tuple_size_v<std::remove_cvref_t<decltype(Description::list)>>>{});
  writer.end_object();
}

/// Writes `value` in form `Form` (fields.hpp): as its type says, as an index that is `null` for
/// "never ends", or as a description of its own; a list applies the form to each element.
template <typename Form, typename T>
void write_as(JsonWriter& writer, const T& value) {
  if constexpr (std::same_as<Form, AsType>) {
    write_value(writer, value);
  } else if constexpr (std::same_as<Form, NeverEnds>) {
    static_assert(std::same_as<T, std::size_t>, "an index never ends");
    if (value == std::numeric_limits<T>::max()) {
      writer.null();
    } else {
      writer.uint(value);
    }
  } else if constexpr (ListValue<T>) {
    writer.begin_array();
    for (const auto& element : value) {
      write_as<Form>(writer, element);
    }
    writer.end_array();
  } else {
    write_record<T, Form>(writer, value);
  }
}

}  // namespace detail

/// Writes `value` as one JSON value. An enumeration value outside its names (which the model
/// never makes) is written as its number, which no reader accepts.
template <typename T>
void write_value(JsonWriter& writer, const T& value) {
  if constexpr (std::same_as<T, bool>) {
    writer.boolean(value);
  } else if constexpr (IntegerValue<T> && std::is_unsigned_v<T>) {
    writer.uint(value);
  } else if constexpr (IntegerValue<T>) {
    writer.sint(value);
  } else if constexpr (TextValue<T>) {
    writer.string(value);
  } else if constexpr (DescribedEnum<T>) {
    constexpr auto& names = EnumNames<T>::names;
    const auto index = static_cast<std::size_t>(std::to_underlying(value));
    if (index < names.size()) {
      writer.string(names[index]);
    } else {
      writer.uint(index);
    }
  } else if constexpr (TransparentRecord<T>) {
    write_value(writer, value.*(Transparent<T>::member));
  } else if constexpr (DescribedVariant<T>) {
    writer.begin_object();
    std::visit(
        [&](const auto& alternative) {
          writer.plain_key(Alternatives<T>::names[value.value.index()]);
          detail::write_record(writer, alternative);
        },
        value.value);
    writer.end_object();
  } else if constexpr (DescribedRecord<T>) {
    detail::write_record(writer, value);
  } else if constexpr (ListValue<T> || FixedArrayValue<T>) {
    writer.begin_array();
    for (const auto& element : value) {
      write_value(writer, element);
    }
    writer.end_array();
  } else if constexpr (RowValue<T>) {
    writer.begin_array();
    for (const std::uint32_t word : orvel_compiler::row_words(value)) {
      writer.uint(word);
    }
    writer.end_array();
  } else if constexpr (OptionalValue<T>) {
    if (value) {
      write_value(writer, *value);
    } else {
      writer.null();
    }
  } else if constexpr (TextMapValue<T>) {
    writer.begin_object();
    for (const auto& [key, element] : value) {
      writer.key(key);
      write_value(writer, element);
    }
    writer.end_object();
  } else if constexpr (MapValue<T>) {
    writer.begin_array();
    for (const auto& [key, element] : value) {
      writer.begin_array();
      write_value(writer, key);
      write_value(writer, element);
      writer.end_array();
    }
    writer.end_array();
  } else if constexpr (PairValue<T>) {
    writer.begin_array();
    write_value(writer, value.first);
    write_value(writer, value.second);
    writer.end_array();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form is described for this type");
  }
}

}  // namespace orvel_io
