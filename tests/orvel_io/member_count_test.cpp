#include "orvel_io/detail/member_count.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_compiler/lowered_program.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_support/range.hpp"
#include "tests/support/printers.hpp"

namespace {

using orvel_io::detail::member_count;

enum class Colour : std::uint8_t { Red, Green };

struct Empty {};
struct One {
  std::size_t index = 7;
};
/// Members of every shape that the records hold, several of which take a braced list or convert
/// from other types, and an aggregate member that brace elision could otherwise split.
struct Mixed {
  orvel_support::AddressRange range;
  std::optional<std::uint32_t> maybe;
  std::vector<orvel_support::IndexRange> list;
  std::variant<One, Empty> choice;
  std::map<std::string, std::string> names;
  std::map<std::uint32_t, std::uint64_t> counts;
  std::pair<std::uint16_t, std::int8_t> pair;
  std::array<orvel_support::AddressRange, 2> fixed;
  std::shared_ptr<const std::vector<std::uint32_t>> row;
  std::string text = "default";
  Colour colour = Colour::Green;
  bool flag = false;
};

static_assert(member_count<Empty>() == 0);
static_assert(member_count<One>() == 1);
static_assert(member_count<Mixed>() == 12);
static_assert(member_count<orvel_support::AddressRange>() == 2);
static_assert(member_count<orvel_compiler::Allocation>() == 7);
static_assert(member_count<orvel_compiler::Schedule>() == 5);
static_assert(member_count<orvel_compiler::LoweredTileStep>() == 1);

}  // namespace

TEST_CASE("the member count of an aggregate is the number of its members, of any type") {
  // The checks above run at compile time; a field description that leaves out a member of its
  // record fails to compile (fields.hpp).
  CHECK(member_count<Mixed>() == 12);
}
