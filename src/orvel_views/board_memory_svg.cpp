/*
 * Turns a memory profile into one SVG text. The writer takes each tile's peak from peak_use, then
 * ranks pointers to these results by bytes; the median in the subtitle, the outlined cells and the
 * list beside the grid all read this one ranking, so they agree. Markup gathers in a string that
 * goes to the stream in chunks while the cells are written, with the remainder at the end. SVG
 * paints in document order, so the background must come before the cells and the outlines after
 * them.
 */
#include "orvel_views/board_memory_svg.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>
#include <sstream>
#include <utility>
#include <vector>

#include "orvel_exchange/topology.hpp"
#include "orvel_runtime/memory_peak.hpp"
#include "orvel_support/str_cat.hpp"
#include "orvel_views/svg.hpp"
#include "orvel_views/text.hpp"

namespace orvel_views {

namespace {

using orvel_package::memory_profile::MemoryProfile;
using orvel_package::memory_profile::TileMemory;
using orvel_support::hex;
using orvel_support::str_cat;

constexpr std::uint32_t BOARD_COLUMNS = orvel_exchange::Topology::COLUMNS;
/// Rows of the kx4 board; a profile with a physical tile beyond them gets more.
constexpr std::uint32_t BOARD_ROWS =
    (orvel_exchange::KX4_TILE_COUNT + BOARD_COLUMNS - 1) / BOARD_COLUMNS;
/// Bytes gathered before they are handed to the stream.
constexpr std::size_t CHUNK = 1 << 16;

// Sizes are in SVG user units. A cell is 12 wide and the next starts 13 further on, so a line of 1
// stays open between them. The cell and outline markup below spells out 12 and 14 as text and has
// to change together with these constants.
constexpr double CELL = 12;
constexpr double PITCH = 13;
constexpr double GRID_X = 52;
constexpr double GRID_Y = 84;
constexpr std::size_t FULLEST = 10;

/// Colours of the scale from empty to full, evenly spaced.
constexpr std::array<std::array<int, 3>, 5> SCALE{{
    {0xff, 0xff, 0xcc},
    {0xfe, 0xd9, 0x76},
    {0xfd, 0x8d, 0x3c},
    {0xe3, 0x1a, 0x1c},
    {0x80, 0x00, 0x26},
}};

// Each channel must lie in 0 to 255, because quotient and remainder by 16 index the digits: 253
// gives 15 and 13, written "fd".
std::string colour_text(const std::array<int, 3>& rgb) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text = "#";
  for (const int channel : rgb) {
    text += DIGITS[channel / 16];
    text += DIGITS[channel % 16];
  }
  return text;
}

/// The scale's colour at `share` in [0, 1].
std::string scale_colour(double share) {
  const double position = std::clamp(share, 0.0, 1.0) * static_cast<double>(SCALE.size() - 1);
  // Capped at the last colour but one so that low + 1 exists. Share 1 gives position 4, low 3 and
  // t 1, which is exactly the last colour; share 0.3 gives position 1.2, low 1 and t 0.2, so green
  // is 217 - 0.2 * 76, rounded to 202.
  const auto low = std::min(static_cast<std::size_t>(position), SCALE.size() - 2);
  const double t = position - static_cast<double>(low);
  std::array<int, 3> rgb{};
  for (std::size_t c = 0; c < 3; ++c) {
    rgb[c] = static_cast<int>(std::lround(SCALE[low][c] + t * (SCALE[low + 1][c] - SCALE[low][c])));
  }
  return colour_text(rgb);
}

// Points into the profile being drawn, so it must not outlive it.
struct TilePeak {
  const TileMemory* tile = nullptr;
  orvel_runtime::PeakUse peak;
};

double share_of(std::uint64_t bytes, std::uint32_t memory_size) {
  // Without a memory size there is nothing to divide by. No bytes then count as empty and any
  // bytes as full, which keeps 0 / 0 out of the colour calculation.
  if (memory_size == 0) {
    return bytes == 0 ? 0 : 1;
  }
  return static_cast<double>(bytes) / static_cast<double>(memory_size);
}

}  // namespace

