/*
 * Builds one HTML page from a run and, if given, its baseline. Small values go as JSON into a
 * string stream and large arrays as little-endian blobs into a shared deque, under ids that start
 * with a prefix per run. Only when all of this is complete does fill_page copy the template to the
 * output and put title, style, script and data at its markers, so a failed comparison leaves the
 * output untouched. Regions are handled in pieces on several threads: a first pass numbers names
 * within each piece, a serial step joins the numbers, and a second pass rewrites them.
 */
#include "orvel_views/report.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <span>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "orvel_io/json_writer.hpp"
#include "orvel_runtime/memory_peak.hpp"
#include "orvel_runtime/run_diff.hpp"
#include "orvel_support/str_cat.hpp"
#include "orvel_views/report/assets.hpp"
#include "orvel_views/text.hpp"

namespace orvel_views {

namespace {

using orvel_io::JsonWriter;
using orvel_package::ProfileReport;
using orvel_package::ProfileStepKind;
using orvel_package::memory_profile::MemoryProfile;
using orvel_package::memory_profile::MemoryRegion;
using orvel_package::memory_profile::TileMemory;
using orvel_support::str_cat;

/// In the page's u32 arrays: no tensor, or a region that lives to the end.
constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t FOREVER = std::numeric_limits<std::size_t>::max();

/// `value` as a u32 of the page, NONE standing for FOREVER; a finite value too large for u32
/// (no real profile has one) is shown as the largest finite one.
std::uint32_t page_u32(std::size_t value) {
  // Tested first, because the cap below would turn FOREVER into NONE - 1, a finite value.
  if (value == FOREVER) {
    return NONE;
  }
  return static_cast<std::uint32_t>(std::min<std::size_t>(value, NONE - 1));
}

/// A typed array of the page: little-endian bytes, written as base64.
class Blob {
 public:
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u32(std::uint32_t value) {
    // A little-endian machine already holds the bytes in the page's order; elsewhere they are
    // taken from the lowest up, so 0x01020304 becomes 04 03 02 01 either way.
    if constexpr (std::endian::native == std::endian::little) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
      bytes_.insert(bytes_.end(), bytes, bytes + sizeof value);
    } else {
      for (int shift = 0; shift < 32; shift += 8) {
        bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
      }
    }
  }
  void f64(double value) {
    // memcpy reads the bits of the double without breaking the aliasing rules, and the shifts give
    // the lowest byte first on any machine.
    std::uint64_t bits = 0;
    static_assert(sizeof bits == sizeof value);
    std::memcpy(&bits, &value, sizeof bits);
    for (int shift = 0; shift < 64; shift += 8) {
      bytes_.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
  }
  void reserve(std::size_t bytes) { bytes_.reserve(bytes); }
  /// Adds `bytes` bytes, to be filled through the pointer returned.
  std::uint8_t* extend(std::size_t bytes) {
    // The new bytes start as zero. The pointer holds only until the blob grows again, since the
    // vector may then move its storage.
    const std::size_t at = bytes_.size();
    bytes_.resize(at + bytes);
    return bytes_.data() + at;
  }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

/// Stores `value` little-endian at `at`.
void put_u32(std::uint8_t* at, std::uint32_t value) {
  // Storing byte by byte asks for no alignment of `at` and gives the same bytes on any machine.
  for (int shift = 0; shift < 32; shift += 8) {
    *at++ = static_cast<std::uint8_t>(value >> shift);
  }
}

// Reads back what put_u32 stored. Each byte is widened before its shift, so the top byte moved by
// 24 stays unsigned.
std::uint32_t get_u32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
         std::uint32_t{at[3]} << 24;
}

/// The number of pieces the regions of a run are written in: one per thread of the machine (at
/// most 8), and one for a small run.
std::size_t piece_count(std::size_t regions) {
  constexpr std::size_t REGIONS_PER_PIECE = 65536;
  constexpr std::size_t MOST = 8;
  // hardware_concurrency may return 0 when the number is not known. Raising it to 1 also keeps the
  // upper bound of the clamp from falling below the lower.
  const std::size_t threads = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  // With enough threads, 200,000 regions give 200,000 / 65,536 = 3 pieces; fewer than 65,536 give
  // 0, which is raised to 1.
  return std::clamp<std::size_t>(regions / REGIONS_PER_PIECE, 1, std::min(threads, MOST));
}

/// Runs `work(0)` to `work(count - 1)`, each on its own thread where one can start and on this
/// thread otherwise; once all have ended, rethrows the first exception any of them threw.
template <typename Work>
void run_pieces(std::size_t count, const Work& work) {
  // One slot per piece, so threads can record a failure without a lock.
  std::vector<std::exception_ptr> failures(count);
  // An exception that leaves a thread's function ends the program, so each piece catches its own
  // and keeps it for the caller.
  const auto guarded = [&work, &failures](std::size_t piece) {
    try {
      work(piece);
    } catch (...) {
      failures[piece] = std::current_exception();
    }
  };
  {
    // A jthread joins in its destructor, so the end of this block waits for all of them. Only
    // after that may `failures` be read, and it has to outlive the threads that write to it.
    std::vector<std::jthread> threads;
    threads.reserve(count);
    for (std::size_t piece = 1; piece < count; ++piece) {
      try {
        threads.emplace_back(guarded, piece);
      } catch (const std::system_error&) {
        // No thread could be started, so the piece runs here at once and none is left out.
        guarded(piece);
      }
    }
    // The calling thread takes piece 0 itself, so a count of 1 starts no thread. `count` must be
    // at least 1, which piece_count ensures.
    guarded(0);
  }
  // Looks through the pieces by number, so with several failures the lowest piece decides, not the
  // one that failed first in time.
  for (const std::exception_ptr& failure : failures) {
    if (failure) {
      std::rethrow_exception(failure);
    }
  }
}

/// Writes `bytes` as base64 to `out`, in large pieces.
void write_base64(std::ostream& out, std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A multiple of 3, so each full piece ends on a whole group and padding can occur only at the
  // very end. 196,608 bytes become 262,144 digits, the size of `text`.
  constexpr std::size_t PIECE = std::size_t{3} * 65536;
  std::string text(PIECE / 3 * 4, '\0');
  for (std::size_t start = 0; start < bytes.size(); start += PIECE) {
    const std::size_t end = std::min(bytes.size(), start + PIECE);
    char* digit = text.data();
    std::size_t i = start;
    for (; i + 3 <= end; i += 3) {
      const std::uint32_t word = std::uint32_t{bytes[i]} << 16 |
                                 std::uint32_t{bytes[i + 1]} << 8 | std::uint32_t{bytes[i + 2]};
      digit[0] = DIGITS[word >> 18];
      digit[1] = DIGITS[(word >> 12) & 63];
      digit[2] = DIGITS[(word >> 6) & 63];
      digit[3] = DIGITS[word & 63];
      digit += 4;
    }
    // One or two bytes are left over. The single byte 0x4D gives the digits T and Q and then "==";
    // two bytes give three digits and one "=".
    if (i < end) {
      const std::uint32_t word =
          std::uint32_t{bytes[i]} << 16 | (i + 1 < end ? std::uint32_t{bytes[i + 1]} << 8 : 0U);
      digit[0] = DIGITS[word >> 18];
      digit[1] = DIGITS[(word >> 12) & 63];
      digit[2] = i + 1 < end ? DIGITS[(word >> 6) & 63] : '=';
      digit[3] = '=';
      digit += 4;
    }
    out.write(text.data(), digit - text.data());
  }
}

/// The blobs of the page, by element id.
/// A deque, so that a blob stays where it is while more are added.
using Blobs = std::deque<std::pair<std::string, Blob>>;

// The caller may keep the reference while it adds further blobs, as write_run does with nine of
// them at once.
Blob& add_blob(Blobs& blobs, std::string id) {
  blobs.emplace_back(std::move(id), Blob{});
  return blobs.back().second;
}

/// Categories in the order the page colours them; others follow in order of appearance.
constexpr std::array<std::string_view, 3> KNOWN_CATEGORIES{"home", "exchange_staging",
                                                           "home_alias"};

/// The totals of one (kind, operation) pair of a profile.
struct OperationTotals {
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  // Starts at the largest value so that the first sample replaces it.
  std::uint64_t min = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max = 0;
  /// Logical tile (or NONE) to its cycles.
  std::map<std::uint32_t, std::uint64_t> tiles;
};

void integers(JsonWriter& json, std::string_view key, std::span<const std::uint64_t> values) {
  json.key(key);
  json.begin_array();
  for (const std::uint64_t value : values) {
    json.uint(value);
  }
  json.end_array();
}

/// The profile part of a run: per tile busy cycles and cycles per phase, the operation table,
/// the slowest tiles and the elapsed time.
void write_profile(JsonWriter& json, const ProfileReport& report, const MemoryProfile& memory,
                   const std::string& prefix, Blobs& blobs) {
  std::unordered_map<std::uint32_t, std::size_t> by_physical;
  for (std::size_t i = 0; i < memory.tiles.size(); ++i) {
    // emplace leaves an existing entry alone, so the first of two memory tiles with one physical
    // number would be used.
    by_physical.emplace(memory.tiles[i].physical_tile, i);
  }
  // Cycles per phase of each memory tile, and its busy cycles (every step but idling).
  std::vector<std::vector<double>> phase_cycles(memory.tiles.size());
  std::vector<std::uint64_t> busy(memory.tiles.size(), 0);
  std::vector<std::uint64_t> total(memory.tiles.size(), 0);
  // The keys view operation names inside the report, which must stay alive and unchanged while the
  // map is in use.
  std::map<std::pair<ProfileStepKind, std::string_view>, OperationTotals> operations;
  struct TileTotals {
    std::uint32_t physical = 0;
    std::uint32_t logical = NONE;
    std::uint64_t samples = 0;
    std::uint64_t total = 0;
  };
  std::vector<TileTotals> tiles;
  std::uint64_t samples = 0;
  std::uint64_t all_cycles = 0;
  for (const auto& tile : report.tiles) {
    const auto found = by_physical.find(tile.physical_tile);
    // A profiled tile that the memory profile lacks still counts in the totals and the operation
    // table, with NONE as its logical number, but has no entry in the arrays per memory tile.
    const bool known = found != by_physical.end();
    TileTotals totals{tile.physical_tile,
                      known ? memory.tiles[found->second].logical_tile : NONE,
                      tile.samples.size(), 0};
    for (const auto& sample : tile.samples) {
      // The cast keeps the difference modulo 2^32, so a step that crosses the wrap of a 32-bit
      // counter comes out right: from 4,294,967,290 to 10 it lasts 16 cycles.
      const std::uint64_t cycles =
          static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle);
      totals.total += cycles;
      OperationTotals& operation = operations[{sample.step.kind, sample.step.operation}];
      ++operation.count;
      operation.total += cycles;
      operation.min = std::min(operation.min, cycles);
      operation.max = std::max(operation.max, cycles);
      // Tiles without a logical number all add to the one entry under NONE.
      operation.tiles[totals.logical] += cycles;
      if (known) {
        auto& phases = phase_cycles[found->second];
        // Grows the list up to the phase just met: phase 5 with 3 entries present resizes to 6,
        // and the phases skipped hold 0.
        if (phases.size() <= sample.step.phase) {
          phases.resize(std::size_t{sample.step.phase} + 1, 0);
        }
        phases[sample.step.phase] += static_cast<double>(cycles);
        // Idle cycles stay in the phase and tile totals and are left out of the busy count alone.
        if (sample.step.kind != ProfileStepKind::Idle) {
          busy[found->second] += cycles;
        }
      }
    }
    if (known) {
      total[found->second] = totals.total;
    }
    samples += tile.samples.size();
    all_cycles += totals.total;
    tiles.push_back(totals);
  }

