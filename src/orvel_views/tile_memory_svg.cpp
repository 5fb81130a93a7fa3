/*
 * Draws one tile's memory regions as an SVG picture of phase against address.
 * write_tile_memory_svg finds the tile and hands it to a TilePicture, which appends markup to a
 * string and passes it to the stream in chunks, so a tile with many regions need not be held as
 * one text. Drawing order matters twice: later shapes cover earlier ones, and the legend prints
 * counts that are gathered while the regions are drawn. tile_memory_svg runs the same path into a
 * string stream.
 */
#include "orvel_views/tile_memory_svg.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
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
using orvel_package::memory_profile::MemoryRegion;
using orvel_package::memory_profile::TileMemory;
using orvel_runtime::PeakUse;
using orvel_support::hex;
using orvel_support::str_cat;

// The value of live_until that means "no end". It is tested for by equality and is not a phase
// number, so it must not be printed or counted as one.
constexpr std::size_t FOREVER = std::numeric_limits<std::size_t>::max();
constexpr std::uint32_t BOARD_COLUMNS = orvel_exchange::Topology::COLUMNS;

using orvel_runtime::is_alias;

/// Colour and legend text of each category; anything else is drawn grey as "other".
struct Category {
  // Compared with the region's category text; the empty name of the last entry is not compared at
  // all.
  std::string_view name;
  std::string_view colour;
  std::string_view legend;
};
// The order here is the order of the legend rows, and an entry's index is also its slot in
// counts_. The fallback must stay last, since category_of and draw_legend find it by position.
constexpr std::array<Category, 4> CATEGORIES{{
    {"home", "#4e79a7", "home"},
    {"exchange_staging", "#59a14f", "exchange staging"},
    {"home_alias", "#f28e2b", "alias, outlined over its home"},
    {"", "#9c9c9c", "other"},
}};

// Gives an index into CATEGORIES. The loop stops one short of the end, so a category without an
// entry of its own falls through to the last one.
std::size_t category_of(const MemoryRegion& region) {
  for (std::size_t i = 0; i + 1 < CATEGORIES.size(); ++i) {
    if (region.category == CATEGORIES[i].name) {
      return i;
    }
  }
  return CATEGORIES.size() - 1;
}

/// A step of 1, 2 or 5 times a power of ten giving at most `most` ticks over [0, extent).
std::uint64_t tick_step(std::uint64_t extent, std::uint64_t most) {
  // With extent 100 and most 12, the steps 1, 2 and 5 give 100, 50 and 20, all too many; step 10
  // gives 10, which is below 12. The strict comparison leaves room for the tick at 0, so 0 to 100
  // takes 11 ticks.
  std::uint64_t step = 1;
  while (true) {
    for (const std::uint64_t factor : {1U, 2U, 5U}) {
      if (extent / (step * factor) < most) {
        return step * factor;
      }
    }
    // Stops before the multiplication could overflow: a step that passes this test can grow
    // tenfold and still be multiplied by 5 within 64 bits.
    if (step > std::numeric_limits<std::uint64_t>::max() / 100) {
      return step;
    }
    step *= 10;
  }
}

// The range is half-open, as in the picture: "3..5" means live in phases 3 and 4.
std::string live_text(const MemoryRegion& region) {
  if (region.live_until == FOREVER) {
    return str_cat("live from phase ", region.live_from, " to the end");
  }
  return str_cat("live in phases ", region.live_from, "..", region.live_until);
}

/// Tooltip of a region: what it is, where and when.
std::string region_tooltip(const MemoryRegion& region) {
  // Widened before the addition, so that the end of a region at the top of the address range does
  // not wrap. The end printed is the first address after the region.
  const std::uint64_t end = std::uint64_t{region.address} + region.size;
  std::string text = str_cat(region.name, "\n", region.category);
  if (region.tensor) {
    text += str_cat(", tensor ", *region.tensor);
  }
  text += str_cat("\n0x", hex(region.address), "..0x", hex(end), " (", grouped(region.size),
                  " bytes)\n", live_text(region));
  return text;
}

// Layout in SVG units: the plot covers x 90 to 950 and y 70 to 690. The left margin holds the
// address labels, the strip below the phase labels, and the space right of 950 the legend.
constexpr double TILE_WIDTH = 1250;
constexpr double TILE_HEIGHT = 760;
constexpr double PLOT_X = 90;
constexpr double PLOT_Y = 70;
constexpr double PLOT_WIDTH = 860;
constexpr double PLOT_HEIGHT = 620;
constexpr double PLOT_RIGHT = PLOT_X + PLOT_WIDTH;
constexpr double PLOT_BOTTOM = PLOT_Y + PLOT_HEIGHT;
/// Marks are never thinner than this, so that every region can be seen and pointed at.
constexpr double MIN_MARK = 1;
/// Bytes gathered before they are handed to the stream.
constexpr std::size_t CHUNK = 1 << 16;

