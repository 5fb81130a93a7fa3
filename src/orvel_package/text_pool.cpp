/*
 * Stores each distinct long text once in an arena and finds it again through an open-addressing
 * hash table. Handles given out hold a reference on the arena, so they stay valid after the pool
 * is gone. Texts nested in a pooled list hold none, because the list's single reference covers
 * them.
 */
#include "orvel_package/text_pool.hpp"

#include <cstring>
#include <functional>
#include <memory>
#include <new>

namespace orvel_package {

TextPool::TextPool() : arena_(new detail::Arena()) {}

TextPool::~TextPool() { detail::release(&arena_->count); }

const char* TextPool::intern_chars(std::string_view text) {
  if (slots_.empty()) {
    slots_.resize(INITIAL_SLOTS);
  }
  const std::uint64_t hash = std::hash<std::string_view>{}(text);
  // Masking stands in for a modulo, which needs a power-of-two slot count; doubling in grow()
  // preserves that.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    // An empty slot ends the probe: the text is not in the table. The load limit below guarantees
    // that one exists.
    if (slot.data == nullptr) {
      void* memory = arena_->allocate(detail::POINTER_SIZE + text.size());
      detail::store_pointer(memory, &arena_->count);
      char* chars = static_cast<char*>(memory) + detail::POINTER_SIZE;
      std::memcpy(chars, text.data(), text.size());
      slot = {hash, chars, text.size()};
      // Keeps the table at most half full: with 16 slots, the ninth text triggers growth. Only
      // slots move, so chars stays valid.
      if (++used_ * 2 > slots_.size()) {
        grow();
      }
      return chars;
    }
    if (slot.hash == hash && slot.size == text.size() &&
        std::memcmp(slot.data, text.data(), text.size()) == 0) {
      return slot.data;
    }
  }
}

void TextPool::grow() {
  std::vector<Slot> larger(slots_.size() * 2);
  const std::size_t mask = larger.size() - 1;
  for (const Slot& slot : slots_) {
    if (slot.data != nullptr) {
      // Stored hashes are reused, and no texts are compared because the entries are already
      // distinct.
      std::size_t i = static_cast<std::size_t>(slot.hash) & mask;
      while (larger[i].data != nullptr) {
        i = (i + 1) & mask;
      }
      larger[i] = slot;
    }
  }
  slots_ = std::move(larger);
}

Text TextPool::intern(std::string_view text) {
  if (text.size() <= Text::INLINE_CAPACITY) {
    return Text(text);
  }
  Text out;
  out.set_shared(intern_chars(text), text.size());
  detail::retain(&arena_->count);
  return out;
}

// Overwrites target without releasing what it held and takes no reference, so it suits only fresh
// entries inside the arena.
void TextPool::place(Text& target, const Text& source) {
  if (!source.is_shared()) {
    target.bytes_ = source.bytes_;
    return;
  }
  const char* data = source.shared_data();
  const std::size_t size = source.size();
  // Characters already in this arena are reused without a lookup; others are interned, so the
  // entry never points into foreign storage.
  target.set_shared(
      detail::owner_before(data) == &arena_->count ? data : intern_chars(source.view()), size);
}

ProfileMetadataList TextPool::list(std::span<const ProfileMetadata> entries) {
  ProfileMetadataList out;
  if (entries.empty()) {
    return out;
  }
  void* memory = arena_->allocate(detail::POINTER_SIZE + sizeof(detail::ListHeader) +
                                  entries.size() * sizeof(ProfileMetadata));
  detail::store_pointer(memory, &arena_->count);
  auto* header = ::new (static_cast<char*>(memory) + detail::POINTER_SIZE)
      detail::ListHeader{entries.size(), entries.size()};
  auto* target = reinterpret_cast<ProfileMetadata*>(header + 1);
  // Entries in the arena hold no references: they, and the texts they point at, go with it.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ProfileMetadata* entry = ::new (target + i) ProfileMetadata{};
    place(entry->name, entries[i].name);
    place(entry->value, entries[i].value);
  }
  detail::retain(&arena_->count);
  out.block_ = header;
  return out;
}

}  // namespace orvel_package