  json.key("profile");
  json.begin_object();
  json.key("clock_hz");
  json.uint(report.clock_hz);
  json.key("tiles");
  json.uint(report.tiles.size());
  json.key("samples");
  json.uint(samples);
  json.key("total_cycles");
  json.uint(all_cycles);
  json.key("elapsed_cycles");
  json.uint(orvel_runtime::elapsed_cycles(report));
  integers(json, "busy", busy);
  integers(json, "tile_cycles", total);
  Blob& cycles = add_blob(blobs, prefix + "phase_cycles");
  std::vector<std::uint64_t> first;
  first.reserve(phase_cycles.size() + 1);
  // Offsets count values, not bytes. Tiles with 3 and 2 phases give 0, 3, 5, so tile t owns the
  // values from entry t up to entry t + 1; the last entry, added after the loop, closes the last
  // tile.
  std::uint64_t at = 0;
  for (const auto& phases : phase_cycles) {
    first.push_back(at);
    for (const double value : phases) {
      cycles.f64(value);
    }
    at += phases.size();
  }
  first.push_back(at);
  integers(json, "phase_first", first);

  // Operations, by total cycles, largest first, then by kind and operation.
  std::vector<std::pair<const std::pair<ProfileStepKind, std::string_view>*,
                        const OperationTotals*>>
      rows;
  // The rows point at the map's nodes, so the map must not change from here on.
  rows.reserve(operations.size());
  for (const auto& [key, totals] : operations) {
    rows.emplace_back(&key, &totals);
  }
  // The map already yields its keys by kind and operation, so a stable sort on the total alone
  // leaves ties in that order.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.second->total > b.second->total;
  });
  json.key("operations");
  json.begin_array();
  for (const auto& [key, totals] : rows) {
    json.begin_object();
    json.key("kind");
    json.string(orvel_package::debug_string(key->first));
    json.key("operation");
    json.string(key->second);
    json.key("count");
    json.uint(totals->count);
    json.key("total");
    json.uint(totals->total);
    json.key("mean");
    // Adding half the count rounds to the nearest integer: a total of 7 over 2 samples gives (7 +
    // 1) / 2 = 4. The count is at least 1, because an entry is created together with its first
    // sample.
    json.uint((totals->total + totals->count / 2) / totals->count);
    json.key("min");
    json.uint(totals->min);
    json.key("max");
    json.uint(totals->max);
    // Its logical tiles, most cycles first.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> by_cycles;
    for (const auto& [tile, tile_cycles] : totals->tiles) {
      // NONE stands for tiles without a logical number, so there is nothing to list for it.
      if (tile != NONE) {
        by_cycles.emplace_back(tile_cycles, tile);
      }
    }
    // The pairs arrive in ascending tile order from the map, and the stable sort keeps that order
    // among equal cycles.
    std::stable_sort(by_cycles.begin(), by_cycles.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    json.key("tiles");
    json.begin_array();
    for (const auto& entry : by_cycles) {
      json.uint(entry.second);
    }
    json.end_array();
    json.end_object();
  }
  json.end_array();

  // Reorders `tiles` in place; tiles with equal totals keep the report's order.
  std::stable_sort(tiles.begin(), tiles.end(),
                   [](const TileTotals& a, const TileTotals& b) { return a.total > b.total; });
  json.key("slowest");
  json.begin_array();
  for (std::size_t rank = 0; rank < std::min<std::size_t>(10, tiles.size()); ++rank) {
    json.begin_object();
    json.key("physical");
    json.uint(tiles[rank].physical);
    json.key("logical");
    // Written as null, so that the page does not take NONE for a tile number.
    if (tiles[rank].logical == NONE) {
      json.null();
    } else {
      json.uint(tiles[rank].logical);
    }
    json.key("samples");
    json.uint(tiles[rank].samples);
    json.key("total");
    json.uint(tiles[rank].total);
    json.end_object();
  }
  json.end_array();
  json.end_object();
}