// Draws one tile, once: the counts are not reset between calls of draw. It keeps references to the
// profile, the tile and the stream, which must all outlive it.
class TilePicture {
 public:
  TilePicture(const MemoryProfile& profile, const TileMemory& tile, std::ostream& stream)
      : profile_(profile), tile_(tile), phases_(orvel_runtime::phase_count(tile)), stream_(stream) {}

  void draw() {
    svg::begin(out_, TILE_WIDTH, TILE_HEIGHT);
    draw_heading();
    draw_axes();
    // Homes and staging first, then the aliases over them.
    for (const bool aliases : {false, true}) {
      // Two passes over the same list, because SVG paints in document order: an alias that came
      // before its home in the list would otherwise be covered by it.
      for (const MemoryRegion& region : tile_.regions) {
        if (is_alias(region) == aliases) {
          draw_region(region);
          flush(CHUNK);
        }
      }
    }
    // The frame comes after the regions so that marks touching the border do not hide it.
    out_ += "<rect class=\"plot\"";
    svg::box(out_, PLOT_X, PLOT_Y, PLOT_WIDTH, PLOT_HEIGHT);
    out_ += " fill=\"none\" stroke=\"#555555\"/>\n";
    // Must follow the regions, whose drawing fills counts_ and forever_.
    draw_legend();
    svg::end(out_);
    // A threshold of 0 is met by any size, so this hands over whatever is left.
    flush(0);
  }

 private:
  /// Hands what is drawn so far to the stream once it holds at least `at_least` bytes.
  void flush(std::size_t at_least) {
    if (out_.size() >= at_least) {
      stream_.write(out_.data(), static_cast<std::streamsize>(out_.size()));
      out_.clear();
    }
  }

  // Left edge of a phase, clamped to the plot's right edge for phases past the last. With 10
  // phases, phase 5 lies at 90 + 860 * 0.5 = 520. phases_ must not be 0 here.
  double x_of(std::size_t phase) const {
    const double share =
        static_cast<double>(std::min(phase, phases_)) / static_cast<double>(phases_);
    return PLOT_X + PLOT_WIDTH * share;
  }

  // SVG's y grows downwards, so the share of the memory is subtracted from the bottom: the middle
  // address lies at 690 - 620 * 0.5 = 380. Addresses outside the memory are clamped to its edges,
  // and a memory of size 0 puts everything at the bottom instead of dividing by zero.
  double y_of(std::uint64_t address) const {
    const std::uint64_t base = profile_.memory_base;
    const std::uint64_t top = base + profile_.memory_size;
    const std::uint64_t clamped = std::clamp(address, base, top);
    const double share = profile_.memory_size == 0 ? 0
                                                   : static_cast<double>(clamped - base) /
                                                         static_cast<double>(profile_.memory_size);
    return PLOT_BOTTOM - PLOT_HEIGHT * share;
  }

  void draw_heading() {
    const PeakUse peak = orvel_runtime::peak_use(tile_);
    svg::text(out_, PLOT_X, 28,
              str_cat("Tile ", tile_.logical_tile, " (physical ", tile_.physical_tile, ", row ",
                      tile_.physical_tile / BOARD_COLUMNS, ", column ",
                      tile_.physical_tile % BOARD_COLUMNS, "): ", grouped(tile_.regions.size()),
                      " regions"),
              "font-size=\"18\" font-weight=\"bold\"");
    svg::text(
        out_, PLOT_X, 50,
        str_cat("peak ", grouped(peak.bytes), " bytes live at phase ", peak.phase, " (",
                percent(peak.bytes, profile_.memory_size), " of the ",
                grouped(profile_.memory_size), " bytes from 0x", hex(profile_.memory_base),
                " to 0x", hex(std::uint64_t{profile_.memory_base} + profile_.memory_size), ")"),
        "fill=\"#444444\"");
  }

