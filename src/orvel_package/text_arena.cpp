/*
 * Builds texts and metadata lists inside one arena that this object and its products keep alive
 * together. A long text counts directly on the arena, whereas a list block has a count of its own
 * and holds one arena reference for as long as it lives.
 */
#include "orvel_package/text_arena.hpp"

#include <cstring>
#include <limits>
#include <new>

namespace orvel_package {

TextArena::TextArena(std::size_t first_chunk) : arena_(new detail::Arena(first_chunk)) {}

TextArena::~TextArena() { detail::release(&arena_->count); }

Text TextArena::text(std::string_view text) {
  if (text.size() <= Text::INLINE_CAPACITY) {
    return Text(text);
  }
  if (text.size() > Text::SIZE_MASK) {
    throw std::bad_alloc();
  }
  void* memory = arena_->allocate(detail::POINTER_SIZE + text.size());
  detail::store_pointer(memory, &arena_->count);
  char* chars = static_cast<char*>(memory) + detail::POINTER_SIZE;
  std::memcpy(chars, text.data(), text.size());
  Text out;
  out.set_shared(chars, text.size());
  // set_shared takes no reference, so the one that the text's destructor releases is added here.
  detail::retain(&arena_->count);
  return out;
}

void TextArena::reserve(ProfileMetadataList& list, std::size_t capacity) {
  if (!list.empty() || capacity == 0) {
    list.reserve(capacity);
    return;
  }
  // Keeps the size computed below from overflowing and yielding too small a block.
  if (capacity > (std::numeric_limits<std::size_t>::max() - sizeof(detail::ArenaListHeader)) /
                     sizeof(ProfileMetadata)) {
    throw std::bad_alloc();
  }
  void* memory =
      arena_->allocate(sizeof(detail::ArenaListHeader) + capacity * sizeof(ProfileMetadata));
  auto* header = ::new (memory) detail::ArenaListHeader{};
  header->count.kind = detail::SharedKind::ArenaList;
  header->arena = arena_;
  header->owner = &header->count;
  header->list = {0, capacity};
  // This reference belongs to the list block; destroy_arena_list gives it back.
  detail::retain(&arena_->count);
  ProfileMetadataList fresh;
  fresh.block_ = &header->list;
  list.swap(fresh);
}

}  // namespace orvel_package
