#pragma once

/// Immutable texts that share their storage: a short text lives inside the handle, a long one in a
/// reference-counted block that copies share. Records that repeat the same texts many times (the
/// profile steps of a whole board, and the report made from them) hold handles instead of copies.

#include <array>
#include <atomic>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvel_package {

class TextPool;
class TextArena;
class ProfileMetadataList;

namespace detail {

static_assert(std::endian::native == std::endian::little,
              "the text handle keeps its tag in the last byte of its size word");

/// What a shared reference count keeps alive.
enum class SharedKind : std::uint8_t { Text, List, Arena, ArenaList };

/// The reference count of a heap block, or of an arena on behalf of every block in it.
struct SharedCount {
  std::atomic<std::size_t> count{1};
  SharedKind kind = SharedKind::Text;
};

/// Destroys what `owner` counts for; called when its count reaches zero.
void destroy_shared(SharedCount* owner) noexcept;
/// Releases the entries of a heap list block and frees it.
void destroy_list(SharedCount* owner) noexcept;
/// Releases the entries of a list block in an arena, then its reference to the arena.
void destroy_arena_list(SharedCount* owner) noexcept;

inline void retain(SharedCount* owner) noexcept {
  owner->count.fetch_add(1, std::memory_order_relaxed);
}

inline void release(SharedCount* owner) noexcept {
  // A count of one is this reference alone: nobody else can take a new one concurrently.
  if (owner->count.load(std::memory_order_acquire) == 1 ||
      owner->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    destroy_shared(owner);
  }
}

/// Bytes of a pointer stored in a block or a handle.
inline constexpr std::size_t POINTER_SIZE = sizeof(void*);
using PointerBytes = std::array<unsigned char, POINTER_SIZE>;

/// The pointer stored at `at`, which need not be aligned.
template <typename T>
T* load_pointer(const void* at) noexcept {
  PointerBytes bytes;
  std::memcpy(bytes.data(), at, POINTER_SIZE);
  return std::bit_cast<T*>(bytes);
}

/// Stores `pointer` at `at`, which need not be aligned.
inline void store_pointer(void* at, const void* pointer) noexcept {
  const auto bytes = std::bit_cast<PointerBytes>(pointer);
  std::memcpy(at, bytes.data(), POINTER_SIZE);
}

/// The count that a shared block's `data` (its characters or its list header) belongs to: the
/// pointer just before it.
inline SharedCount* owner_before(const void* data) noexcept {
  return load_pointer<SharedCount>(static_cast<const char*>(data) - POINTER_SIZE);
}

/// Bump storage whose blocks are all freed at once, when the last reference to any of them goes.
/// Blocks in an arena never count on their own: every outside reference counts on the arena.
/// Standard layout with the count first, so that the count's address is the arena's.
struct Arena {
  /// `first_chunk`: the bytes of the first chunk; each later one doubles, up to `CHUNK_SIZE`.
  explicit Arena(std::size_t first_chunk = CHUNK_SIZE) : next_chunk(first_chunk) {
    count.kind = SharedKind::Arena;
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  /// `size` bytes aligned to 8, valid until the arena is destroyed.
  void* allocate(std::size_t size);

  struct Chunk {
    Chunk* next;
  };
  static constexpr std::size_t CHUNK_SIZE = std::size_t{1} << 20;
  static constexpr std::size_t MIN_CHUNK_SIZE = 64;

  SharedCount count;
  Chunk* chunks = nullptr;
  char* cursor = nullptr;
  char* limit = nullptr;
  std::size_t next_chunk;
};

}  // namespace detail

/// An immutable text with value semantics. Texts of up to `INLINE_CAPACITY` bytes are stored in
/// the handle; longer ones in a block that copies share (the count is thread-safe), so a copy
/// never allocates. Compares, orders and hashes as its characters do.
class Text {
 public:
  static constexpr std::size_t INLINE_CAPACITY = 15;

