#pragma once

/// Storage for the texts and metadata lists of many records made together, such as every profile
/// step of a tile: one arena, filled from front to back and freed at once when the last text or
/// list made from it goes, instead of a heap block for each.

#include <cstddef>
#include <string_view>

#include "orvel_package/profile.hpp"
#include "orvel_package/text.hpp"

namespace orvel_package {

/// Makes texts and metadata lists in one arena, taking what it is given as it is (unlike a
/// `TextPool`, it does not look for equal texts). What it makes behaves as any other text or
/// list and may outlive it; a list grown past its room moves to a heap block of its own. Not
/// thread-safe: one arena per thread that makes records.
class TextArena {
 public:
  /// `first_chunk`: the bytes taken from the heap at first; each later chunk doubles, up to
  /// 1 MiB.
  explicit TextArena(std::size_t first_chunk = DEFAULT_FIRST_CHUNK);
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  ~TextArena();

  /// `text` inline when short; otherwise a copy of its characters in the arena.
  Text text(std::string_view text);

  /// Gives the empty `list` room for `capacity` entries in the arena; appending within that room
  /// stays there. A list that is not empty, or a capacity of 0, is left to `list.reserve`.
  void reserve(ProfileMetadataList& list, std::size_t capacity);

  static constexpr std::size_t DEFAULT_FIRST_CHUNK = std::size_t{16} * 1024;
  static constexpr std::size_t MAX_CHUNK = detail::Arena::CHUNK_SIZE;

 private:
  detail::Arena* arena_;
};

}  // namespace orvel_package
