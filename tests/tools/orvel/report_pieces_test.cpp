// `orvel report` on a run large enough to be written in several pieces: names and categories are
// numbered in order of appearance across the whole run, as if written in one pass.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "orvel_io/json.hpp"
#include "tests/support/printers.hpp"
#include "tests/tools/orvel/command_runner.hpp"

using namespace orvel_test;

namespace {

using orvel_package::memory_profile::MemoryProfile;
using orvel_package::memory_profile::MemoryRegion;
using orvel_package::memory_profile::TileMemory;

/// The bytes of the page's base64 blob `id`, decoded here.
std::vector<std::uint8_t> blob_bytes(const std::string& page, const std::string& id) {
  const std::string open = "<script type=\"application/octet-stream\" id=\"" + id + "\">";
  const std::size_t start = page.find(open);
  REQUIRE(start != std::string::npos);
  const std::size_t end = page.find("</script>", start);
  std::vector<std::uint8_t> bytes;
  std::uint32_t word = 0;
  int bits = 0;
  for (std::size_t at = start + open.size(); at < end; ++at) {
    const std::string_view digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t value = digits.find(page[at]);
    if (value == std::string_view::npos) {
      continue;
    }
    word = word << 6 | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(word >> bits));
    }
  }
  return bytes;
}

}  // namespace

TEST_CASE("orvel report: a run of many regions numbers its names and categories as one pass") {
  const fs::path folder = scratch_folder("report-pieces");
  // Three tiles of 100,000 regions each: more regions than one piece holds on any machine with
  // more than one thread. The last tile brings a name of its own and names again what the first
  // tile named; it meets "scratch" before "spill", which the middle tile brought first.
  constexpr std::size_t PER_TILE = 100'000;
  MemoryProfile profile;
  profile.memory_base = 0x4C000;
  profile.memory_size = 624 * 1024;
  std::vector<std::string> names;
  std::vector<std::string> categories;
  for (std::uint16_t t = 0; t < 3; ++t) {
    TileMemory& tile = profile.tiles.emplace_back();
    tile.logical_tile = t;
    tile.physical_tile = static_cast<std::uint16_t>(10 + t);
    for (std::size_t i = 0; i < PER_TILE; ++i) {
      MemoryRegion region;
      region.address = static_cast<std::uint32_t>(0x4C000 + 4 * i);
      region.size = 4;
      region.category = i % 2 == 0 ? "exchange_staging" : "home";
      if (t > 0 && i == PER_TILE - 1) {
        region.category = "spill";
      }
      if (t == 2 && i == PER_TILE - 2) {
        region.category = "scratch";
      }
      region.name = t == 2 && i == 7 ? "late" : "n" + std::to_string((i + t) % 5);
      region.live_from = 0;
      region.live_until = 1;
      names.push_back(region.name);
      categories.push_back(region.category);
      tile.regions.push_back(std::move(region));
    }
  }
  {
    std::ofstream out(folder / "profile.json", std::ios::binary);
    orvel_io::write_json(out, profile);
  }
  const Run run = orvel(folder, {"report", "profile.json", "-o", "page.html"});
  CHECK(run == Run{0, "report of 3 tiles and 300,000 regions written to page.html\n", ""});
  const std::string page = read_file(folder / "page.html");
  // By hand: the first tile names n0 to n4 in this order; "late" first comes in the last tile.
  const std::vector<std::string> name_order{"n0", "n1", "n2", "n3", "n4", "late"};
  CHECK(page.find("\"names\":[\"n0\",\"n1\",\"n2\",\"n3\",\"n4\",\"late\"]") != std::string::npos);
  const std::vector<std::string> category_order{"home", "exchange_staging", "home_alias",
                                                "spill", "scratch"};
  CHECK(page.find("\"categories\":[\"home\",\"exchange_staging\",\"home_alias\",\"spill\","
                  "\"scratch\"]") != std::string::npos);
  const auto name_bytes = blob_bytes(page, "r0-name");
  const auto category_bytes = blob_bytes(page, "r0-category");
  REQUIRE(name_bytes.size() == 4 * names.size());
  REQUIRE(category_bytes.size() == categories.size());
  std::size_t wrong_names = 0;
  std::size_t wrong_categories = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::size_t number = std::size_t{name_bytes[4 * i]} | std::size_t{name_bytes[4 * i + 1]} << 8 |
                               std::size_t{name_bytes[4 * i + 2]} << 16 |
                               std::size_t{name_bytes[4 * i + 3]} << 24;
    wrong_names += number < name_order.size() && name_order[number] == names[i] ? 0U : 1U;
    const std::size_t category = category_bytes[i];
    wrong_categories +=
        category < category_order.size() && category_order[category] == categories[i] ? 0U : 1U;
  }
  CHECK(wrong_names == 0);
  CHECK(wrong_categories == 0);
  // Every region is live at each tile's peak, numbered across the tiles.
  const auto live = blob_bytes(page, "r0-live");
  REQUIRE(live.size() == 4 * names.size());
  const std::size_t last = std::size_t{live[live.size() - 4]} |
                           std::size_t{live[live.size() - 3]} << 8 |
                           std::size_t{live[live.size() - 2]} << 16 |
                           std::size_t{live[live.size() - 1]} << 24;
  CHECK(last == 3 * PER_TILE - 1);
  CHECK(page.find("\"live_first\":[0,100000,200000,300000]") != std::string::npos);
}
