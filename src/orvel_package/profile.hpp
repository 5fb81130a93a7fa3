#pragma once

/// Profile records: the steps a tile performs and the cycle counters read around them. Texts and
/// metadata lists share their storage between copies, so that a report made from a layout holds
/// the layout's steps without copying their characters.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <new>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "orvel_package/text.hpp"

namespace orvel_package {

/// Kind of a profiled step.
enum class ProfileStepKind : std::uint8_t {
  Exchange = 0,
  Compute = 1,
  Synchronization = 2,
  Idle = 3
};

/// "Exchange", "Compute", "Synchronization" or "Idle".
const char* debug_string(ProfileStepKind kind);
std::ostream& operator<<(std::ostream& out, ProfileStepKind kind);

/// One name/value annotation of a profile step; values are always text.
struct ProfileMetadata {
  Text name;
  Text value;

  bool operator==(const ProfileMetadata&) const = default;
};

namespace detail {

/// The size and room of a list block; the entries follow it, the owner pointer precedes it.
struct ListHeader {
  std::size_t size;
  std::size_t capacity;
};

/// A list block in an arena: counted on its own, so that it can be changed in place while one
/// handle holds it; it holds a reference to its arena until its count reaches zero.
struct ArenaListHeader {
  SharedCount count;
  Arena* arena;
  SharedCount* owner;
  ListHeader list;
};
static_assert(offsetof(ArenaListHeader, list) == offsetof(ArenaListHeader, owner) + POINTER_SIZE,
              "the owner pointer stands just before the list header");

}  // namespace detail

/// The ordered metadata of a step: a list with the interface of `std::vector<ProfileMetadata>`
/// whose copies share one block until one of them is changed (copy on write). Reading never
/// copies; any access that may change an entry first makes the block the handle's own. As with
/// any such list, a reference or iterator from a changing access is valid until the list is next
/// copied or changed; change entries through the list, not through one kept from before a copy.
class ProfileMetadataList {
 public:
  using value_type = ProfileMetadata;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = ProfileMetadata&;
  using const_reference = const ProfileMetadata&;
  using pointer = ProfileMetadata*;
  using const_pointer = const ProfileMetadata*;
  using iterator = ProfileMetadata*;
  using const_iterator = const ProfileMetadata*;

