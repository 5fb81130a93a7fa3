/*
 * Turns an ExchangeError into text in two forms, display and debug, by testing the alternatives of
 * its variant one at a time. The display wording lives in to_string alone, which message() and the
 * stream operator both call, while debug_string repeats the same chain with its own wording. Each
 * chain ends in an untested return for HostPacket, so a change to the variant has to be carried
 * into both.
 */
#include "orvel_exchange/exchange_error.hpp"

#include "orvel_support/debug_text.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_exchange {

using orvel_support::str_cat;

std::string ExchangeError::message() const { return to_string(*this); }

std::string to_string(const ExchangeError& error) {
  using E = ExchangeError;
  if (const auto* tile = std::get_if<E::Tile>(&error.value)) {
    return str_cat("logical tile ", tile->tile, " is out of range");
  }
  if (std::holds_alternative<E::DuplicateTile>(error.value)) {
    return "exchange endpoints must be distinct";
  }
  if (const auto* count = std::get_if<E::Count>(&error.value)) {
    // The bound is taken from MAX_TRANSFER_WORDS, so a count of 4149 reads "exchange count 4149 is
    // outside 1..=4148".
    return str_cat("exchange count ", count->count, " is outside 1..=", MAX_TRANSFER_WORDS);
  }
  if (std::holds_alternative<E::ReceiverSet>(error.value)) {
    return "invalid multicast receiver set";
  }
  if (const auto* schedule = std::get_if<E::Schedule>(&error.value)) {
    return str_cat("exchange schedule is not encodable: ", schedule->text);
  }
  if (const auto* address = std::get_if<E::Address>(&error.value)) {
    return str_cat("tile address 0x", orvel_support::hex(address->address), " is not encodable");
  }
  // Only HostPacket is left here; an alternative added without its own test above would get this
  // text too.
  return "host exchange address or length is not encodable";
}

std::string debug_string(const ExchangeError& error) {
  using E = ExchangeError;
  if (const auto* tile = std::get_if<E::Tile>(&error.value)) {
    return str_cat("Tile(", tile->tile, ")");
  }
  if (std::holds_alternative<E::DuplicateTile>(error.value)) {
    return "DuplicateTile";
  }
  if (const auto* count = std::get_if<E::Count>(&error.value)) {
    return str_cat("Count(", count->count, ")");
  }
  if (std::holds_alternative<E::ReceiverSet>(error.value)) {
    return "ReceiverSet";
  }
  if (const auto* schedule = std::get_if<E::Schedule>(&error.value)) {
    return str_cat("Schedule(", orvel_support::quoted(schedule->text), ")");
  }
  if (const auto* address = std::get_if<E::Address>(&error.value)) {
    return str_cat("Address(", address->address, ")");
  }
  return "HostPacket";
}

std::ostream& operator<<(std::ostream& out, const ExchangeError& error) {
  return out << to_string(error);
}

}  // namespace orvel_exchange
