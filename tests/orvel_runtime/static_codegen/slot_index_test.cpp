#include "orvel_runtime/static_codegen/slot_index.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "tests/support/printers.hpp"

using orvel_runtime::static_codegen::SlotIndex;

namespace {

/// A small deterministic generator of well-spread 64-bit numbers.
struct SplitMix {
  std::uint64_t state;
  std::uint64_t operator()() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

/// A hash with high half `high` whose tag is `tag`. The high half decides where its probe starts.
std::uint64_t hash_with_tag(std::uint32_t high, std::uint32_t tag) {
  const std::uint64_t hash = std::uint64_t{high} << 32 | (high ^ tag);
  REQUIRE(SlotIndex::tag(hash) == tag);
  return hash;
}

std::vector<std::uint32_t> chain(const SlotIndex& index, std::uint64_t hash) {
  std::vector<std::uint32_t> slots;
  for (std::uint32_t slot = index.find(hash); slot != SlotIndex::END; slot = index.next(slot)) {
    slots.push_back(slot);
  }
  return slots;
}

std::vector<std::uint32_t> chain(const std::multimap<std::uint64_t, std::uint32_t>& reference,
                                 std::uint64_t hash) {
  std::vector<std::uint32_t> slots;
  const auto [first, last] = reference.equal_range(hash);
  for (auto entry = first; entry != last; ++entry) {
    slots.push_back(entry->second);
  }
  return slots;
}

bool power_of_two_or_one_past(std::size_t count) {
  return (count & (count - 1)) == 0 || ((count - 1) & (count - 2)) == 0;
}

/// Files `slots` slots, `stride` apart, each under a hash of `pool` (in turn while the pool
/// lasts when `in_order`, else drawn at random), next to a multimap of the same entries. After
/// every filing the earliest slot of the hash must be found; whenever the count of distinct
/// hashes or of slots reaches a power of two or one past it (the table grows on the way) and at
/// the end, every chain of the pool and of `absent` must equal the multimap's.
void check_against_multimap(const std::vector<std::uint64_t>& pool,
                            const std::vector<std::uint64_t>& absent, std::size_t slots,
                            std::uint32_t stride, bool in_order) {
  SlotIndex index;
  std::multimap<std::uint64_t, std::uint32_t> reference;
  std::set<std::uint64_t> distinct;
  SplitMix random{slots * 31 + pool.size()};
  const auto check_all = [&] {
    for (const std::uint64_t hash : pool) {
      INFO("hash ", hash, " after ", reference.size(), " slots");
      REQUIRE(chain(index, hash) == chain(reference, hash));
    }
    for (const std::uint64_t hash : absent) {
      INFO("absent hash ", hash);
      REQUIRE(index.find(hash) == SlotIndex::END);
    }
  };
  for (std::size_t filed = 0; filed < slots; ++filed) {
    const std::uint64_t hash =
        in_order && filed < pool.size() ? pool[filed] : pool[random() % pool.size()];
    const auto slot = static_cast<std::uint32_t>(filed) * stride;
    index.file(hash, slot);
    reference.emplace(hash, slot);
    const bool new_hash = distinct.insert(hash).second;
    INFO("hash ", hash, " slot ", slot);
    REQUIRE(index.find(hash) == reference.find(hash)->second);
    if ((new_hash && power_of_two_or_one_past(distinct.size())) ||
        power_of_two_or_one_past(filed + 1)) {
      check_all();
    }
  }
  check_all();
}

}  // namespace

TEST_CASE("slot index: 65536 distinct hashes in groups of 16 that share a tag") {
  SplitMix random{1};
  std::vector<std::uint64_t> pool;
  std::vector<std::uint64_t> absent;
  for (std::uint32_t group = 0; group < 4096; ++group) {
    const auto tag = static_cast<std::uint32_t>(random());
    for (int member = 0; member < 16; ++member) {
      pool.push_back(hash_with_tag(static_cast<std::uint32_t>(random()), tag));
    }
    if (group % 64 == 0) {
      absent.push_back(hash_with_tag(static_cast<std::uint32_t>(random()), tag));
    }
  }
  check_against_multimap(pool, absent, 65536, 1, true);
}

TEST_CASE("slot index: chains of hashes that all share one tag, across every growth") {
  // The hashes of two-word delta patterns look like this: the low half repeats, the high half
  // differs.
  SplitMix random{2};
  std::vector<std::uint64_t> pool;
  for (int member = 0; member < 3000; ++member) {
    pool.push_back(hash_with_tag(static_cast<std::uint32_t>(random()), 0x5EEDu));
  }
  const std::vector<std::uint64_t> absent{hash_with_tag(0x12345678, 0x5EEDu),
                                          hash_with_tag(0, 0x5EEDu), 0, ~std::uint64_t{0}};
  check_against_multimap(pool, absent, 65536, 1, false);
  // Sparse slots, as the delta index sees them between columns of other kinds.
  check_against_multimap(pool, absent, 20000, 3, false);
}

TEST_CASE("slot index: hashes alike in tag and home position, told apart by the full hash") {
  // The same top 20 bits and the same tag: every one of them probes from the same entry.
  std::vector<std::uint64_t> pool;
  for (std::uint32_t member = 0; member < 600; ++member) {
    pool.push_back(hash_with_tag(0xABCDE000u | member, 0x77u));
  }
  const std::vector<std::uint64_t> absent{hash_with_tag(0xABCDEFFFu, 0x77u),
                                          hash_with_tag(0xABCDE000u, 0x78u)};
  check_against_multimap(pool, absent, 65536, 1, true);
}

TEST_CASE("slot index: a few long chains, each with tag twins") {
  SplitMix random{3};
  std::vector<std::uint64_t> pool;
  for (int key = 0; key < 4; ++key) {
    const auto tag = static_cast<std::uint32_t>(random());
    pool.push_back(hash_with_tag(static_cast<std::uint32_t>(random()), tag));
    pool.push_back(hash_with_tag(static_cast<std::uint32_t>(random()), tag));
  }
  check_against_multimap(pool, {hash_with_tag(7, SlotIndex::tag(pool[0]))}, 65536, 1, false);
}

TEST_CASE("slot index: an empty index finds nothing") {
  const SlotIndex index;
  CHECK(index.find(0) == SlotIndex::END);
  CHECK(index.find(0x0123456789ABCDEFULL) == SlotIndex::END);
}
