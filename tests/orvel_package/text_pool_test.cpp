/*
 * Checks that a pool stores equal long texts once and that what it hands out outlives it. Texts go
 * in one by one through intern or as entries of a list, and both ways lead to the same stored
 * characters, which the tests recognize by equal data addresses. Handles taken from a pool count
 * on one arena, and an entry inside a pooled list adds nothing to that count until the list
 * changes and moves to its own block. Several cases reset the pool first and then follow the count
 * as handles are copied, changed and dropped.
 */
#include "orvel_package/text_pool.hpp"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/printers.hpp"

namespace {

using orvel_package::ProfileMetadata;
using orvel_package::ProfileMetadataList;
using orvel_package::Text;
using orvel_package::TextPool;
using Entries = std::vector<ProfileMetadata>;

const std::string LONG = "tensor=151,destination_tile=1234,bytes=5952";

}  // namespace

TEST_CASE("a pool keeps one block per distinct long text and leaves short texts inline") {
  TextPool pool;
  const Text first = pool.intern(LONG);
  // A separate string object with equal characters, so the match has to be made by content and not
  // by address.
  const Text second = pool.intern(std::string(LONG));
  const Text other = pool.intern(LONG + "!");
  const Text fifteen = pool.intern("exactly fifteen");
  const Text sixteen = pool.intern("exactly sixteen!");
  CHECK(first == LONG);
  CHECK(first.data() == second.data());
  CHECK(other.data() != first.data());
  CHECK(other == LONG + "!");
  CHECK_FALSE(fifteen.is_shared());
  CHECK(sixteen.is_shared());
  // The three are LONG, LONG with "!" and the sixteen-character text; the inline one is not
  // counted.
  CHECK(pool.distinct_texts() == 3);
  CHECK(pool.intern("").empty());
}

TEST_CASE("a pool keeps every text apart through its table's growth") {
  TextPool pool;
  std::vector<Text> texts;
  for (int i = 0; i < 5000; ++i) {
    // The fixed part has 19 characters, so even the shortest of these texts is too long to stay
    // inline and enters the table.
    texts.push_back(pool.intern("a long text number " + std::to_string(i)));
  }
  CHECK(pool.distinct_texts() == 5000);
  for (int i = 0; i < 5000; ++i) {
    CAPTURE(i);
    const Text again = pool.intern("a long text number " + std::to_string(i));
    REQUIRE(again == texts[static_cast<std::size_t>(i)]);
    // The first handles were taken while the table was still small, so equal addresses show that
    // growth left the stored characters in place.
    REQUIRE(again.data() == texts[static_cast<std::size_t>(i)].data());
  }
  CHECK(pool.distinct_texts() == 5000);
}

TEST_CASE("a pooled list holds its entries, long texts in the pool, others copied in") {
  TextPool pool;
  const Text pooled = pool.intern(LONG);
  const Entries entries{{"send_0", pooled},
                        {"a name longer than fifteen", "a value from elsewhere, long"},
                        {"short", ""}};
  const ProfileMetadataList list = pool.list(entries);
  CHECK(list == entries);
  CHECK(list[0].value.data() == pooled.data());
  // This value was made outside the pool, so the list must not depend on its storage.
  CHECK(list[1].value.data() != entries[1].value.data());
  // Interning the same characters finds the list's copy: list() enters long texts into the pool as
  // intern() does.
  CHECK(list[1].value.data() == pool.intern("a value from elsewhere, long").data());
  CHECK(pool.list({}).empty());
  // An empty list takes no block and so holds no arena.
  CHECK(pool.list({}).shared_count() == 0);
}

TEST_CASE("texts and lists made by a pool outlive it, and their copies change apart") {
  std::optional<TextPool> pool(std::in_place);
  Text text = pool->intern(LONG);
  ProfileMetadataList list = pool->list(Entries{{"active", "true"}, {"send_0", LONG}});
  const ProfileMetadataList kept = list;
  pool.reset();

  CHECK(text == LONG);
  CHECK(kept == Entries{{"active", "true"}, {"send_0", LONG}});
  // `kept` shares the block, so the push gives `list` a block of its own first. The new long value
  // is not from the pool and adds nothing to the arena's count.
  list.push_back({"semantic_region", "encoder layer 0 of the model"});
  CHECK_FALSE(list.shares_block_with(kept));
  CHECK(kept == Entries{{"active", "true"}, {"send_0", LONG}});
  CHECK(list == Entries{{"active", "true"},
                        {"send_0", LONG},
                        {"semantic_region", "encoder layer 0 of the model"}});
  // The changed copy still reads the pool's characters.
  CHECK(list[1].value.data() == kept[1].value.data());

  // Every outside handle counts on the one arena: the text, the unchanged list and the entry of
  // the changed copy that reads a pooled text.
  CHECK(text.shared_count() == 3);
  text = Text();
  CHECK(kept.shared_count() == 2);
  list = ProfileMetadataList();
  // One handle remains, although the list's second entry reads arena characters too. If entries
  // stored in the arena counted on it, it would keep itself alive.
  CHECK(kept.shared_count() == 1);
  CHECK(kept[1].value == LONG);
}

TEST_CASE("a pooled list that alone keeps its arena alive changes into a block of its own") {
  std::optional<TextPool> pool(std::in_place);
  ProfileMetadataList list =
      pool->list(Entries{{"active", "true"}, {"send_0", LONG}, {"receive_0", LONG + " received"}});
  pool.reset();
  CHECK(list.shared_count() == 1);
  // The list is the arena's only holder here. Its remaining long entry must gain a handle of its
  // own before the list lets go of the arena, or the characters would be freed under it.
  list.pop_back();
  CHECK(list == Entries{{"active", "true"}, {"send_0", LONG}});
  // The count has passed from the list to this entry, which now alone keeps the arena.
  CHECK(list[1].value.shared_count() == 1);
  CHECK(erase_if(list, [](const ProfileMetadata& e) { return e.name == "active"; }) == 1);
  CHECK(list == Entries{{"send_0", LONG}});
  // The new value fits inline, so this drops the last handle on the arena.
  list[0].value = "replaced";
  CHECK(list == Entries{{"send_0", "replaced"}});
}

TEST_CASE("copies of pooled texts and lists made and dropped on many threads keep one arena") {
  std::optional<TextPool> pool(std::in_place);
  const Text text = pool->intern(LONG);
  const ProfileMetadataList list = pool->list(Entries{{"send_0", LONG}});
  pool.reset();
  // The two are `text` and `list`; the entry inside the pooled list is not counted.
  CHECK(text.shared_count() == 2);
  constexpr int THREADS = 8;
  std::vector<std::thread> threads;
  std::vector<int> wrong(THREADS, 0);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        const Text copy = text;
        ProfileMetadataList changed = list;
        changed.push_back({"thread", std::to_string(t)});
        wrong[static_cast<std::size_t>(t)] +=
            copy == LONG && changed[0].value.data() == text.data() ? 0 : 1;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const int w : wrong) {
    CHECK(w == 0);
  }
  CHECK(text.shared_count() == 2);
  CHECK(list == Entries{{"send_0", LONG}});
}
