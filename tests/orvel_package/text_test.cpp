/*
 * Checks a string type that keeps up to fifteen characters inline and longer ones in a counted
 * block shared by its copies. The tests run it beside std::string over sizes on both sides of that
 * limit, and expect the same characters, order and hash whichever storage is used. Sharing is
 * observed through data addresses and the block's count, which is zero for inline texts. Random
 * operations and many threads then check that copies, moves and drops leave both contents and
 * count right.
 */
#include "orvel_package/text.hpp"

#include <cstddef>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/printers.hpp"

namespace {

using orvel_package::Text;

/// `size` characters that differ from position to position, with a zero byte among them.
std::string pattern(std::size_t size, char first = 'a') {
  // Size 5 gives 'a', 'b', 'c', a zero byte and 'e'. From size 4 on, code that stops at a zero
  // byte would lose characters. The letters repeat only after 23 positions, so a shift by 8 or 16
  // bytes shows.
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(i == 3 ? '\0' : static_cast<char>(first + static_cast<char>(i % 23)));
  }
  return out;
}

/// Sizes on both sides of the switch from inline to shared storage, and well past it.
const std::vector<std::size_t> SIZES = {0,  1,  2,  3,  4,  5,  7,  8,   9,
                                        14, 15, 16, 17, 23, 24, 31, 32, 100, 4096};

}  // namespace

TEST_CASE("a text holds the characters of the string it was made from, at every size") {
  for (const std::size_t size : SIZES) {
    CAPTURE(size);
    const std::string expected = pattern(size);
    const Text from_view{std::string_view(expected)};
    // Made separately from the same characters as `from_view`, so a long text gets a second block;
    // that is why each count below is 1 and not 2.
    const Text from_string = expected;
    for (const Text* text : {&from_view, &from_string}) {
      CHECK(text->size() == expected.size());
      CHECK(text->length() == expected.size());
      CHECK(text->empty() == expected.empty());
      CHECK(std::string(text->view()) == expected);
      CHECK(text->str() == expected);
      CHECK(static_cast<std::string>(*text) == expected);
      CHECK(std::string(text->begin(), text->end()) == expected);
      CHECK(text->is_shared() == (size > Text::INLINE_CAPACITY));
      CHECK(text->shared_count() == (size > Text::INLINE_CAPACITY ? 1U : 0U));
      // An empty text has no last character to index.
      if (size > 0) {
        CHECK((*text)[size - 1] == expected[size - 1]);
      }
    }
  }
  const Text literal = "literal text";
  CHECK(literal.view() == "literal text");
  CHECK(Text().empty());
  CHECK(Text().view() == "");
}