  void draw_axes() {
    out_ += "<g class=\"axes\" fill=\"#444444\" font-size=\"11\">\n";
    // Addresses: hexadecimal ticks every power-of-two step, at most about twelve.
    std::uint64_t step = 1;
    // Doubles until the step reaches a tenth of the memory: for 1,048,576 bytes the tenth is
    // 104,857 and the step 131,072, which gives 9 ticks from base 0, both ends included.
    while (step < std::uint64_t{profile_.memory_size} / 10) {
      step *= 2;
    }
    const std::uint64_t base = profile_.memory_base;
    const std::uint64_t top = base + profile_.memory_size;
    // Starts at the base rounded up to a multiple of the step, so that the labels are round in
    // hexadecimal: base 0x4c000 with step 0x10000 starts at 0x50000.
    for (std::uint64_t address = (base + step - 1) / step * step; address <= top; address += step) {
      const double y = y_of(address);
      grid_line(PLOT_X, y, PLOT_RIGHT, y);
      svg::text(out_, PLOT_X - 6, y + 4, str_cat("0x", hex(address)), "text-anchor=\"end\"");
    }
    // Phases.
    const std::uint64_t phase_step = tick_step(phases_, 12);
    // The end is included, so the right edge gets a label too when the step divides the number of
    // phases.
    for (std::uint64_t phase = 0; phase <= phases_; phase += phase_step) {
      const double x = x_of(phase);
      grid_line(x, PLOT_Y, x, PLOT_BOTTOM);
      svg::text(out_, x, PLOT_BOTTOM + 16, str_cat(phase), "text-anchor=\"middle\"");
      // The next addition would wrap around to a small phase and the loop would not end.
      if (phase > std::numeric_limits<std::uint64_t>::max() - phase_step) {
        break;
      }
    }
    svg::text(out_, PLOT_X + PLOT_WIDTH / 2, PLOT_BOTTOM + 40, "phase",
              "text-anchor=\"middle\" font-size=\"13\"");
    // Rotated about its own anchor point, (18, 380), so the text turns in place; the centre in the
    // rotation must match the position given to svg::text.
    svg::text(out_, 18, PLOT_Y + PLOT_HEIGHT / 2, "address",
              "text-anchor=\"middle\" font-size=\"13\" transform=\"rotate(-90 18 " +
                  str_cat(static_cast<std::int64_t>(PLOT_Y + PLOT_HEIGHT / 2)) + ")\"");
    out_ += "</g>\n";
  }

  void grid_line(double x1, double y1, double x2, double y2) {
    out_ += "<line";
    svg::attribute(out_, "x1", x1);
    svg::attribute(out_, "y1", y1);
    svg::attribute(out_, "x2", x2);
    svg::attribute(out_, "y2", y2);
    out_ += " stroke=\"#e4e4e4\"/>\n";
  }

  // Turns the live range and the address range into a rectangle, widens it where it is too thin,
  // and counts it for the legend. The group around the shapes lets one tooltip serve both the
  // rectangle and the end mark.
  void draw_region(const MemoryRegion& region) {
    const bool forever = region.live_until == FOREVER;
    double left = x_of(region.live_from);
    double right = forever ? PLOT_RIGHT : x_of(region.live_until);
    // Grows to the right, and to the left only where the plot ends: a mark starting at 950 becomes
    // 949 to 950. Recomputing left from right is what keeps the full width there.
    if (right - left < MIN_MARK) {
      right = std::min(left + MIN_MARK, PLOT_RIGHT);
      left = right - MIN_MARK;
    }
    double top = y_of(std::uint64_t{region.address} + region.size);
    double bottom = y_of(region.address);
    // Grows evenly about its middle, which is first moved half a mark inside the plot, so a tiny
    // region at the lowest or highest address stays within the frame.
    if (bottom - top < MIN_MARK) {
      const double middle =
          std::clamp((top + bottom) / 2, PLOT_Y + MIN_MARK / 2, PLOT_BOTTOM - MIN_MARK / 2);
      top = middle - MIN_MARK / 2;
      bottom = middle + MIN_MARK / 2;
    }
    const std::size_t category = category_of(region);
    ++counts_[category];
    const bool alias = is_alias(region);
    out_ += "<g class=\"region\">";
    svg::title(out_, region_tooltip(region));
    out_ += "<rect";
    // An outline is drawn on the rectangle's edge: inset it by half its width to stay inside.
    const double inset = alias ? std::min({0.5, (right - left) / 4, (bottom - top) / 4}) : 0;
    // The limit of a quarter of each side keeps the box from vanishing: a 1 by 1 mark is inset by
    // 0.25 and keeps a box of 0.5 by 0.5.
    svg::box(out_, left + inset, top + inset, right - left - 2 * inset, bottom - top - 2 * inset);
    if (alias) {
      out_ += " fill=\"none\" stroke=\"";
      out_ += CATEGORIES[category].colour;
      out_ += "\" stroke-width=\"1\"";
    } else {
      out_ += " fill=\"";
      out_ += CATEGORIES[category].colour;
      out_ += "\"";
      // A hairline between neighbours, where the mark is large enough to keep its colour.
      if (right - left >= 3 && bottom - top >= 3) {
        out_ += " stroke=\"#ffffff\" stroke-width=\"0.5\"";
      }
    }
    out_ += "/>";
    // The mark is a triangle 7 wide and 8 high with its tip on the right edge. Its middle is kept
    // 4 away from the top and bottom of the plot, half its height, so it does not stick out.
    if (forever) {
      ++forever_;
      const double middle = std::clamp((top + bottom) / 2, PLOT_Y + 4, PLOT_BOTTOM - 4);
      out_ += "<path class=\"forever\" d=\"M";
      svg::append_number(out_, PLOT_RIGHT - 7);
      out_ += ' ';
      svg::append_number(out_, middle - 4);
      out_ += " L";
      svg::append_number(out_, PLOT_RIGHT);
      out_ += ' ';
      svg::append_number(out_, middle);
      out_ += " L";
      svg::append_number(out_, PLOT_RIGHT - 7);
      out_ += ' ';
      svg::append_number(out_, middle + 4);
      out_ += " Z\" fill=\"#222222\"/>";
    }
    out_ += "</g>\n";
  }