/// A run of consecutive tiles written on one thread.
struct TilePiece {
  std::size_t begin = 0;
  std::size_t end = 0;
  /// Names and categories in order of appearance in the piece; the categories begin with the
  /// known ones.
  std::vector<std::string_view> names;
  // These are views into the run's memory profile, not copies, so the profile must stay unchanged
  // until the JSON is written.
  std::vector<std::string_view> categories;
  /// The number of each of `names` across the pieces.
  std::vector<std::uint32_t> global_names;
  // Indices of regions counted over the whole run, not within the tile or piece.
  std::vector<std::uint32_t> live;
  // Four values for each region matched to a move: its index in the run, the old start, the old
  // end and the new start.
  std::vector<std::uint32_t> moved;
};

/// One run: its tiles, their regions as typed arrays, the regions live at each tile's peak, the
/// moves and the profile.
void write_run(JsonWriter& json, const ReportRun& run, const std::string& prefix,
               Blobs& blobs) {
  const MemoryProfile& memory = run.memory;
  const std::size_t tile_count = memory.tiles.size();
  std::vector<std::uint64_t> logical, physical, first;
  logical.reserve(tile_count);
  physical.reserve(tile_count);
  first.reserve(tile_count + 1);
  std::size_t regions = 0;
  for (const TileMemory& tile : memory.tiles) {
    logical.push_back(tile.logical_tile);
    physical.push_back(tile.physical_tile);
    // Index of the tile's first region in the run. Together with the closing entry added after the
    // loop, tile t owns the regions from first[t] up to first[t + 1].
    first.push_back(regions);
    regions += tile.regions.size();
  }
  first.push_back(regions);
  Blob& address = add_blob(blobs, prefix + "address");
  Blob& size = add_blob(blobs, prefix + "size");
  Blob& category = add_blob(blobs, prefix + "category");
  Blob& name = add_blob(blobs, prefix + "name");
  Blob& tensor = add_blob(blobs, prefix + "tensor");
  Blob& from = add_blob(blobs, prefix + "from");
  Blob& until = add_blob(blobs, prefix + "until");
  Blob& live = add_blob(blobs, prefix + "live");
  // These arrays get their full size before any thread starts and are not resized afterwards, so
  // the pointers stay valid. Region r owns bytes 4r to 4r + 3, or byte r for the category, which
  // lets pieces write side by side without a lock.
  std::uint8_t* const address_at = address.extend(4 * regions);
  std::uint8_t* const size_at = size.extend(4 * regions);
  std::uint8_t* const category_at = category.extend(regions);
  std::uint8_t* const name_at = name.extend(4 * regions);
  std::uint8_t* const tensor_at = tensor.extend(4 * regions);
  std::uint8_t* const from_at = from.extend(4 * regions);
  std::uint8_t* const until_at = until.extend(4 * regions);

  // Moves by (logical tile, tensor).
  std::unordered_map<std::uint64_t, std::vector<const orvel_runtime::RelocationRecord*>> moves;
  for (const auto& record : run.moves) {
    // The tile sits above bit 48 and the low 48 bits of the tensor index fill the rest. Larger
    // indices can share a key, so the lookup compares the full index again.
    moves[std::uint64_t{record.tile} << 48 | (record.tensor.index & 0xFFFF'FFFF'FFFFULL)]
        .push_back(&record);
  }
  Blob& moved = add_blob(blobs, prefix + "moved");

  // live_first starts at 0 and has one entry more than there are tiles; it holds counts at first
  // and offsets after the summing below.
  std::vector<std::uint64_t> peak(tile_count), peak_phase(tile_count), phases(tile_count),
      live_first(tile_count + 1);
  // The tiles are written in pieces of about equal numbers of regions, each on its own thread;
  // names and categories are numbered within a piece first, then across the pieces in order,
  // which numbers them in order of appearance as one pass would.
  std::vector<TilePiece> pieces(piece_count(regions));
  for (std::size_t i = 0, tile = 0; i < pieces.size(); ++i) {
    pieces[i].begin = tile;
    // Three pieces of 200,000 regions aim at ends of 66,666 and 133,332. A tile is never split, so
    // a piece stops at the last tile that ends within its bound and can be empty next to a large
    // one; the last piece takes all tiles that remain.
    const std::size_t until_region = regions / pieces.size() * (i + 1);
    while (tile < tile_count && (i + 1 == pieces.size() || first[tile + 1] <= until_region)) {
      ++tile;
    }
    pieces[i].end = tile;
  }
  // Each thread writes only to its own piece and to the entries of its own tiles and regions.
  // Everything else it touches, such as `first` and `moves`, is only read while the threads run.
  run_pieces(pieces.size(), [&](std::size_t index) {
    TilePiece& piece = pieces[index];
    std::unordered_map<std::string_view, std::uint32_t> local_names;
    piece.categories.assign(KNOWN_CATEGORIES.begin(), KNOWN_CATEGORIES.end());
    for (std::size_t t = piece.begin; t < piece.end; ++t) {
      const TileMemory& tile = memory.tiles[t];
      std::size_t region_index = first[t];
      const orvel_runtime::PeakUse use = orvel_runtime::peak_use(tile);
      peak[t] = use.bytes;
      peak_phase[t] = page_u32(use.phase);
      phases[t] = page_u32(orvel_runtime::phase_count(tile));
      const std::vector<std::size_t> live_now = orvel_runtime::regions_live_at(tile, use.phase);
      // The count goes one place further on, so that the running sum later turns it into the start
      // of the next tile.
      live_first[t + 1] = live_now.size();
      for (const std::size_t index_at_peak : live_now) {
        // regions_live_at counts within the tile; the tile's first region, still in `region_index`
        // here, makes it an index in the run.
        piece.live.push_back(static_cast<std::uint32_t>(region_index + index_at_peak));
      }
      for (const MemoryRegion& region : tile.regions) {
        const std::size_t at = 4 * region_index;
        put_u32(address_at + at, region.address);
        put_u32(size_at + at, region.size);
        const auto known =
            std::find(piece.categories.begin(), piece.categories.end(), region.category);
        if (known == piece.categories.end()) {
          piece.categories.push_back(region.category);
        }
        // Renumbered across the pieces when a piece met a category of its own. More than 255
        // categories share the last colour (no real profile has more than three).
        category_at[region_index] = static_cast<std::uint8_t>(
            std::min<std::ptrdiff_t>(known - piece.categories.begin(), 255));
        // The number of names so far is the next free number. It is valid within this piece only,
        // and the second pass replaces it.
        const auto [entry, added] = local_names.try_emplace(
            region.name, static_cast<std::uint32_t>(piece.names.size()));
        if (added) {
          piece.names.push_back(region.name);
        }
        put_u32(name_at + at, entry->second);
        // A region without a tensor gets NONE, the same value page_u32 gives for FOREVER.
        put_u32(tensor_at + at, region.tensor ? page_u32(*region.tensor) : NONE);
        put_u32(from_at + at, page_u32(region.live_from));
        put_u32(until_at + at, page_u32(region.live_until));
        if (region.tensor && !moves.empty()) {
          const auto found = moves.find(std::uint64_t{tile.logical_tile} << 48 |
                                        (*region.tensor & 0xFFFF'FFFF'FFFFULL));
          if (found != moves.end()) {
            for (const auto* record : found->second) {
              // The full tensor index is checked because the key holds only 48 bits of it. The
              // region matches whether it lies at the address before the move or at the one after
              // it.
              if (record->tensor.index == *region.tensor &&
                  (record->new_start == region.address || record->old_start == region.address)) {
                piece.moved.insert(piece.moved.end(),
                                   {static_cast<std::uint32_t>(region_index), record->old_start,
                                    record->old_end, record->new_start});
                // The first matching record wins, so a region adds at most one group of four
                // values.
                break;
              }
            }
          }
        }
        ++region_index;
      }
    }
  });

  // Numbers across the pieces, in order.
  std::vector<std::string_view> categories(KNOWN_CATEGORIES.begin(), KNOWN_CATEGORIES.end());
  std::unordered_map<std::string_view, std::uint32_t> names;
  std::vector<std::string_view> name_list;
  bool own_categories = false;
  std::size_t live_count = 0;
  std::size_t moved_count = 0;
  for (TilePiece& piece : pieces) {
    for (std::size_t i = KNOWN_CATEGORIES.size(); i < piece.categories.size(); ++i) {
      own_categories = true;
      if (std::find(categories.begin(), categories.end(), piece.categories[i]) ==
          categories.end()) {
        categories.push_back(piece.categories[i]);
      }
    }
    // If piece 0 met the names a, b and piece 1 met b, c, the joined list is a, b, c and piece 1's
    // table reads 1, 2.
    piece.global_names.reserve(piece.names.size());
    for (const std::string_view text : piece.names) {
      const auto [entry, added] =
          names.try_emplace(text, static_cast<std::uint32_t>(name_list.size()));
      if (added) {
        name_list.push_back(text);
      }
      piece.global_names.push_back(entry->second);
    }
    live_count += piece.live.size();
    moved_count += piece.moved.size();
  }
  // Turns counts into offsets: 3, 0 and 2 live regions are stored as 0, 3, 0, 2 and become 0, 3,
  // 3, 5. This needs the counts of all pieces, so it waits until the threads are done.
  for (std::size_t t = 0; t < tile_count; ++t) {
    live_first[t + 1] += live_first[t];
  }
  live.reserve(4 * live_count);
  moved.reserve(4 * moved_count);
  // Pieces are joined in tile order; otherwise the offsets in live_first would point at other
  // tiles' values.
  for (const TilePiece& piece : pieces) {
    for (const std::uint32_t value : piece.live) {
      live.u32(value);
    }
    for (const std::uint32_t value : piece.moved) {
      moved.u32(value);
    }
  }
  run_pieces(pieces.size(), [&](std::size_t index) {
    const TilePiece& piece = pieces[index];
    const std::size_t begin = first[piece.begin];
    const std::size_t end = first[piece.end];
    for (std::size_t at = begin; at < end; ++at) {
      // Swaps the piece's own number for the joined one in place. This may happen only once per
      // region, since the result is no longer an index into the piece's table.
      put_u32(name_at + 4 * at, piece.global_names[get_u32(name_at + 4 * at)]);
    }
    // The known categories have the same numbers in each piece and in the joined list, so only a
    // piece that met a further one goes over its regions again.
    if (own_categories && piece.categories.size() > KNOWN_CATEGORIES.size()) {
      for (std::size_t t = piece.begin; t < piece.end; ++t) {
        std::size_t at = first[t];
        for (const MemoryRegion& region : memory.tiles[t].regions) {
          const auto found = std::find(categories.begin(), categories.end(), region.category);
          // Looked up afresh from the region's text, so the result does not depend on what the
          // first pass stored. The cap of 255 keeps the number within one byte.
          category_at[at++] = static_cast<std::uint8_t>(
              std::min<std::ptrdiff_t>(found - categories.begin(), 255));
        }
      }
    }
  });
  json.begin_object();
  json.key("label");
  json.string(run.label);
  json.key("memory_base");
  json.uint(memory.memory_base);
  json.key("memory_size");
  json.uint(memory.memory_size);
  json.key("regions");
  json.uint(regions);
  json.key("moves");
  json.uint(run.moves.size());
  // Tells the page's script which prefix the run's blob elements have, as in "r0-address".
  json.key("blob");
  json.string(prefix);
  integers(json, "logical", logical);
  integers(json, "physical", physical);
  integers(json, "first", first);
  integers(json, "peak", peak);
  integers(json, "peak_phase", peak_phase);
  integers(json, "phases", phases);
  integers(json, "live_first", live_first);
  json.key("categories");
  json.begin_array();
  for (const std::string_view text : categories) {
    json.string(text);
  }
  json.end_array();
  json.key("names");
  json.begin_array();
  for (const std::string_view text : name_list) {
    json.string(text);
  }
  json.end_array();
  json.key("phase_regions");
  json.begin_array();
  for (const auto& region : run.phase_regions) {
    json.begin_object();
    json.key("name");
    json.string(region.name);
    json.key("start");
    json.uint(region.phases.start);
    json.key("end");
    json.uint(region.phases.end);
    json.end_object();
  }
  json.end_array();
  // Adds the key "profile" to the same JSON object; without a profile the key is absent.
  if (run.profile) {
    write_profile(json, *run.profile, run.memory, prefix, blobs);
  }
  json.end_object();
}