void write_board_memory_svg(std::ostream& stream, const MemoryProfile& profile) {
  std::vector<TilePeak> peaks;
  peaks.reserve(profile.tiles.size());
  std::uint32_t rows = BOARD_ROWS;
  for (const TileMemory& tile : profile.tiles) {
    peaks.push_back({&tile, orvel_runtime::peak_use(tile)});
    rows = std::max<std::uint32_t>(rows, tile.physical_tile / BOARD_COLUMNS + 1U);
  }
  // Holds pointers into `peaks`, taken only once that vector is complete, since growing it could
  // move the elements. `peaks` itself keeps the profile's order.
  std::vector<const TilePeak*> order;
  order.reserve(peaks.size());
  for (const TilePeak& peak : peaks) {
    order.push_back(&peak);
  }
  // Equal peaks are ranked by the lower physical tile, so the ranking does not depend on the order
  // of tiles in the profile.
  std::stable_sort(order.begin(), order.end(), [](const TilePeak* a, const TilePeak* b) {
    if (a->peak.bytes != b->peak.bytes) {
      return a->peak.bytes > b->peak.bytes;
    }
    return a->tile->physical_tile < b->tile->physical_tile;
  });
  const std::size_t fullest = std::min(FULLEST, order.size());

  // No gap follows the last cell, so one gap comes off: 23 rows take 23 * 13 - 1 = 298.
  const double grid_width = BOARD_COLUMNS * PITCH - (PITCH - CELL);
  const double grid_height = rows * PITCH - (PITCH - CELL);
  const double scale_x = GRID_X + grid_width + 24;
  const double list_x = scale_x + 96;
  const double width = list_x + 270;
  // The tenth list line has its baseline at GRID_Y + 250, which the least height of GRID_Y + 288
  // still holds.
  const double height = GRID_Y + std::max(grid_height, 240.0) + 48;

  std::string out;
  // Writes only when at least `at_least` bytes have gathered, so 0 hands over whatever is left.
  const auto flush = [&](std::size_t at_least) {
    if (out.size() >= at_least) {
      stream.write(out.data(), static_cast<std::streamsize>(out.size()));
      out.clear();
    }
  };
  svg::begin(out, width, height);
  svg::text(out, GRID_X, 30,
            str_cat("Peak live memory of ", grouped(profile.tiles.size()),
                    " tiles on the board of ", rows, " × ", BOARD_COLUMNS, " physical tiles"),
            "font-size=\"20\" font-weight=\"bold\"");
  // The ranking is descending, so an even count takes the lower of the two middle tiles: of 4
  // tiles, index 2 is the third fullest.
  const std::string median =
      order.empty() ? std::string("0.0%")
                    : percent(order[order.size() / 2]->peak.bytes, profile.memory_size);
  // The end address is summed in 64 bits, so a range reaching the 32-bit limit prints without
  // wrapping to 0.
  svg::text(out, GRID_X, 52,
            str_cat("The most bytes live at once (aliases counted once), as a share of the ",
                    grouped(profile.memory_size), " bytes from 0x", hex(profile.memory_base),
                    " to 0x", hex(std::uint64_t{profile.memory_base} + profile.memory_size),
                    ". Median tile ", median, "."),
            "fill=\"#444444\" font-size=\"13\"");

  // Grid background, column and row labels.
  out += "<rect class=\"grid\"";
  // One unit larger than the cells on each side, which frames them; the same rectangle shows
  // through the gaps as grid lines.
  svg::box(out, GRID_X - 1, GRID_Y - 1, grid_width + 2, grid_height + 2);
  out += " fill=\"#d9d9d9\"/>\n<g fill=\"#555555\" font-size=\"10\">\n";
  for (std::uint32_t column = 0; column < BOARD_COLUMNS; column += 8) {
    svg::text(out, GRID_X + column * PITCH + CELL / 2, GRID_Y - 6, str_cat(column),
              "text-anchor=\"middle\"");
  }
  svg::text(out, GRID_X + grid_width, GRID_Y - 6, "column", "text-anchor=\"end\"");
  for (std::uint32_t row = 0; row < rows; ++row) {
    svg::text(out, GRID_X - 5, GRID_Y + row * PITCH + CELL - 3, str_cat(row),
              "text-anchor=\"end\"");
  }
  svg::text(out, GRID_X - 5, GRID_Y - 6, "row", "text-anchor=\"end\"");
  out += "</g>\n";

  const auto cell_x = [](const TileMemory& tile) {
    return GRID_X + static_cast<double>(tile.physical_tile % BOARD_COLUMNS) * PITCH;
  };
  const auto cell_y = [](const TileMemory& tile) {
    const std::uint32_t row = tile.physical_tile / BOARD_COLUMNS;
    return GRID_Y + static_cast<double>(row) * PITCH;
  };
  const auto tooltip = [&](const TilePeak& peak) {
    const TileMemory& tile = *peak.tile;
    return str_cat("tile ", tile.logical_tile, " (physical ", tile.physical_tile, ", row ",
                   tile.physical_tile / BOARD_COLUMNS, ", column ",
                   tile.physical_tile % BOARD_COLUMNS, ")\npeak ", grouped(peak.peak.bytes),
                   " bytes live at phase ", peak.peak.phase, "\n",
                   percent(peak.peak.bytes, profile.memory_size), " of tile memory, ",
                   grouped(tile.regions.size()), " regions");
  };
  // Goes through the tiles in profile order; the position comes from the physical number alone, so
  // the order does not matter to the picture.
  for (const TilePeak& peak : peaks) {
    out += "<rect class=\"tile\"";
    svg::attribute(out, "x", cell_x(*peak.tile));
    svg::attribute(out, "y", cell_y(*peak.tile));
    out += " width=\"12\" height=\"12\" fill=\"";
    out += scale_colour(share_of(peak.peak.bytes, profile.memory_size));
    out += "\">";
    svg::title(out, tooltip(peak));
    out += "</rect>\n";
    flush(CHUNK);
  }
  for (std::size_t rank = 0; rank < fullest; ++rank) {
    const TilePeak& peak = *order[rank];
    out += "<rect class=\"fullest\"";
    // The stroke of 2 is centred on a square of 14, so it covers the ring from the cell's edge to
    // 2 outside it. That reaches 1 into the neighbouring cells, which is why outlines wait until
    // all cells are drawn.
    svg::attribute(out, "x", cell_x(*peak.tile) - 1);
    svg::attribute(out, "y", cell_y(*peak.tile) - 1);
    // With no fill, only the stroke reacts to the pointer, so the cell inside keeps its own
    // tooltip.
    out += " width=\"14\" height=\"14\" fill=\"none\" stroke=\"#000000\" stroke-width=\"2\">";
    svg::title(out, str_cat("fullest tile ", rank + 1, ": ", tooltip(peak)));
    out += "</rect>\n";
  }

  // The colour scale, full at the top.
  out += "<defs><linearGradient id=\"fill-scale\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">";
  for (std::size_t i = 0; i < SCALE.size(); ++i) {
    out += "<stop";
    // Offsets run 0, 0.25, 0.5, 0.75, 1. The gradient vector points from y 1 up to y 0, which puts
    // offset 0 at the bottom.
    svg::attribute(out, "offset", static_cast<double>(i) / static_cast<double>(SCALE.size() - 1));
    svg::attribute(out, "stop-color", colour_text(SCALE[i]));
    out += "/>";
  }
  out += "</linearGradient></defs>\n<rect class=\"scale\"";
  const double scale_height = std::max(grid_height, 240.0);
  svg::box(out, scale_x, GRID_Y, 16, scale_height);
  out += " fill=\"url(#fill-scale)\" stroke=\"#777777\">";
  svg::title(out, "peak live bytes as a share of tile memory, from empty (bottom) to full (top)");
  out += "</rect>\n<g fill=\"#444444\" font-size=\"11\">\n";
  for (int quarter = 0; quarter <= 4; ++quarter) {
    // SVG's y grows downwards, so the share is subtracted from 1: at a height of 298, 25% stands
    // at 84 + 223.5 = 307.5.
    const double y = GRID_Y + scale_height * (1 - quarter / 4.0);
    std::string label = str_cat(quarter * 25, "%");
    if (quarter == 0) {
      label += " empty";
    } else if (quarter == 4) {
      label += " full";
    }
    svg::text(out, scale_x + 22, y + 4, label);
  }
  out += "</g>\n";

  // The fullest tiles, beside the grid.
  svg::text(out, list_x, GRID_Y + 9, str_cat("The ", fullest, " fullest tiles"),
            "font-size=\"14\" font-weight=\"bold\"");
  for (std::size_t rank = 0; rank < fullest; ++rank) {
    const TilePeak& peak = *order[rank];
    const TileMemory& tile = *peak.tile;
    const double y = GRID_Y + 34 + static_cast<double>(rank) * 24;
    svg::text(out, list_x, y,
              str_cat(rank + 1, ". ", percent(peak.peak.bytes, profile.memory_size), "  tile ",
                      tile.logical_tile, " (physical ", tile.physical_tile, ")"),
              "font-size=\"13\"");
  }
  svg::end(out);
  flush(0);
}

std::string board_memory_svg(const MemoryProfile& profile) {
  std::ostringstream out;
  write_board_memory_svg(out, profile);
  // str() on an rvalue stream can hand over the buffer instead of copying the whole picture.
  return std::move(out).str();
}

}  // namespace orvel_views
