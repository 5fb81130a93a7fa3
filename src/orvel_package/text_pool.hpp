#pragma once

/// Interning of the texts and metadata lists of many records while they are read: equal long
/// texts become one block, and every block lives in one arena that is freed at once when the
/// last record made from it goes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "orvel_package/profile.hpp"
#include "orvel_package/text.hpp"

namespace orvel_package {

/// Makes texts and metadata lists whose long characters are interned in one arena. The records
/// made from a pool outlive it; the arena goes with the last of them. Not thread-safe: one pool
/// per reading thread (the handles it returns are as thread-safe as any other).
class TextPool {
 public:
  TextPool();
  TextPool(const TextPool&) = delete;
  TextPool& operator=(const TextPool&) = delete;
  ~TextPool();

  /// `text` inline when short; otherwise the pool's one block of these characters.
  Text intern(std::string_view text);

  /// A list of `entries` in the pool's arena, its long texts interned. Copies share it; the
  /// first change makes a heap copy of its own.
  ProfileMetadataList list(std::span<const ProfileMetadata> entries);

  /// Distinct long texts held.
  std::size_t distinct_texts() const noexcept { return used_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    const char* data = nullptr;
    std::size_t size = 0;
  };

  /// The interned characters of `text` (long), without taking a reference.
  const char* intern_chars(std::string_view text);
  /// `source` copied into the arena without references: long texts point at interned characters.
  void place(Text& target, const Text& source);
  void grow();

  /// The table's first size (a power of two), taken when the first long text comes.
  static constexpr std::size_t INITIAL_SLOTS = 1024;

  detail::Arena* arena_;
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace orvel_package