/// The comparison: per tile of the run, the baseline's tile of the same logical number and the
/// change of its peak; per operation, the cycles of both runs.
orvel_runtime::Result<void> write_comparison(JsonWriter& json, const ReportRun& run,
                                             const ReportRun& baseline) {
  // Runs before the key "comparison" is written, and its success is the condition for everything
  // below.
  auto memory = orvel_runtime::diff_memory_profiles(baseline.memory, run.memory);
  if (!memory) {
    return std::unexpected(std::move(memory.error()));
  }
  std::unordered_map<std::uint16_t, std::size_t> base_index;
  for (std::size_t i = 0; i < baseline.memory.tiles.size(); ++i) {
    base_index.emplace(baseline.memory.tiles[i].logical_tile, i);
  }
  json.key("comparison");
  json.begin_object();
  std::vector<std::uint64_t> base_of;
  base_of.reserve(run.memory.tiles.size());
  for (const TileMemory& tile : run.memory.tiles) {
    // Stores the position in the baseline's tile list, not a tile number. Each logical tile of the
    // run must exist in the baseline at this point, because at() throws std::out_of_range
    // otherwise.
    base_of.push_back(base_index.at(tile.logical_tile));
  }
  integers(json, "base_tile", base_of);
  json.key("changes");
  json.begin_array();
  for (const auto& tile : memory->tiles) {
    if (tile.base_bytes != tile.new_bytes) {
      json.uint(tile.logical_tile);
    }
  }
  json.end_array();
  json.key("regions");
  json.begin_object();
  for (const char* change : {"Grew", "Shrank", "Appeared", "Vanished"}) {
    json.key(change);
    std::uint64_t count = 0;
    for (const auto& region : memory->regions) {
      // Compares by text, so the four names must match what debug_string returns; one that differs
      // would simply count 0.
      count += std::string_view(orvel_runtime::debug_string(region.change)) == change ? 1U : 0U;
    }
    json.uint(count);
  }
  json.end_object();
  json.key("moved");
  json.uint(memory->moved_regions);
  if (run.profile && baseline.profile) {
    auto profile = orvel_runtime::diff_profile_reports(*baseline.profile, *run.profile);
    if (!profile) {
      // The JSON is half written here. write_report returns the error before it writes to its
      // output, so this text goes no further.
      return std::unexpected(std::move(profile.error()));
    }
    json.key("operations");
    json.begin_array();
    for (const auto& operation : profile->operations) {
      json.begin_object();
      json.key("kind");
      json.string(orvel_package::debug_string(operation.kind));
      json.key("operation");
      json.string(operation.operation);
      json.key("base");
      json.uint(operation.base_cycles);
      json.key("new");
      json.uint(operation.new_cycles);
      json.end_object();
    }
    json.end_array();
    json.key("base_elapsed");
    json.uint(profile->base_elapsed_cycles.value_or(0));
    json.key("new_elapsed");
    json.uint(profile->new_elapsed_cycles.value_or(0));
  }
  json.end_object();
  return {};
}

