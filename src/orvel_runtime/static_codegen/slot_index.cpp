#include "orvel_runtime/static_codegen/slot_index.hpp"

#include <bit>
#include <utility>

namespace orvel_runtime::static_codegen {

std::size_t SlotIndex::home(std::uint64_t hash) const {
  return shift_ >= 64 ? 0 : static_cast<std::size_t>(hash >> shift_);
}

std::size_t SlotIndex::probe(std::uint64_t hash) const {
  const std::size_t mask = entries_.size() - 1;
  const std::uint32_t wanted = tag(hash);
  std::size_t at = home(hash);
  // The tag spares most probes a look at the full hash; only the full hash decides.
  while (entries_[at].first != END &&
         (entries_[at].tag != wanted || hashes_[entries_[at].first] != hash)) {
    at = (at + 1) & mask;
  }
  return at;
}

std::uint32_t SlotIndex::find(std::uint64_t hash) const {
  if (entries_.empty()) {
    return END;
  }
  return entries_[probe(hash)].first;
}

void SlotIndex::grow() {
  std::vector<Entry> old = std::move(entries_);
  entries_.assign(old.empty() ? 64 : 2 * old.size(), Entry{});
  shift_ = static_cast<unsigned>(64 - std::countr_zero(entries_.size()));
  const std::size_t mask = entries_.size() - 1;
  for (const Entry& entry : old) {
    if (entry.first == END) {
      continue;
    }
    // Every entry holds a hash of its own, so moving one never merges it with another.
    std::size_t at = home(hashes_[entry.first]);
    while (entries_[at].first != END) {
      at = (at + 1) & mask;
    }
    entries_[at] = entry;
  }
}

void SlotIndex::file(std::uint64_t hash, std::uint32_t slot) {
  if (next_.size() <= slot) {
    next_.resize(slot + std::size_t{1}, END);
    last_.resize(slot + std::size_t{1}, END);
    hashes_.resize(slot + std::size_t{1}, 0);
  }
  if (!entries_.empty()) {
    const Entry& entry = entries_[probe(hash)];
    if (entry.first != END) {
      next_[last_[entry.first]] = slot;
      last_[entry.first] = slot;
      return;
    }
  }
  // At most half full, so probe runs stay short and an empty entry always exists.
  if (2 * (size_ + 1) > entries_.size()) {
    grow();
  }
  entries_[probe(hash)] = Entry{tag(hash), slot};
  last_[slot] = slot;
  hashes_[slot] = hash;
  ++size_;
}

}  // namespace orvel_runtime::static_codegen
