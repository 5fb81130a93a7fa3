// Writes the sample pictures of the README from the default generated board: the board's memory
// picture and the memory timeline of one tile (the fullest unless TILE names a logical tile), as
// board-memory.svg and tile-memory.svg in DIR, and the board's report page, with its profile, as
// report.html (scripts/render-pictures opens its fullest tile).
//
//   orvel-sample-pictures DIR [TILE]

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "orvel_runtime/memory_profile.hpp"
#include "orvel_sample/board.hpp"
#include "orvel_runtime/memory_peak.hpp"
#include "orvel_views/memory_svg.hpp"
#include "orvel_views/report.hpp"

namespace {

// Writes under a temporary name first and then renames, so `path` does not hold a half-written
// picture. Returns false after printing the reason.
bool write_file(const std::filesystem::path& path, std::string_view text) {
  // The temporary file lies in the same folder as the target, because a rename cannot move a file
  // between file systems.
  const std::filesystem::path partial = path.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // The flush pushes buffered bytes out so that a full disk shows up here. It also catches a
    // failed open, since the stream stays in its failed state through the write. The block then
    // closes the file before the rename.
    if (!out.flush()) {
      std::fprintf(stderr, "orvel-sample-pictures: cannot write %s\n", partial.c_str());
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(partial, path, error);
  if (error) {
    std::fprintf(stderr, "orvel-sample-pictures: cannot write %s: %s\n", path.c_str(),
                 error.message().c_str());
    return false;
  }
  return true;
}

/// The report page of `board`, with its decoded profile and its phase regions.
bool write_report(const std::filesystem::path& folder, const orvel_sample::Board& board,
                  const orvel_package::memory_profile::MemoryProfile& profile) {
  orvel_views::ReportRun run;
  run.label = "sample board";
  run.memory = profile;
  // The raw host result holds readings that the board's layout knows how to find, and the clock
  // rate must be that of the same board.
  auto decoded = board.layout.decode(board.host_result, board.clock_hz);
  if (!decoded) {
    std::fprintf(stderr, "orvel-sample-pictures: %s\n", decoded.error().message().c_str());
    return false;
  }
  run.profile = std::move(*decoded);
  run.phase_regions = board.regions;
  std::ostringstream page;
  if (auto written = orvel_views::write_report(page, run); !written) {
    std::fprintf(stderr, "orvel-sample-pictures: %s\n", written.error().message().c_str());
    return false;
  }
  // The view points into the stream's own buffer, so `page` has to stay alive and unchanged until
  // the file is written.
  return write_file(folder / "report.html", page.view());
}

}  // namespace

// Returns 2 for wrong arguments, 1 when generating, drawing or writing fails, and 0 once all three
// files are in place.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: orvel-sample-pictures DIR [TILE]\n");
    return 2;
  }
  std::optional<std::uint16_t> chosen;
  if (argc == 3) {
    std::uint16_t tile = 0;
    const std::string_view text = argv[2];
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), tile);
    // The 16-bit target makes 70000 fail as out of range, and the pointer test rejects trailing
    // text as in 12x. This checks the form alone; the number is passed to `tile_memory_svg` below,
    // where an error ends the run with status 1.
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
      std::fprintf(stderr, "orvel-sample-pictures: TILE must be a logical tile number, got %s\n",
                   argv[2]);
      return 2;
    }
    chosen = tile;
  }
  const auto board = orvel_sample::generate_board({});
  if (!board) {
    std::fprintf(stderr, "orvel-sample-pictures: %s\n", board.error().message().c_str());
    return 1;
  }
  const auto profile = orvel_runtime::allocator_memory_profile(board->graph);
  if (!profile) {
    std::fprintf(stderr, "orvel-sample-pictures: %s\n", profile.error().message().c_str());
    return 1;
  }
  std::uint16_t tile = 0;
  if (chosen) {
    tile = *chosen;
  } else {
    std::uint64_t most = 0;
    for (const auto& memory : profile->tiles) {
      const auto peak = orvel_runtime::peak_use(memory);
      // The strict comparison keeps the first of equal peaks: 10, 30, 30 selects the second tile.
      // If no tile uses any bytes, the choice stays at logical tile 0.
      if (peak.bytes > most) {
        most = peak.bytes;
        tile = memory.logical_tile;
      }
    }
  }
  // Drawn before the folder is created, so a failure here leaves the disk untouched.
  const auto tile_svg = orvel_views::tile_memory_svg(*profile, tile);
  if (!tile_svg) {
    std::fprintf(stderr, "orvel-sample-pictures: %s\n", tile_svg.error().message().c_str());
    return 1;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code error;
  // The error is not examined here; if the folder cannot be used, the first `write_file` fails and
  // prints a message.
  std::filesystem::create_directories(folder, error);
  // The chain stops at the first failure, so later files are not attempted, though those already
  // written remain.
  const bool written =
      write_file(folder / "board-memory.svg", orvel_views::board_memory_svg(*profile)) &&
      write_file(folder / "tile-memory.svg", *tile_svg) && write_report(folder, *board, *profile);
  if (written) {
    std::printf("board-memory.svg: %zu tiles; tile-memory.svg: logical tile %u\n",
                profile->tiles.size(), static_cast<unsigned>(tile));
  }
  return written ? 0 : 1;
}
