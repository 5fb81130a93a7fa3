/*
 * Checks a list whose copies share one block until one of them changes, using std::vector as the
 * model of correct behaviour. The random test applies the same operation to a list and to its
 * vector, then compares all slots, so a change that leaks through a shared block shows up in the
 * round that caused it. The remaining tests pin down what random rounds cannot show: when a block
 * is shared or split, how lists compare, what reading out of range throws, and that the counts are
 * right after use on many threads.
 */
#include <cstddef>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvel_package/profile.hpp"
#include "tests/support/printers.hpp"

namespace {

using orvel_package::ProfileMetadata;
using orvel_package::ProfileMetadataList;
using Entries = std::vector<ProfileMetadata>;

/// An entry whose value is short or long (shared) depending on `i`.
ProfileMetadata entry(std::size_t i) {
  // The result depends on i alone, so separate calls with the same number give equal entries:
  // entry(4) has the value "4", entry(5) a long text ending in 5.
  return {"name_" + std::to_string(i),
          i % 2 == 0 ? std::to_string(i) : "a value long enough to be shared " + std::to_string(i)};
}

// Both operand orders are tried, as is the conversion to a vector, so the different ways of
// comparing must agree.
bool same(const ProfileMetadataList& list, const Entries& model) {
  return list.size() == model.size() && list == model && model == list && list.to_vector() == model;
}

}  // namespace

TEST_CASE("metadata lists follow vectors through random changes of shared and own copies") {
  // The fixed seed makes the rounds repeat exactly, so the round captured on failure can be
  // reached again.
  std::mt19937_64 random(11);
  constexpr std::size_t SLOTS = 6;
  std::vector<ProfileMetadataList> lists(SLOTS);
  std::vector<Entries> model(SLOTS);
  std::size_t next = 0;
  for (int round = 0; round < 6000; ++round) {
    // The two slots may be the same, which brings self-assignment and a move back into the same
    // slot into the test.
    const std::size_t to = random() % SLOTS;
    const std::size_t from = random() % SLOTS;
    auto& list = lists[to];
    auto& vector = model[to];
    switch (random() % 10) {
      case 0:
      case 1: {
        const ProfileMetadata made = entry(next++);
        list.push_back(made);
        vector.push_back(made);
        break;
      }
      case 2:
        list.emplace_back("emplaced", "an emplaced value that is long");
        vector.push_back({"emplaced", "an emplaced value that is long"});
        break;
      case 3:
        // Removing from an empty vector is undefined, so the step is skipped for both.
        if (!vector.empty()) {
          list.pop_back();
          vector.pop_back();
        }
        break;
      case 4:
        // The copy is what creates shared blocks here; later rounds then change one of the
        // holders.
        list = lists[from];
        vector = model[from];
        break;
      case 5:
        if (!vector.empty()) {
          const std::size_t at = random() % vector.size();
          // Writing through the index must first give this list its own block, or other slots that
          // share it would change as well.
          list[at].value = "changed";
          vector[at].value = "changed";
        }
        break;
      case 6:
        if (!vector.empty()) {
          const std::size_t first = random() % vector.size();
          // The added 1 lets last reach the end and also equal first. With 5 entries and first at
          // 3, last is 3, 4 or 5, so empty ranges and whole tails are both erased.
          const std::size_t last = first + random() % (vector.size() - first + 1);
          const auto got = list.erase(list.cbegin() + first, list.cbegin() + last);
          vector.erase(vector.begin() + static_cast<std::ptrdiff_t>(first),
                       vector.begin() + static_cast<std::ptrdiff_t>(last));
          // The iterators passed in come from the block before the erase; the one returned must
          // point into the block that the list holds afterwards.
          CHECK(got == list.data() + first);
        }
        break;
      case 7: {
        // Picks by the length of the value: "changed" has 7 characters and goes, while the
        // emplaced value has 30 and stays.
        const auto odd = [](const ProfileMetadata& e) { return e.value.size() % 2 == 1; };
        const auto removed = erase_if(list, odd);
        CHECK(removed == std::erase_if(vector, odd));
        break;
      }
      case 8:
        if (random() % 4 == 0) {
          list.clear();
          vector.clear();
        } else {
          // The amount, 0 to 39, may be below the present size; the contents must not change in
          // either case.
          list.reserve(random() % 40);
        }
        break;
      default: {
        // Moving through a temporary keeps the step correct when both slots are the same: the
        // entries leave and come back. The source is then reset explicitly, so nothing depends on
        // what a move leaves behind.
        ProfileMetadataList moved = std::move(lists[from]);
        lists[from] = ProfileMetadataList();
        Entries moved_model = std::move(model[from]);
        model[from].clear();
        lists[to] = std::move(moved);
        model[to] = std::move(moved_model);
      }
    }
    // All slots are compared, not just the one changed, because a fault in sharing would damage a
    // list that the round did not touch.
    for (std::size_t i = 0; i < SLOTS; ++i) {
      CAPTURE(round);
      CAPTURE(i);
      REQUIRE(same(lists[i], model[i]));
      REQUIRE(lists[i].capacity() >= lists[i].size());
    }
  }
}

