/*
 * Checks that texts and list blocks taken from an arena stay valid however long their handles
 * live. Several cases hold the arena in an optional, fill texts and lists from it, reset the
 * optional and only then read, so the handles alone must keep the memory alive. A long text counts
 * on the arena as a whole, while a list block has a separate count of the lists that share it.
 * Changes to a list stay in its reserved room while one list holds the block and the room
 * suffices; otherwise the entries go to another block. The last two cases repeat this with random
 * changes and with threads.
 */
#include "orvel_package/text_arena.hpp"

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/printers.hpp"

namespace {

using orvel_package::ProfileMetadata;
using orvel_package::ProfileMetadataList;
using orvel_package::Text;
using orvel_package::TextArena;
using Entries = std::vector<ProfileMetadata>;

// At 43 characters this is well past the fifteen that fit inline, so a text made from it uses
// shared storage.
const std::string LONG = "tensor=151,destination_tile=1234,bytes=5952";

/// Whether `text` points into the characters of a block that `other` also points into.
bool same_block(const Text& text, const Text& other) {
  // Compares start addresses, so two different texts lying in the same arena memory do not count
  // as one. The is_shared test rules out inline characters.
  return text.is_shared() && text.data() == other.data();
}

}  // namespace

TEST_CASE("an arena copies long texts into itself and leaves short ones inline") {
  TextArena arena;
  const std::string source = LONG;
  const Text first = arena.text(source);
  const Text second = arena.text(source);
  CHECK(first == LONG);
  CHECK(first.is_shared());
  // A differing address shows that the characters were copied, so the source string may change or
  // go afterwards.
  CHECK(first.data() != source.data());
  // No search for equal texts: each long text is a copy of its own.
  CHECK_FALSE(same_block(first, second));
  // Fifteen characters are the most that stay inline; the sixteenth moves a text into the arena.
  CHECK_FALSE(arena.text("exactly fifteen").is_shared());
  CHECK(arena.text("exactly sixteen!").is_shared());
  CHECK(arena.text("exactly sixteen!") == "exactly sixteen!");
  CHECK(arena.text("").empty());
  // Every long text counts on the arena, as the arena object does itself.
  CHECK(first.shared_count() == 3);
}

TEST_CASE("texts made by an arena stay readable through many chunks and outlive it") {
  // The optional lets the test destroy the arena at a chosen point while the texts made from it
  // are still in scope.
  std::optional<TextArena> arena(std::in_place, 64);
  std::vector<std::string> expected;
  std::vector<Text> texts;
  for (std::size_t i = 0; i < 3000; ++i) {
    // Sizes from 16 bytes to past a quarter of the largest chunk, which get chunks of their own.
    const std::size_t size = i % 500 == 499 ? (std::size_t{1} << 18) + i : 16 + i % 200;
    // The repeated letter and the appended number make each text differ from the others, so
    // reading the wrong place fails the comparison. For i = 0 this is sixteen 'a' and "0", 17
    // characters; for i = 499 it is 262,643 'f' and "499".
    expected.push_back(std::string(size, static_cast<char>('a' + i % 26)) + std::to_string(i));
    texts.push_back(arena->text(expected.back()));
  }
  arena.reset();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    CAPTURE(i);
    REQUIRE(texts[i] == expected[i]);
  }
  // The arena object no longer counts, and each text is longer than fifteen characters, so the
  // count is exactly the 3000 texts.
  CHECK(texts.front().shared_count() == texts.size());
}