  Text() noexcept { set_inline_size(0); }
  Text(std::string_view text) {  // NOLINT(google-explicit-constructor)
    if (text.size() <= INLINE_CAPACITY) {
      set_inline(text);
    } else {
      assign_new(text);
    }
  }
  Text(const char* text) : Text(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
  Text(const std::string& text) : Text(std::string_view(text)) {}  // NOLINT
  Text(const Text& other) noexcept : bytes_(other.bytes_) {
    if (other.is_shared()) {
      detail::retain(detail::owner_before(other.shared_data()));
    }
  }
  Text(Text&& other) noexcept : bytes_(other.bytes_) { other.set_inline_size(0); }
  Text& operator=(const Text& other) noexcept {
    Text copy(other);
    swap(copy);
    return *this;
  }
  Text& operator=(Text&& other) noexcept {
    Text moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~Text() {
    if (is_shared()) {
      detail::release(detail::owner_before(shared_data()));
    }
  }

  void swap(Text& other) noexcept { std::swap(bytes_, other.bytes_); }

  const char* data() const noexcept { return is_shared() ? shared_data() : bytes_.chars; }
  std::size_t size() const noexcept {
    return is_shared() ? static_cast<std::size_t>(size_word() & SIZE_MASK)
                       : INLINE_CAPACITY - tag();
  }
  std::size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](std::size_t i) const noexcept { return data()[i]; }

  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  operator std::string() const { return std::string(view()); }   // NOLINT
  std::string str() const { return std::string(view()); }

  bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }

  /// Whether the characters live in a shared block (longer than `INLINE_CAPACITY`).
  bool is_shared() const noexcept { return tag() == SHARED_TAG; }

  /// References to the shared block (or to the arena that holds it); 0 for an inline text. For
  /// tests and diagnostics: another thread may change it at any moment.
  std::size_t shared_count() const noexcept {
    return is_shared() ? detail::owner_before(shared_data())->count.load() : 0;
  }

  friend bool operator==(const Text& a, const Text& b) noexcept {
    if (a.is_shared() && b.is_shared() && a.shared_data() == b.shared_data()) {
      return true;
    }
    return a.view() == b.view();
  }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) noexcept {
    return a.view() <=> b.view();
  }
  /// Against any other text (a literal, a `std::string`, a view).
  template <typename S>
  requires(!std::same_as<S, Text> && std::is_convertible_v<const S&, std::string_view>) friend bool
  operator==(const Text& a, const S& b) noexcept {
    return a.view() == std::string_view(b);
  }
  template <typename S>
  requires(!std::same_as<S, Text> &&
           std::is_convertible_v<const S&, std::string_view>) friend std::strong_ordering
  operator<=>(const Text& a, const S& b) noexcept {
    return a.view() <=> std::string_view(b);
  }

  friend std::ostream& operator<<(std::ostream& out, const Text& text) {
    return out << text.view();
  }

 private:
  friend class TextPool;
  friend class TextArena;
  friend class ProfileMetadataList;

  static constexpr std::uint8_t SHARED_TAG = 0x80;
  static constexpr std::uint64_t SIZE_MASK = (std::uint64_t{1} << 56) - 1;

  /// Inline: the characters, then `INLINE_CAPACITY - size` in the last byte (so that a full
  /// inline text ends in a zero byte). Shared: the characters' address, then the size in the
  /// low 56 bits of the second word and `SHARED_TAG` in its top byte.
  struct Bytes {
    char chars[16];
  };

  std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(bytes_.chars[15]); }
  std::uint64_t size_word() const noexcept {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes_.chars + 8, sizeof word);
    return word;
  }
  const char* shared_data() const noexcept {
    return detail::load_pointer<const char>(bytes_.chars);
  }
  void set_inline_size(std::size_t size) noexcept {
    bytes_.chars[15] = static_cast<char>(INLINE_CAPACITY - size);
  }
  /// Copies `text` of at most `INLINE_CAPACITY` bytes into the handle, in at most two moves of
  /// a fixed size each (two overlapping ones when the size lies between two powers of two).
  void set_inline(std::string_view text) noexcept {
    const std::size_t size = text.size();
    const char* from = text.data();
    char* to = bytes_.chars;
    if (size >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + size - 8, from + size - 8, 8);
    } else if (size >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + size - 4, from + size - 4, 4);
    } else if (size != 0) {
      to[0] = from[0];
      to[size / 2] = from[size / 2];
      to[size - 1] = from[size - 1];
    }
    set_inline_size(size);
  }
  /// Points the handle at shared characters without taking a reference.
  void set_shared(const char* data, std::size_t size) noexcept;
  /// Copies `text` inline, or into a new block of its own.
  void assign_new(std::string_view text);

  Bytes bytes_{};
};

}  // namespace orvel_package

template <>
struct std::hash<orvel_package::Text> {
  std::size_t operator()(const orvel_package::Text& text) const noexcept {
    return std::hash<std::string_view>{}(text.view());
  }
};