/// Copies `json` into the page, `<` written as \u003c: inside a script element no text may close
/// the element or open a comment, and '<' only ever stands inside a JSON string.
void write_script_json(std::ostream& out, std::string_view json) {
  std::size_t start = 0;
  for (std::size_t at = json.find('<'); at != std::string_view::npos;
       at = json.find('<', start)) {
    out.write(json.data() + start, static_cast<std::streamsize>(at - start));
    out << "\\u003c";
    // Continues after the '<' just replaced. A JSON parser reads the escape as the same character,
    // so the strings keep their values.
    start = at + 1;
  }
  out.write(json.data() + start, static_cast<std::streamsize>(json.size() - start));
}

/// Writes `page` with each marker replaced by what `fill` writes for it.
template <typename Fill>
void fill_page(std::ostream& out, std::string_view page, Fill fill) {
  constexpr std::string_view OPEN = "<!--orvel:";
  std::size_t start = 0;
  while (true) {
    const std::size_t at = page.find(OPEN, start);
    if (at == std::string_view::npos) {
      break;
    }
    // The marker must be closed by "-->"; its name is the text between, so "<!--orvel:title-->"
    // passes "title" to `fill`.
    const std::size_t end = page.find("-->", at);
    out.write(page.data() + start, static_cast<std::streamsize>(at - start));
    fill(page.substr(at + OPEN.size(), end - at - OPEN.size()));
    start = end + 3;
  }
  out.write(page.data() + start, static_cast<std::streamsize>(page.size() - start));
}

}  // namespace