TEST_CASE("a list with room in an arena grows there, then moves to a block of its own") {
  TextArena arena;
  ProfileMetadataList list;
  arena.reserve(list, 3);
  CHECK(list.empty());
  CHECK(list.capacity() == 3);
  // The address of the reserved room is kept to tell later whether the entries moved;
  // std::as_const makes this a read-only access.
  const ProfileMetadata* room = std::as_const(list).data();
  list.emplace_back(arena.text("active"), arena.text("true"));
  list.emplace_back(arena.text("send_0"), arena.text(LONG));
  list.push_back({"label", "short"});
  CHECK(std::as_const(list).data() == room);
  CHECK(list == Entries{{"active", "true"}, {"send_0", LONG}, {"label", "short"}});

  // This second handle on the long value keeps its address for comparison after the list has
  // moved.
  const Text kept = list[1].value;
  // Three entries fill the room of three, so the fourth forces a move. Only the entries move;
  // their long texts stay where they are.
  list.push_back({"semantic_region", "a region name that is long"});
  CHECK(std::as_const(list).data() != room);
  // Only the lower bound is checked, which leaves the growth factor free.
  CHECK(list.capacity() >= 4);
  CHECK(list == Entries{{"active", "true"},
                        {"send_0", LONG},
                        {"label", "short"},
                        {"semantic_region", "a region name that is long"}});
  // The moved entries still read the arena's characters.
  CHECK(same_block(list[1].value, kept));

  // A list that is not empty, or no room asked for, is left to the heap.
  ProfileMetadataList heap{{"a", "b"}};
  arena.reserve(heap, 8);
  CHECK(heap.capacity() == 8);
  CHECK(heap == Entries{{"a", "b"}});
  ProfileMetadataList none;
  arena.reserve(none, 0);
  CHECK(none.capacity() == 0);
}

TEST_CASE("copies of an arena list share it until one changes, and outlive the arena") {
  std::optional<TextArena> arena(std::in_place);
  ProfileMetadataList list;
  arena->reserve(list, 4);
  list.emplace_back(arena->text("send_0"), arena->text(LONG));
  list.emplace_back(arena->text("active"), arena->text("true"));
  const ProfileMetadataList copy = list;
  arena.reset();
  CHECK(copy.shares_block_with(list));
  // The two are the list handles on the block. The long text inside also holds the arena but does
  // not show up in this count.
  CHECK(copy.shared_count() == 2);

  // Changed in place while one handle holds it; copied first while two do.
  list.push_back({"receive_0", LONG + " back"});
  CHECK_FALSE(copy.shares_block_with(list));
  CHECK(copy == Entries{{"send_0", LONG}, {"active", "true"}});
  CHECK(list == Entries{{"send_0", LONG}, {"active", "true"}, {"receive_0", LONG + " back"}});

  ProfileMetadataList alone = copy;
  const ProfileMetadata* block = std::as_const(alone).data();
  // The assigned temporary is a handle on the block that `alone` already holds, so releasing the
  // old block and taking the new one concern the same memory.
  alone = ProfileMetadataList(copy);
  CHECK(alone.shares_block_with(copy));
  ProfileMetadataList last = std::move(alone);
  // Moving hands the block over without copying it, so the address from before both steps still
  // holds.
  CHECK(std::as_const(last).data() == block);
}

TEST_CASE("a list in an arena that alone holds it changes in place") {
  std::optional<TextArena> arena(std::in_place);
  ProfileMetadataList list;
  arena->reserve(list, 6);
  for (const char* name : {"active", "send_count", "send_0", "receive_0", "next_kernel"}) {
    list.emplace_back(arena->text(name), arena->text(LONG + " of " + name));
  }
  arena.reset();
  const ProfileMetadata* block = std::as_const(list).data();
  // Removes "send_count" and "send_0". The next two lines drop "next_kernel" from the back and
  // "active" from the front, which leaves "receive_0" alone.
  CHECK(erase_if(list, [](const ProfileMetadata& e) { return e.name.starts_with("send"); }) == 2);
  list.pop_back();
  list.erase(list.cbegin());
  list[0].value = "replaced";
  CHECK(std::as_const(list).data() == block);
  CHECK(list == Entries{{"receive_0", "replaced"}});
  list.clear();
  CHECK(list.empty());
  list.push_back({"again", LONG});
  // Clearing keeps the block, so the new entry goes into the same room even though the arena
  // object is gone.
  CHECK(std::as_const(list).data() == block);
  CHECK(list == Entries{{"again", LONG}});
}

