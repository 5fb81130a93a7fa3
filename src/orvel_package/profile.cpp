/*
 * Prints profile steps and carries the larger operations of the copy-on-write metadata list. A
 * list handle points at the size and capacity inside a block; the owner pointer just before them
 * leads to the reference count, and the entries follow them. Changing operations first obtain a
 * block of their own, through own() or reallocate(), so other handles keep seeing the old entries.
 */
#include "orvel_package/profile.hpp"

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace orvel_package {

const char* debug_string(ProfileStepKind kind) {
  switch (kind) {
    case ProfileStepKind::Exchange:
      return "Exchange";
    case ProfileStepKind::Compute:
      return "Compute";
    case ProfileStepKind::Synchronization:
      return "Synchronization";
    case ProfileStepKind::Idle:
      return "Idle";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "ProfileStepKind(?)";
}

std::ostream& operator<<(std::ostream& out, ProfileStepKind kind) {
  return out << debug_string(kind);
}

std::ostream& operator<<(std::ostream& out, const ProfileMetadata& metadata) {
  return out << metadata.name << "=" << metadata.value;
}

std::ostream& operator<<(std::ostream& out, const ProfileStep& step) {
  out << "ProfileStep { local_index: " << step.local_index << ", phase: " << step.phase
      << ", epoch: " << step.epoch << ", operation: \"" << step.operation
      << "\", kind: " << step.kind << ", kernel: \"" << step.kernel << "\", metadata: [";
  for (std::size_t i = 0; i < step.metadata.size(); ++i) {
    out << (i == 0 ? "" : ", ") << step.metadata[i];
  }
  return out << "] }";
}

}  // namespace orvel_package

namespace orvel_package {

namespace detail {

namespace {

/// A heap list block: its count, the pointer to that count, the header, then the entries.
struct HeapListHeader {
  SharedCount count;
  SharedCount* owner;
  ListHeader list;
};
static_assert(offsetof(HeapListHeader, list) == offsetof(HeapListHeader, owner) + POINTER_SIZE,
              "the owner pointer stands just before the list header");

}  // namespace

void destroy_list(SharedCount* owner) noexcept {
  static_assert(std::is_standard_layout_v<HeapListHeader> && offsetof(HeapListHeader, count) == 0);
  // The count is the first member of a standard-layout type, so its address is also the address of
  // the whole header.
  auto* header = reinterpret_cast<HeapListHeader*>(owner);
  auto* entries = std::launder(reinterpret_cast<ProfileMetadata*>(&header->list + 1));
  std::destroy_n(entries, header->list.size);
  header->~HeapListHeader();
  ::operator delete(header);
}

void destroy_arena_list(SharedCount* owner) noexcept {
  static_assert(std::is_standard_layout_v<ArenaListHeader> &&
                offsetof(ArenaListHeader, count) == 0);
  auto* header = reinterpret_cast<ArenaListHeader*>(owner);
  auto* entries = std::launder(reinterpret_cast<ProfileMetadata*>(&header->list + 1));
  std::destroy_n(entries, header->list.size);
  // Read before the header is destroyed. The block's memory belongs to the arena, so it is not
  // deleted here; the arena reference is dropped last because the header and entries lie in that
  // memory.
  Arena* arena = header->arena;
  header->~ArenaListHeader();
  release(&arena->count);
}

}  // namespace detail

const ProfileMetadata& ProfileMetadataList::at(size_type i) const {
  if (i >= size()) {
    throw std::out_of_range("profile metadata index out of range");
  }
  return entries()[i];
}

ProfileMetadata& ProfileMetadataList::at(size_type i) {
  // Checked before own(), so a bad index throws without copying a shared block.
  if (i >= size()) {
    throw std::out_of_range("profile metadata index out of range");
  }
  return own()[i];
}

// Callers pass a capacity no smaller than size(). The allocation comes first, so if it throws the
// list is unchanged.
void ProfileMetadataList::reallocate(size_type capacity) {
  const size_type count = size();
  void* memory =
      ::operator new(sizeof(detail::HeapListHeader) + capacity * sizeof(ProfileMetadata));
  auto* header = ::new (memory) detail::HeapListHeader{};
  header->count.kind = detail::SharedKind::List;
  header->owner = &header->count;
  header->list = {count, capacity};
  auto* target = reinterpret_cast<ProfileMetadata*>(&header->list + 1);
  // This test also guards unique(), which reads through block_ and must not run on a list without
  // a block.
  if (count != 0) {
    // Entries copy and move without failing: a text copy takes a reference at most.
    if (unique()) {
      std::uninitialized_move_n(entries(), count, target);
    } else {
      std::uninitialized_copy_n(entries(), count, target);
    }
  }
  // The old block still counts its moved-from entries in its size, so they are destroyed normally
  // when its last reference goes.
  release();
  block_ = &header->list;
}

// The list must not be empty. block_ is read after own(), which may have replaced it.
void ProfileMetadataList::pop_back() {
  ProfileMetadata* all = own();
  std::destroy_at(all + block_->size - 1);
  --block_->size;
}

void ProfileMetadataList::clear() noexcept {
  // A block of its own is kept with its capacity for reuse; a shared one is only let go, leaving
  // the other handles' entries alone.
  if (block_ != nullptr && unique()) {
    std::destroy_n(entries(), block_->size);
    block_->size = 0;
    return;
  }
  release();
  block_ = nullptr;
}

ProfileMetadataList::iterator ProfileMetadataList::erase(const_iterator first,
                                                         const_iterator last) {
  // Positions become offsets before own() is called, because own() may move the list to another
  // block and leave the given iterators pointing into the old one.
  const ProfileMetadata* shared = std::as_const(*this).data();
  const auto from = static_cast<std::size_t>(first - shared);
  const auto to = static_cast<std::size_t>(last - shared);
  if (from == to) {
    return own() + from;
  }
  ProfileMetadata* all = own();
  // Erasing [1, 3) of five entries moves entries 3 and 4 to places 1 and 2, destroys places 3 and
  // 4, and leaves size 3.
  ProfileMetadata* tail = std::move(all + to, all + block_->size, all + from);
  std::destroy(tail, all + block_->size);
  block_->size = static_cast<std::size_t>(tail - all);
  return all + from;
}

std::ostream& operator<<(std::ostream& out, const ProfileMetadataList& metadata) {
  out << "[";
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    out << (i == 0 ? "" : ", ") << metadata[i];
  }
  return out << "]";
}

}  // namespace orvel_package