orvel_runtime::Result<void> write_report(std::ostream& out, const ReportRun& run,
                                         const ReportRun* baseline) {
  Blobs blobs;
  std::ostringstream data;
  {
    JsonWriter json(data);
    json.begin_object();
    json.key("runs");
    json.begin_array();
    // The order of the runs in the array follows the prefixes: the run is entry 0 under "r0-", the
    // baseline entry 1 under "r1-".
    write_run(json, run, "r0-", blobs);
    if (baseline != nullptr) {
      write_run(json, *baseline, "r1-", blobs);
    }
    json.end_array();
    if (baseline != nullptr) {
      if (auto compared = write_comparison(json, run, *baseline); !compared) {
        return compared;
      }
    }
    json.end_object();
  }
  const std::string title = baseline == nullptr
                                ? str_cat("orvel report: ", run.label)
                                : str_cat("orvel report: ", run.label, " against ", baseline->label);
  // Markers are filled in the order the template holds them. One with a name not handled here is
  // removed and nothing takes its place.
  fill_page(out, report_assets::PAGE, [&](std::string_view marker) {
    if (marker == "title") {
      std::string text;
      // The title contains the run labels as given, so characters with a meaning in markup have to
      // be escaped.
      append_xml(text, title);
      out << text;
    } else if (marker == "style") {
      out << report_assets::STYLE;
    } else if (marker == "script") {
      out << report_assets::SCRIPT;
    } else if (marker == "data") {
      out << "<script type=\"application/json\" id=\"orvel-data\">";
      // view() reads the stream's buffer in place, which avoids a second copy of the whole JSON.
      write_script_json(out, data.view());
      out << "</script>\n";
      for (const auto& [id, blob] : blobs) {
        // The browser does not run a script element of this type and keeps its content as text.
        // Base64 has no '<', so the blobs need no escaping, unlike the JSON.
        out << "<script type=\"application/octet-stream\" id=\"" << id << "\">";
        write_base64(out, blob.bytes());
        out << "</script>\n";
      }
    }
  });
  return {};
}

}  // namespace orvel_views