TEST_CASE("arena lists follow vectors through random changes past their room") {
  // The fixed seed makes each run take the same steps, so a failing round can be repeated.
  std::mt19937_64 random(29);
  constexpr std::size_t SLOTS = 5;
  std::optional<TextArena> arena(std::in_place, 256);
  std::vector<ProfileMetadataList> lists(SLOTS);
  std::vector<Entries> model(SLOTS);
  for (int round = 0; round < 8000; ++round) {
    const std::size_t to = random() % SLOTS;
    const std::size_t from = random() % SLOTS;
    auto& list = lists[to];
    auto& vector = model[to];
    // Every third round gives a number of at most four digits, which stays inline; the others give
    // a long text. Both kinds of storage thus mix within one list.
    const std::string value = round % 3 == 0 ? std::to_string(round) : LONG + std::to_string(round);
    switch (random() % 9) {
      case 0:
        if (arena) {
          // A fresh list with room in the arena, filled from its texts.
          list = ProfileMetadataList();
          vector.clear();
          // Asks for 0 to 11 entries, so some lists start without room and others soon outgrow it.
          arena->reserve(list, random() % 12);
        }
        break;
      case 1:
      case 2:
        if (arena) {
          list.emplace_back(arena->text("name_" + std::to_string(round)), arena->text(value));
        } else {
          list.push_back({"name_" + std::to_string(round), value});
        }
        vector.push_back({"name_" + std::to_string(round), value});
        break;
      case 3:
        if (!vector.empty()) {
          list.pop_back();
          vector.pop_back();
        }
        break;
      case 4:
        // Makes two slots share a block, which later changes must separate. When `to` equals
        // `from` this is a self-assignment.
        list = lists[from];
        vector = model[from];
        break;
      case 5:
        if (!vector.empty()) {
          const std::size_t at = random() % vector.size();
          list[at].value = value;
          vector[at].value = value;
        }
        break;
      case 6:
        if (!vector.empty()) {
          const std::size_t first = random() % vector.size();
          // The range may be empty or reach the end: with four entries and first = 1, last lies
          // between 1 and 4.
          const std::size_t last = first + random() % (vector.size() - first + 1);
          list.erase(list.cbegin() + first, list.cbegin() + last);
          vector.erase(vector.begin() + static_cast<std::ptrdiff_t>(first),
                       vector.begin() + static_cast<std::ptrdiff_t>(last));
        }
        break;
      case 7:
        // Halfway through, the arena object goes; what it made lives on.
        if (round > 4000) {
          // May run again in later rounds, where resetting an empty optional does nothing. From
          // then on cases 1 and 2 build entries from plain strings.
          arena.reset();
        }
        break;
      default:
        if (random() % 3 == 0) {
          list.clear();
          vector.clear();
        }
    }
    // All slots are compared, not just the changed one, because a change that leaks through a
    // shared block shows up in another slot.
    for (std::size_t i = 0; i < SLOTS; ++i) {
      CAPTURE(round);
      CAPTURE(i);
      REQUIRE(lists[i] == model[i]);
      REQUIRE(lists[i].size() == model[i].size());
      REQUIRE(lists[i].capacity() >= lists[i].size());
    }
  }
}

TEST_CASE("copies of arena texts and lists made and dropped on many threads keep the arena") {
  std::optional<TextArena> arena(std::in_place);
  const Text text = arena->text(LONG);
  ProfileMetadataList list;
  arena->reserve(list, 2);
  list.emplace_back(arena->text("send_0"), arena->text(LONG));
  arena.reset();
  constexpr int THREADS = 8;
  std::vector<std::thread> threads;
  std::vector<int> wrong(THREADS, 0);
  for (int t = 0; t < THREADS; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. Each thread adds
    // only to its own element of `wrong`, so no lock is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        const Text copy = text;
        ProfileMetadataList changed = list;
        // The block has room for a second entry, but `list` still holds it, so the copy has to
        // separate first; the size check on `list` would catch a push into the shared block.
        changed.push_back({"thread", std::to_string(t)});
        wrong[static_cast<std::size_t>(t)] += copy == LONG && changed[0].value == LONG &&
                                                      changed.size() == 2 && list.size() == 1
                                                  ? 0
                                                  : 1;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  CHECK(wrong == std::vector<int>(THREADS, 0));
  // The text, the list block and the list's long text count on the arena.
  CHECK(text.shared_count() == 3);
  CHECK(list.shared_count() == 1);
}
