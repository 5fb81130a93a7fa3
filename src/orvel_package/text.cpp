/*
 * Allocates and frees the storage behind shared texts. A long text gets a heap block with its own
 * count, while an arena hands out pieces of larger chunks under one count. In both cases the
 * pointer just before the characters leads to the count, and destroy_shared uses the count's kind
 * to choose how to free the storage.
 */
#include "orvel_package/text.hpp"

#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>

namespace orvel_package {

namespace detail {

namespace {

/// A heap text block: its count, the pointer to that count, then the characters.
struct HeapTextHeader {
  SharedCount count;
  SharedCount* owner;
};
static_assert(sizeof(HeapTextHeader) == offsetof(HeapTextHeader, owner) + POINTER_SIZE,
              "the owner pointer stands just before the characters");

}  // namespace

void destroy_shared(SharedCount* owner) noexcept {
  switch (owner->kind) {
    case SharedKind::Text:
      // The count is the first member of the block, so its address is also the one operator new
      // returned.
      owner->~SharedCount();
      ::operator delete(owner);
      return;
    case SharedKind::List:
      destroy_list(owner);
      return;
    case SharedKind::ArenaList:
      destroy_arena_list(owner);
      return;
    case SharedKind::Arena:
      static_assert(std::is_standard_layout_v<Arena> && offsetof(Arena, count) == 0);
      delete reinterpret_cast<Arena*>(owner);
      return;
  }
}

Arena::~Arena() {
  for (Chunk* chunk = chunks; chunk != nullptr;) {
    Chunk* next = chunk->next;
    ::operator delete(chunk);
    chunk = next;
  }
}

void* Arena::allocate(std::size_t size) {
  size = (size + 7) & ~std::size_t{7};
  // A new arena has both pointers null and so no room, which makes the first request take a chunk.
  if (static_cast<std::size_t>(limit - cursor) < size) {
    // A block larger than a quarter chunk gets a chunk of its own, so that little is wasted.
    const std::size_t chunk_size = std::max(next_chunk, MIN_CHUNK_SIZE);
    next_chunk = std::min(2 * chunk_size, CHUNK_SIZE);
    const bool alone = size > chunk_size / 4;
    const std::size_t room = alone ? size : chunk_size - sizeof(Chunk);
    auto* chunk = static_cast<Chunk*>(::operator new(sizeof(Chunk) + room));
    chunk->next = chunks;
    chunks = chunk;
    char* start = reinterpret_cast<char*>(chunk + 1);
    // cursor and limit stay as they are, so the current chunk goes on serving smaller blocks.
    if (alone) {
      return start;
    }
    cursor = start;
    limit = start + room;
  }
  void* block = cursor;
  cursor += size;
  return block;
}

}  // namespace detail

void Text::set_shared(const char* data, std::size_t size) noexcept {
  detail::store_pointer(bytes_.chars, data);
  // For 20 characters the word is 0x8000000000000014; its top byte is the handle's last byte,
  // where tag() reads it.
  const std::uint64_t word = static_cast<std::uint64_t>(size) | std::uint64_t{SHARED_TAG} << 56U;
  std::memcpy(bytes_.chars + 8, &word, sizeof word);
}

void Text::assign_new(std::string_view text) {
  if (text.size() <= INLINE_CAPACITY) {
    // An empty view may hold a null pointer, which memcpy must not be given.
    if (!text.empty()) {
      std::memcpy(bytes_.chars, text.data(), text.size());
    }
    set_inline_size(text.size());
    return;
  }
  if (text.size() > SIZE_MASK) {
    throw std::bad_alloc();
  }
  void* memory = ::operator new(sizeof(detail::HeapTextHeader) + text.size());
  auto* header = ::new (memory) detail::HeapTextHeader{};
  // The count starts at 1, which is this handle's reference, so no retain follows.
  header->owner = &header->count;
  char* chars = reinterpret_cast<char*>(header + 1);
  std::memcpy(chars, text.data(), text.size());
  set_shared(chars, text.size());
}

}  // namespace orvel_package
