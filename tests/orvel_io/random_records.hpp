/*
 * Fills a value by choosing a branch from its type at compile time and recursing through fields,
 * elements and alternatives down to plain integers, enums and texts. make starts from an empty
 * value and hands it to fill, which calls make again for list elements, map entries and optional
 * contents. All draws come from one engine, so the same seed and the same order of calls repeat
 * the same records. The nesting depth, the last row and the tally of alternatives are shared by
 * these calls, and the last two carry over from one make to the next.
 */
#pragma once

// Random records of every described type, made from the same field descriptions the reader and
// the writer use, and leaning on the edges: empty lists, the extremes of every integer width,
// texts with quotes, control and non-ASCII characters, absent and present optionals, and every
// alternative of every tagged variant in turn.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "orvel_exchange/topology.hpp"
#include "orvel_io/detail/fields.hpp"

namespace orvel_io_test {

class RecordGenerator {
 public:
  explicit RecordGenerator(std::uint64_t seed) : random_(seed) {}

  template <typename T>
  T make() {
    T value = empty<T>();
    fill(value);
    return value;
  }

  /// For every tagged variant type made so far: its alternative count and the alternatives made.
  const std::map<std::string, std::pair<std::size_t, std::set<std::size_t>>>& alternatives() const {
    // A type is fully covered when the size of its set equals the count. A variant type that was
    // never reached has no entry at all.
    return alternatives_;
  }

 private:
  template <typename T>
  static T empty() {
    // The wrapper is built from a variant holding its first alternative, so it needs no default
    // constructor; fill replaces that alternative afterwards.
    if constexpr (orvel_io::DescribedVariant<T>) {
      using V = orvel_io::VariantOf<T>;
      return T{V(std::in_place_index<0>, std::variant_alternative_t<0, V>{})};
    } else {
      return T{};
    }
  }

  // Gives 0 to bound - 1; bound must not be zero. Plain modulo gives the same draws with any
  // standard library, which std::uniform_int_distribution does not promise.
  std::size_t below(std::size_t bound) {
    return static_cast<std::size_t>(random_() % static_cast<std::uint64_t>(bound));
  }

  template <typename T>
  T integer() {
    using Limits = std::numeric_limits<T>;
    // Draws 4 and 5 both reach the default, so a third of the integers are random bits cut to the
    // width of T. For unsigned types min is also 0, which makes zero more frequent.
    switch (below(6)) {
      case 0:
        return Limits::max();
      case 1:
        return Limits::min();
      case 2:
        return T{0};
      case 3:
        return T{1};
      default:
        return static_cast<T>(random_());
    }
  }

  std::string text() {
    // The text with the nul is given its length, 12, because construction from the bare literal
    // would stop at the nul.
    static const std::vector<std::string> texts = {
        "",
        "add_f16",
        "quote \" and backslash \\",
        "controls \x01\x02\x1f\b\f\n\r\t and DEL \x7f",
        std::string("nul \0 inside", 12),
        "non-ASCII: \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
        "/slash ~tilde",
        "encoder.layer.11.attention",
    };
    return texts[below(texts.size())];
  }

  // The depth counts nested described records, not lists, so a list directly inside a list has the
  // same limit as the outer one.
  std::size_t length() {
    // Shallow lists get up to three elements, deeper ones at most one, so records stay small.
    return below(depth_ < 4 ? 4 : 2);
  }

  template <typename T>
  void fill(T& out) {
    using namespace orvel_io;
    // The first matching branch wins, so bool is dealt with before the integer test.
    if constexpr (std::same_as<T, bool>) {
      out = below(2) == 1;
    } else if constexpr (IntegerValue<T>) {
      out = integer<T>();
    } else if constexpr (TextValue<T>) {
      out = text();
    } else if constexpr (DescribedEnum<T>) {
      // The drawn position is cast straight to the enum, so its values must run from 0 without
      // gaps, as many as there are names.
      out = static_cast<T>(below(EnumNames<T>::names.size()));
    } else if constexpr (TransparentRecord<T>) {
      fill(out.*(Transparent<T>::member));
    } else if constexpr (DescribedVariant<T>) {
      constexpr std::size_t N = Alternatives<T>::names.size();
      // The reference into the map stays valid while nested variants add entries of their own, as
      // std::map does not move its nodes.
      auto& [count, seen] = alternatives_[typeid(T).name()];
      count = N;
      // Alternatives in turn, so that every one is made.
      const std::size_t index = seen.size() < N ? seen.size() : below(N);
      // Recorded before the contents are filled, so a variant nested in itself moves on to the
      // next alternative. With three alternatives, the first three fills take 0, 1 and 2, and
      // later ones are random.
      seen.insert(index);
      emplace_alternative(out, index, std::make_index_sequence<N>{});
    } else if constexpr (DescribedRecord<T>) {
      ++depth_;
      // The comma fold runs from left to right, so fields draw from the engine in the order of the
      // list and a seed stays repeatable.
      std::apply([&](const auto&... field) { (fill(out.*(field.member)), ...); }, Fields<T>::list);
      --depth_;
    } else if constexpr (ListValue<T>) {
      out.clear();
      const std::size_t count = length();
      for (std::size_t i = 0; i < count; ++i) {
        out.push_back(make<typename T::value_type>());
      }
    } else if constexpr (FixedArrayValue<T>) {
      for (auto& element : out) {
        fill(element);
      }
    } else if constexpr (PairValue<T>) {
      fill(out.first);
      fill(out.second);
    } else if constexpr (RowValue<T>) {
      switch (below(5)) {
        case 0:
          out = nullptr;
          break;
        case 1:
          // Reuses the pointer of the previous row, so two places share one row object; if that
          // row was null or there was none, an empty row is made.
          out = last_row_ ? last_row_ : std::make_shared<const std::vector<std::uint32_t>>();
          break;
        case 2:
          out = std::make_shared<const std::vector<std::uint32_t>>(
              std::vector<std::uint32_t>{orvel_exchange::sans(0)});
          break;
        default:
          out = std::make_shared<const std::vector<std::uint32_t>>(
              make<std::vector<std::uint32_t>>());
      }
      last_row_ = out;
    } else if constexpr (OptionalValue<T>) {
      if (below(2) == 0) {
        out.reset();
      } else {
        out = make<typename T::value_type>();
      }
    } else if constexpr (MapValue<T>) {
      out.clear();
      const std::size_t count = length();
      for (std::size_t i = 0; i < count; ++i) {
        auto key = make<typename T::key_type>();
        // A key drawn twice overwrites its earlier value, so the map may end up with fewer entries
        // than count.
        out[key] = make<typename T::mapped_type>();
      }
    } else {
      // The condition depends on T, so it fails only when a type reaches this branch, not whenever
      // the header is compiled.
      static_assert(sizeof(T) == 0, "no generator for this type");
    }
  }

  // Turns the run-time index into a compile-time one: the fold tries the positions in turn, and
  // the match fills the new alternative in place and yields true, which stops it.
  template <typename T, std::size_t... I>
  void emplace_alternative(T& out, std::size_t index, std::index_sequence<I...> /*all*/) {
    (void)((index == I && (fill(out.value.template emplace<I>(
                               std::variant_alternative_t<I, orvel_io::VariantOf<T>>{})),
                           true)) ||
           ...);
  }

  std::mt19937_64 random_;
  std::size_t depth_ = 0;
  orvel_compiler::ExchangeRow last_row_;
  std::map<std::string, std::pair<std::size_t, std::set<std::size_t>>> alternatives_;
};

}  // namespace orvel_io_test