TEST_CASE("a list grows through its capacities like a vector") {
  ProfileMetadataList list;
  Entries model;
  for (std::size_t i = 0; i < 70; ++i) {
    CAPTURE(i);
    list.push_back(entry(i));
    model.push_back(entry(i));
    REQUIRE(same(list, model));
    CHECK(list.front() == model.front());
    CHECK(list.back() == model.back());
  }
  ProfileMetadataList copy = list;
  CHECK(copy.shares_block_with(list));
  copy.push_back(entry(70));
  CHECK_FALSE(copy.shares_block_with(list));
  // The list must still hold 70 entries, so it is compared before the model receives the 71st.
  CHECK(same(list, model));
  model.push_back(entry(70));
  CHECK(same(copy, model));
}

TEST_CASE("reading a copy shares its block; the first change copies it and leaves the original") {
  const ProfileMetadataList original{{"a", "1"}, {"long name of an entry", "a long value here"}};
  ProfileMetadataList copy = original;
  CHECK(copy.shares_block_with(original));
  CHECK(original.shared_count() == 2);
  // The const reference selects the reading overloads, which leave the block shared; the index on
  // the non-const copy further down splits it.
  const ProfileMetadataList& reader = copy;
  CHECK(reader[1].name == "long name of an entry");
  CHECK(reader.at(0).value == "1");
  std::size_t seen = 0;
  for (const auto& e : reader) {
    seen += e.name.size();
  }
  // The names have 1 and 21 characters.
  CHECK(seen == 22);
  CHECK(copy.shares_block_with(original));

  // Removing nothing keeps the block shared.
  CHECK(erase_if(copy, [](const ProfileMetadata&) { return false; }) == 0);
  CHECK(copy.shares_block_with(original));

  copy[0].value = "2";
  CHECK_FALSE(copy.shares_block_with(original));
  // The copy has left for its own block, so the original is the only holder again.
  CHECK(original.shared_count() == 1);
  CHECK(original == Entries{{"a", "1"}, {"long name of an entry", "a long value here"}});
  CHECK(copy == Entries{{"a", "2"}, {"long name of an entry", "a long value here"}});
  // The long texts of the two blocks are still one.
  CHECK(copy[1].value.data() == original[1].value.data());
}

TEST_CASE("lists compare by their entries") {
  const ProfileMetadataList list{{"a", "1"}, {"b", "2"}};
  // The two sides are built separately, so equality has to come from the entries and not from a
  // common block.
  CHECK(list == ProfileMetadataList{{"a", "1"}, {"b", "2"}});
  CHECK_FALSE(list == ProfileMetadataList{{"a", "1"}});
  CHECK_FALSE(list == ProfileMetadataList{{"a", "1"}, {"b", "3"}});
  CHECK_FALSE(list == ProfileMetadataList{{"a", "1"}, {"b", "2"}, {"c", "3"}});
  CHECK(ProfileMetadataList() == Entries{});
  CHECK(list == Entries{{"a", "1"}, {"b", "2"}});
  CHECK(Entries{{"a", "1"}, {"b", "2"}} == list);
  CHECK_FALSE(list == Entries{{"b", "2"}, {"a", "1"}});
  CHECK(ProfileMetadataList(Entries{{"x", "y"}}) == Entries{{"x", "y"}});
}

TEST_CASE("reading past the end of a list throws as a vector does") {
  ProfileMetadataList list{{"a", "1"}};
  // as_const selects the const overload and the next line the other one; both must check the
  // index.
  CHECK_THROWS_AS((void)std::as_const(list).at(1), std::out_of_range);
  CHECK_THROWS_AS((void)list.at(1), std::out_of_range);
  CHECK_THROWS_AS((void)ProfileMetadataList().at(0), std::out_of_range);
  CHECK(list.at(0).name == "a");
}

TEST_CASE("copies of one list changed on many threads each get their own block") {
  const ProfileMetadataList shared{{"active", "true"}, {"send_0", "tensor=1,destination_tile=2"}};
  constexpr int THREADS = 8;
  std::vector<std::thread> threads;
  // One slot per thread, so the threads write without a lock, and the results are read only after
  // the joins.
  std::vector<int> wrong(THREADS, 0);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&shared, &wrong, t] {
      for (int i = 0; i < 2000; ++i) {
        ProfileMetadataList copy = shared;
        // The second copy still holds the original entries while the first one grows, so the pair
        // must end with 2 and 3 entries.
        const ProfileMetadataList kept = copy;
        copy.push_back({"thread", std::to_string(t)});
        wrong[static_cast<std::size_t>(t)] +=
            copy.size() == 3 && kept.size() == 2 && copy[2].value == std::to_string(t) ? 0 : 1;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const int w : wrong) {
    CHECK(w == 0);
  }
  // All copies are gone after the joins, so the count must be back at 1; a lost update between
  // threads would leave another number. The long text keeps a count of its own, checked next.
  CHECK(shared.shared_count() == 1);
  CHECK(shared[1].value.shared_count() == 1);
  CHECK(shared == Entries{{"active", "true"}, {"send_0", "tensor=1,destination_tile=2"}});
}