TEST_CASE("copies of a long text share its block; short texts are copied inline") {
  for (const std::size_t size : SIZES) {
    CAPTURE(size);
    const std::string expected = pattern(size);
    const Text original = expected;
    const bool shared = size > Text::INLINE_CAPACITY;
    {
      const Text copy = original;
      CHECK(copy == original);
      CHECK(copy.view() == expected);
      // Equal addresses are expected exactly when the text is long: short copies hold their
      // characters in their own object.
      CHECK((copy.data() == original.data()) == shared);
      CHECK(original.shared_count() == (shared ? 2U : 0U));
      Text assigned;
      assigned = copy;
      // The three handles are `original`, `copy` and `assigned`.
      CHECK(original.shared_count() == (shared ? 3U : 0U));
      Text moved = std::move(assigned);
      CHECK(moved.view() == expected);
      CHECK(assigned.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
      // A move passes the handle on, so the count stays at three.
      CHECK(original.shared_count() == (shared ? 3U : 0U));
      // Overwriting `moved` must release its handle on the long block, which brings the count back
      // to two.
      moved = Text("other");
      CHECK(original.shared_count() == (shared ? 2U : 0U));
      Text self = original;
      const Text& alias = self;
      // Both sides are the same object here, so its characters must survive the release of its old
      // value.
      self = alias;
      CHECK(self == original);
    }
    // The copies made in the inner scope are gone, and each must have given back exactly one
    // handle.
    CHECK(original.shared_count() == (shared ? 1U : 0U));
    CHECK(original.view() == expected);
  }
}

TEST_CASE("texts compare, order and hash as std::string does") {
  std::mt19937_64 random(17);
  std::vector<std::string> strings;
  for (const std::size_t size : SIZES) {
    strings.push_back(pattern(size));
    strings.push_back(pattern(size, 'b'));
    if (size > 0) {
      std::string last_differs = pattern(size);
      // '~' sorts after all the letters used, and the strings differ only at the end, so a
      // comparison has to reach the last character.
      last_differs.back() = '~';
      strings.push_back(last_differs);
    }
  }
  for (const std::string& a : strings) {
    const Text ta = a;
    // Equal hashes let a string view find a text in a hash table without building a text first.
    CHECK(std::hash<Text>{}(ta) == std::hash<std::string_view>{}(a));
    for (const std::string& b : strings) {
      CAPTURE(a);
      CAPTURE(b);
      // Built anew even when `a` and `b` are equal, so equal long texts lie in different blocks
      // and must be compared by characters. Pairs such as sizes 15 and 16 also compare an inline
      // text with a shared one, where the shorter is a prefix and sorts first.
      const Text tb = b;
      CHECK((ta == tb) == (a == b));
      CHECK((ta != tb) == (a != b));
      CHECK((ta < tb) == (a < b));
      CHECK((ta <= tb) == (a <= b));
      CHECK((ta > tb) == (a > b));
      CHECK((ta == b) == (a == b));
      CHECK((b == ta) == (a == b));
      CHECK((ta == std::string_view(b)) == (a == b));
      CHECK((std::string_view(b) == ta) == (a == b));
      CHECK((ta < b) == (a < b));
      CHECK((b < ta) == (b < a));
    }
  }
  CHECK(Text("abc") == "abc");
  CHECK("abc" == Text("abc"));
  CHECK(Text("abc") != "abd");
  CHECK(Text("a long text of twenty") != "a long text of twentY");
}

TEST_CASE("texts follow strings through random copies, moves and assignments") {
  std::mt19937_64 random(5);
  constexpr std::size_t SLOTS = 8;
  std::vector<Text> texts(SLOTS);
  std::vector<std::string> model(SLOTS);
  for (int round = 0; round < 4000; ++round) {
    const std::size_t to = random() % SLOTS;
    const std::size_t from = random() % SLOTS;
    switch (random() % 4) {
      case 0: {
        const std::string made = pattern(SIZES[random() % SIZES.size()], 'c');
        texts[to] = made;
        model[to] = made;
        break;
      }
      case 1:
        texts[to] = texts[from];
        model[to] = model[from];
        break;
      case 2:
        // Moving a std::string onto itself leaves an unspecified value, so the model could not
        // serve as a reference.
        if (to != from) {
          texts[to] = std::move(texts[from]);
          model[to] = std::move(model[from]);
          // A moved-from std::string is only valid, not necessarily empty, whereas a moved-from
          // text is empty; clearing brings the model into line.
          model[from].clear();
        }
        break;
      default:
        // `to` and `from` may be equal, so swapping a text with itself is covered too.
        texts[to].swap(texts[from]);
        model[to].swap(model[from]);
    }
    for (std::size_t i = 0; i < SLOTS; ++i) {
      // Checks every slot, since a fault in sharing can change a text that the round did not
      // touch.
      REQUIRE(texts[i].view() == model[i]);
    }
  }
}

TEST_CASE("a text prints its characters and converts to the views that read it") {
  std::ostringstream out;
  out << Text("printed and long enough to share");
  CHECK(out.str() == "printed and long enough to share");
  const Text text = "a text longer than fifteen";
  const std::string_view view = text;
  // The view points at the text's own characters, so it is valid only while they live; the string
  // below is a copy.
  CHECK(view.data() == text.data());
  const std::string copy = text;
  CHECK(copy == "a text longer than fifteen");
  CHECK(text.starts_with("a text"));
  CHECK_FALSE(text.starts_with("text"));
}

TEST_CASE("copies of one text made and dropped on many threads leave its count exact") {
  const Text shared = pattern(64);
  constexpr int THREADS = 8;
  constexpr int COPIES = 20000;
  std::vector<std::thread> threads;
  std::vector<int> mismatches(THREADS, 0);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&shared, &mismatches, t] {
      std::vector<Text> copies;
      copies.reserve(COPIES);
      for (int i = 0; i < COPIES; ++i) {
        copies.push_back(shared);
        // Drops the copy just made, so counts go down while other threads raise them. With 20,000
        // rounds, 6,667 copies go at once and 13,333 stay until the thread ends.
        if (i % 3 == 0) {
          copies.pop_back();
        }
      }
      for (const Text& copy : copies) {
        mismatches[static_cast<std::size_t>(t)] += copy == shared ? 0 : 1;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const int mismatch : mismatches) {
    CHECK(mismatch == 0);
  }
  // All copies ended with their threads, so any lost or doubled update of the count would leave it
  // different from one.
  CHECK(shared.shared_count() == 1);
}