  ProfileMetadataList() noexcept = default;
  ProfileMetadataList(std::initializer_list<ProfileMetadata> entries)
      : ProfileMetadataList(entries.begin(), entries.end()) {}
  ProfileMetadataList(const std::vector<ProfileMetadata>& entries)  // NOLINT
      : ProfileMetadataList(entries.begin(), entries.end()) {}
  template <std::input_iterator It>
  ProfileMetadataList(It first, It last) {
    if constexpr (std::forward_iterator<It>) {
      reserve(static_cast<size_type>(std::distance(first, last)));
    }
    for (; first != last; ++first) {
      push_back(*first);
    }
  }
  ProfileMetadataList(const ProfileMetadataList& other) noexcept : block_(other.block_) {
    if (block_ != nullptr) {
      detail::retain(detail::owner_before(block_));
    }
  }
  ProfileMetadataList(ProfileMetadataList&& other) noexcept : block_(other.block_) {
    other.block_ = nullptr;
  }
  ProfileMetadataList& operator=(const ProfileMetadataList& other) noexcept {
    ProfileMetadataList copy(other);
    swap(copy);
    return *this;
  }
  ProfileMetadataList& operator=(ProfileMetadataList&& other) noexcept {
    ProfileMetadataList moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~ProfileMetadataList() { release(); }

  void swap(ProfileMetadataList& other) noexcept { std::swap(block_, other.block_); }

  size_type size() const noexcept { return block_ != nullptr ? block_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  size_type capacity() const noexcept { return block_ != nullptr ? block_->capacity : 0; }

  const ProfileMetadata* data() const noexcept { return entries(); }
  const_iterator begin() const noexcept { return entries(); }
  const_iterator end() const noexcept { return entries() + size(); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  const ProfileMetadata& operator[](size_type i) const noexcept { return entries()[i]; }
  const ProfileMetadata& front() const noexcept { return entries()[0]; }
  const ProfileMetadata& back() const noexcept { return entries()[size() - 1]; }
  /// Throws `std::out_of_range` past the end, as a vector does.
  const ProfileMetadata& at(size_type i) const;

  /// Mutable access: the block becomes this list's own first.
  ProfileMetadata* data() { return own(); }
  iterator begin() { return own(); }
  iterator end() { return own() + size(); }
  ProfileMetadata& operator[](size_type i) { return own()[i]; }
  ProfileMetadata& front() { return own()[0]; }
  ProfileMetadata& back() { return own()[size() - 1]; }
  ProfileMetadata& at(size_type i);

  void reserve(size_type capacity) {
    if (capacity > this->capacity() || (block_ != nullptr && !unique())) {
      reallocate(std::max(capacity, size()));
    }
  }
  void push_back(const ProfileMetadata& entry) { emplace_back(entry); }
  void push_back(ProfileMetadata&& entry) { emplace_back(std::move(entry)); }
  template <typename... Args>
  ProfileMetadata& emplace_back(Args&&... args) {
    if (block_ != nullptr && block_->size < block_->capacity && unique()) [[likely]] {
      // Within the room of a block of its own, nothing moves: the entry is made in place.
      ProfileMetadata* slot =
          ::new (entries() + block_->size) ProfileMetadata{std::forward<Args>(args)...};
      ++block_->size;
      return *slot;
    }
    // The arguments may refer to an entry of this list: the entry is made before it moves.
    ProfileMetadata entry{std::forward<Args>(args)...};
    reallocate(std::max<size_type>(4, std::max(size() + 1, 2 * size())));
    ProfileMetadata* slot = ::new (entries() + block_->size) ProfileMetadata(std::move(entry));
    ++block_->size;
    return *slot;
  }
  void pop_back();
  void clear() noexcept;
  iterator erase(const_iterator position) { return erase(position, position + 1); }
  iterator erase(const_iterator first, const_iterator last);

  /// Removes the entries that `predicate` holds for, keeping the order of the others; returns
  /// how many it removed. Reads a shared block without copying it when nothing is removed.
  template <typename Predicate>
  friend size_type erase_if(ProfileMetadataList& list, Predicate predicate) {
    const ProfileMetadataList& view = list;
    const ProfileMetadata* first = std::find_if(view.begin(), view.end(), predicate);
    if (first == view.end()) {
      return 0;
    }
    const auto offset = static_cast<std::size_t>(first - view.data());
    ProfileMetadata* all = list.own();
    ProfileMetadata* kept = std::remove_if(all + offset, all + list.size(), predicate);
    const auto removed = static_cast<std::size_t>(all + list.size() - kept);
    list.erase(kept, all + list.size());
    return removed;
  }

  std::vector<ProfileMetadata> to_vector() const { return {begin(), end()}; }

  /// Whether two lists share one block (a copy that neither has changed).
  bool shares_block_with(const ProfileMetadataList& other) const noexcept {
    return block_ != nullptr && block_ == other.block_;
  }
  /// References to the block (or to the arena that holds it); 0 for an empty list. For tests
  /// and diagnostics: another thread may change it at any moment.
  std::size_t shared_count() const noexcept {
    return block_ != nullptr ? detail::owner_before(block_)->count.load() : 0;
  }

  friend bool operator==(const ProfileMetadataList& a, const ProfileMetadataList& b) noexcept {
    return a.block_ == b.block_ || std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const ProfileMetadataList& a,
                         const std::vector<ProfileMetadata>& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  friend class TextPool;
  friend class TextArena;
  friend void detail::destroy_list(detail::SharedCount* owner) noexcept;

  ProfileMetadata* entries() const noexcept {
    return block_ != nullptr ? std::launder(reinterpret_cast<ProfileMetadata*>(block_ + 1))
                             : nullptr;
  }
  /// A heap block that no other handle holds.
  bool unique() const noexcept {
    const detail::SharedCount* owner = detail::owner_before(block_);
    return (owner->kind == detail::SharedKind::List ||
            owner->kind == detail::SharedKind::ArenaList) &&
           owner->count.load(std::memory_order_acquire) == 1;
  }
  ProfileMetadata* own() {
    if (block_ != nullptr && !unique()) {
      reallocate(block_->capacity);
    }
    return entries();
  }
  /// Moves (when own) or copies the entries into a new heap block with room for `capacity`.
  void reallocate(size_type capacity);
  void release() noexcept {
    if (block_ != nullptr) {
      detail::release(detail::owner_before(block_));
    }
  }

  detail::ListHeader* block_ = nullptr;
};

/// One profiled step of one tile.
struct ProfileStep {
  /// 0-based position in the tile's list of profile steps.
  std::uint32_t local_index = 0;
  std::uint32_t phase = 0;
  /// Exchange epoch for `Exchange` and `Synchronization` steps; 0 otherwise.
  std::uint32_t epoch = 0;
  Text operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  /// Kernel operation name for `Compute` steps; empty otherwise.
  Text kernel;
  /// Order is significant.
  ProfileMetadataList metadata;

  bool operator==(const ProfileStep&) const = default;
};

/// A step with the raw cycle-counter values read at its start and end.
struct CycleSample {
  ProfileStep step;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;

  bool operator==(const CycleSample&) const = default;
};

/// The samples of one physical tile, in step order.
struct TileProfile {
  std::uint32_t physical_tile = 0;
  std::vector<CycleSample> samples;

  bool operator==(const TileProfile&) const = default;
};

/// Decoded cycle counters of every profiled tile.
struct ProfileReport {
  /// Device clock frequency in hertz, as supplied to the decoder.
  std::uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles;

  bool operator==(const ProfileReport&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ProfileMetadata& metadata);
std::ostream& operator<<(std::ostream& out, const ProfileStep& step);
std::ostream& operator<<(std::ostream& out, const ProfileMetadataList& metadata);

}  // namespace orvel_package