  void draw_legend() {
    const double x = PLOT_RIGHT + 24;
    double y = PLOT_Y + 4;
    out_ += "<g class=\"legend\">\n";
    svg::text(out_, x, y + 8, "Regions", "font-weight=\"bold\"");
    y += 24;
    for (std::size_t i = 0; i < CATEGORIES.size(); ++i) {
      // The fallback row appears only when something was drawn in that colour; the named
      // categories keep their rows even at a count of 0.
      if (counts_[i] == 0 && i + 1 == CATEGORIES.size()) {
        continue;
      }
      const bool alias = CATEGORIES[i].name == "home_alias";
      out_ += "<rect";
      svg::box(out_, x, y - 10, 14, 12);
      out_ += alias ? " fill=\"none\" stroke=\"" : " fill=\"";
      out_ += CATEGORIES[i].colour;
      out_ += alias ? "\" stroke-width=\"2\"/>\n" : "\"/>\n";
      svg::text(out_, x + 22, y, str_cat(CATEGORIES[i].legend, " (", grouped(counts_[i]), ")"));
      y += 22;
    }
    // The same triangle shape as in the plot, moved into the column of colour samples.
    out_ += "<path d=\"M";
    svg::append_number(out_, x + 3);
    out_ += ' ';
    svg::append_number(out_, y - 9);
    out_ += " L";
    svg::append_number(out_, x + 12);
    out_ += ' ';
    svg::append_number(out_, y - 4);
    out_ += " L";
    svg::append_number(out_, x + 3);
    out_ += ' ';
    svg::append_number(out_, y + 1);
    out_ += " Z\" fill=\"#222222\"/>\n";
    svg::text(out_, x + 22, y, str_cat("lives to the end (", grouped(forever_), ")"));
    y += 34;
    for (const std::string_view line :
         {"Each rectangle spans the phases", "in which its bytes are live", "(half-open ranges).",
          "Hover over a region for its", "name, tensor, addresses, size", "and live range."}) {
      svg::text(out_, x, y, line, "fill=\"#666666\" font-size=\"11\"");
      y += 15;
    }
    out_ += "</g>\n";
  }

  const MemoryProfile& profile_;
  const TileMemory& tile_;
  std::size_t phases_;
  // Regions drawn so far, by index into CATEGORIES.
  std::array<std::size_t, CATEGORIES.size()> counts_{};
  std::size_t forever_ = 0;
  std::ostream& stream_;
  // Markup not yet handed to the stream; flush empties it.
  std::string out_;
};

}  // namespace

orvel_runtime::Result<void> write_tile_memory_svg(std::ostream& out, const MemoryProfile& profile,
                                                  std::uint16_t logical_tile) {
  const TileMemory* tile = nullptr;
  // Tries the tile at the index equal to its number first, which avoids a search when the tiles
  // are stored in that order; the number is still compared, since the list may have gaps or
  // another order.
  if (logical_tile < profile.tiles.size() &&
      profile.tiles[logical_tile].logical_tile == logical_tile) {
    tile = &profile.tiles[logical_tile];
  } else {
    const auto found = std::find_if(profile.tiles.begin(), profile.tiles.end(),
                                    [&](const auto& t) { return t.logical_tile == logical_tile; });
    if (found == profile.tiles.end()) {
      return orvel_runtime::fail(str_cat("logical tile ", logical_tile,
                                         " is not in the memory profile (", profile.tiles.size(),
                                         " tiles)"));
    }
    tile = &*found;
  }
  // Drawing starts only once the tile is found, which is how a failure leaves the stream
  // untouched.
  TilePicture(profile, *tile, out).draw();
  return {};
}

orvel_runtime::Result<std::string> tile_memory_svg(const MemoryProfile& profile,
                                                   std::uint16_t logical_tile) {
  std::ostringstream out;
  if (auto written = write_tile_memory_svg(out, profile, logical_tile); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Calling str() on an rvalue stream lets the text be moved out instead of copied.
  return std::move(out).str();
}

}  // namespace orvel_views
