#pragma once

/// Errors of exchange encoding, and the transfer size limit they refer to.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace orvel_exchange {

/// The largest number of 32-bit words one exchange transfer carries (16,592 bytes).
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;

/// A closed set of exchange-encoding failures, each with a fixed display text.
struct ExchangeError {
  struct Tile {
    std::uint16_t tile;
    bool operator==(const Tile&) const = default;
  };
  struct DuplicateTile {
    bool operator==(const DuplicateTile&) const = default;
  };
  struct Count {
    std::uint32_t count;
    bool operator==(const Count&) const = default;
  };
  struct ReceiverSet {
    bool operator==(const ReceiverSet&) const = default;
  };
  struct Schedule {
    std::string_view text;  ///< always a static text
    bool operator==(const Schedule&) const = default;
  };
  struct Address {
    std::uint32_t address;
    bool operator==(const Address&) const = default;
  };
  struct HostPacket {
    bool operator==(const HostPacket&) const = default;
  };

  std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket> value;

  /// The display text, e.g. "logical tile 1472 is out of range"; the same as `to_string`.
  [[nodiscard]] std::string message() const;

  bool operator==(const ExchangeError&) const = default;
};

/// Display text, e.g. "logical tile 1472 is out of range".
[[nodiscard]] std::string to_string(const ExchangeError& error);

/// Debug form, e.g. "Tile(1472)" or "DuplicateTile".
[[nodiscard]] std::string debug_string(const ExchangeError& error);

/// Writes the display text; `debug_string` gives the debug form.
std::ostream& operator<<(std::ostream& out, const ExchangeError& error);

}  // namespace orvel_exchange
