// `orvel profile-steps`: one tile's profile steps and boundaries at a granularity, or every
// tile's in one pass over the schedule.

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "orvel_compiler/lowered_program.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_io/json_pieces.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_runtime/profile_tiles.hpp"
#include "orvel_support/str_cat.hpp"
#include "orvel_views/text.hpp"
#include "tools/orvel/commands.hpp"
#include "tools/orvel/documents.hpp"
#include "tools/orvel/inputs.hpp"
#include "tools/orvel/tiles.hpp"

namespace orvel_tool {

using orvel_support::str_cat;
using orvel_views::grouped;

namespace {

using orvel_runtime::ProfileGranularity;

struct ProfileStepsOptions {
  std::filesystem::path program;
  /// As given: a logical tile, or p and a physical one.
  std::optional<std::string> tile;
  bool all_tiles = false;
  std::filesystem::path schedule;
  std::string granularity;
  std::optional<std::filesystem::path> regions;
  std::filesystem::path output;
};

// Names other than graph and phase fall through to Step; the option's IsMember check has already
// limited them to three.
ProfileGranularity granularity(std::string_view name) {
  if (name == "graph") {
    return ProfileGranularity::Graph;
  }
  return name == "phase" ? ProfileGranularity::Phase : ProfileGranularity::Step;
}

template <typename T>
T parse_document(const std::filesystem::path& path, std::string_view text) {
  auto value = orvel_io::read_json<T>(text);
  if (!value) {
    usage_failed(str_cat(path.string(), ": ", value.error().message()));
  }
  // value is a local wrapper, so its content is moved out instead of copied.
  return std::move(*value);
}

/// The logical tile of `--tile`, if given; a text that names no tile of the board is bad usage.
std::optional<std::uint16_t> chosen_tile(const ProfileStepsOptions& options) {
  if (!options.tile) {
    return std::nullopt;
  }
  const auto tile = parse_tile("--tile", *options.tile, orvel_exchange::Topology::kx4());
  if (!tile) {
    usage_failed(tile.error());
  }
  return *tile;
}

/// The program of `PROGRAM`: the document's one program, or the tile `tile` of a document that
/// holds every tile's program.
orvel_compiler::LoweredTileProgram read_program(const ProfileStepsOptions& options,
                                                std::optional<std::uint16_t> tile,
                                                Progress& progress) {
  const std::vector<std::uint8_t> bytes = read_bytes(options.program, progress);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string shown = options.program.string();
  const auto kind = orvel_io::read_json_kind(text);
  if (kind && *kind == orvel_io::kind_name<std::vector<orvel_compiler::LoweredTileProgram>>()) {
    if (!tile) {
      usage_failed(str_cat(shown, ": holds the program of every tile; choose one with --tile"));
    }
    auto programs =
        parse_document<std::vector<orvel_compiler::LoweredTileProgram>>(options.program, text);
    for (auto& program : programs) {
      if (program.tile == *tile) {
        return std::move(program);
      }
    }
    usage_failed(str_cat("--tile: ", shown, " has no program of tile ", *tile));
  }
  auto program = parse_document<orvel_compiler::LoweredTileProgram>(options.program, text);
  if (tile && program.tile != *tile) {
    usage_failed(str_cat("--tile: ", shown, " holds the program of tile ", program.tile, " alone"));
  }
  return program;
}

/// The programs of `PROGRAM` for `--all-tiles`: every tile's, or the document's one program. The
/// usual document of every tile's programs is read straight from its file; only when that fails
/// is the file read again as one program, and when that fails too the first error is reported.
/// Touches no progress line, so that it can run beside another reader.
std::vector<orvel_compiler::LoweredTileProgram> read_programs(const ProfileStepsOptions& options) {
  using Programs = std::vector<orvel_compiler::LoweredTileProgram>;
  orvel_io::Result<Programs> programs = orvel_io::read_json_file<Programs>(options.program);
  if (programs) {
    return std::move(*programs);
  }
  auto one = orvel_io::read_json_file<orvel_compiler::LoweredTileProgram>(options.program);
  if (!one) {
    usage_failed(str_cat(options.program.string(), ": ", programs.error().message()));
  }
  Programs single;
  single.push_back(std::move(*one));
  return single;
}

/// The schedule in `path` (`-` is standard input), as `read_document` reads it but without a
/// progress line of its own.
orvel_compiler::Schedule read_schedule(const std::filesystem::path& path) {
  auto value = orvel_io::read_json_file<orvel_compiler::Schedule>(
      path == "-" ? std::filesystem::path("/dev/stdin") : path);
  if (!value) {
    usage_failed(str_cat(path.string(), ": ", value.error().message()));
  }
  return std::move(*value);
}

std::optional<std::vector<orvel_runtime::StaticProfileRegion>> read_regions(
    const ProfileStepsOptions& options, Progress& progress) {
  if (!options.regions) {
    return std::nullopt;
  }
  return read_document<std::vector<orvel_runtime::StaticProfileRegion>>(*options.regions, progress);
}

/// At most this many threads share the tiles of `--all-tiles`.
constexpr std::size_t MAX_THREADS = 8;

/// Runs `work` on a thread of its own that takes no signal (the commands' handlers, and the
/// signals a commit holds, concern the main thread alone). `work` is referred to, not copied, and
/// must outlive the thread. An empty thread when none can start (a process limit): the caller then
/// does the work itself.
std::thread start_thread(const std::function<void()>& work) {
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread thread;
  try {
    thread = std::thread(std::cref(work));
  } catch (const std::system_error&) {
    thread = std::thread();
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

/// Threads joined when it ends, after `stop` (when given) has told them to end, so that none
/// outlives what its work refers to.
struct JoinedThreads {
  std::function<void()> stop;
  std::vector<std::thread> threads = {};

  ~JoinedThreads() { join(); }

  void join() {
    if (stop) {
      stop();
    }
    for (std::thread& thread : threads) {
      if (thread.joinable()) {
        thread.join();
      }
    }
  }
};

/// Runs every one of `works`, as many at once as threads can be had; the first in order that
/// throws gives the exception, once all have ended. A work that no thread takes runs here.
void run_all(std::span<const std::function<void()>> works) {
  std::vector<std::exception_ptr> failures(works.size());
  std::vector<std::function<void()>> guarded;
  guarded.reserve(works.size());
  for (std::size_t i = 0; i < works.size(); ++i) {
    guarded.emplace_back([&works, &failures, i] {
      try {
        works[i]();
      } catch (...) {
        failures[i] = std::current_exception();
      }
    });
  }
  std::vector<std::thread> threads(works.size());
  for (std::size_t i = 1; i < works.size(); ++i) {
    threads[i] = start_thread(guarded[i]);
  }
  guarded[0]();
  for (std::size_t i = 1; i < works.size(); ++i) {
    if (threads[i].joinable()) {
      threads[i].join();
    } else {
      guarded[i]();
    }
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) {
      std::rethrow_exception(failure);
    }
  }
}

/// The threads to share `count` tiles among.
std::size_t thread_count(std::size_t count) {
  const std::size_t cores = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  return std::max<std::size_t>(std::min({cores, MAX_THREADS, count}), 1);
}

/// The inputs of `--all-tiles`.
struct AllTilesInputs {
  std::vector<orvel_compiler::LoweredTileProgram> programs;
  orvel_compiler::Schedule schedule;
  std::optional<std::vector<orvel_runtime::StaticProfileRegion>> regions;
};

/// Reads the programs and the schedule at once, then the regions. An error of the programs comes
/// before one of the schedule, as if they were read one after the other.
std::unique_ptr<AllTilesInputs> read_all_tiles_inputs(const ProfileStepsOptions& options,
                                                      Progress& progress) {
  auto inputs = std::make_unique<AllTilesInputs>();
  {
    const Stage stage(progress, str_cat("reading ", options.program.string(), " and ",
                                        options.schedule.string()));
    const std::function<void()> works[] = {
        [&] { inputs->programs = read_programs(options); },
        [&] { inputs->schedule = read_schedule(options.schedule); },
    };
    run_all(works);
  }
  inputs->regions = read_regions(options, progress);
  return inputs;
}

/// Runs `work(i)` for every i in [0, `count`), the indices shared among threads in runs of
/// neighbours. A run stops at its first failure (`work` returns a message); the failure of the
/// earliest run, so that of the lowest index, ends the command with status 1.
template <typename Work>
void for_each_in_runs(std::size_t count, const Work& work) {
  const std::size_t chunks = thread_count(count);
  std::vector<std::optional<std::string>> failed(chunks);
  std::vector<std::function<void()>> works;
  works.reserve(chunks);
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    const std::size_t first = count * chunk / chunks;
    const std::size_t last = count * (chunk + 1) / chunks;
    works.emplace_back([&work, &failed, chunk, first, last] {
      for (std::size_t i = first; i < last; ++i) {
        if (std::optional<std::string> message = work(i)) {
          failed[chunk] = std::move(message);
          return;
        }
      }
    });
  }
  run_all(works);
  for (const auto& message : failed) {
    if (message) {
      operation_failed(*message);
    }
  }
}

/// Checks every program against the schedule; the first program that fails gives the error.
void check_programs(const AllTilesInputs& inputs) {
  for_each_in_runs(inputs.programs.size(), [&](std::size_t i) -> std::optional<std::string> {
    if (auto checked = orvel_runtime::check_profile_program(inputs.schedule, inputs.programs[i]);
        !checked) {
      return checked.error().message();
    }
    return std::nullopt;
  });
}

/// The steps of tile `i`, which `check_programs` has checked.
orvel_runtime::TileProfileSteps tile_steps(const AllTilesInputs& inputs,
                                           const orvel_runtime::ScheduleTileIndex& index,
                                           std::size_t i, ProfileGranularity granularity) {
  const auto& program = inputs.programs[i];
  auto profile = orvel_runtime::profile_steps(index, program, granularity);
  return {program.tile, std::move(profile.steps), std::move(profile.boundaries)};
}

/// Every tile's steps, labelled with the regions, in the order of the programs. The first tile
/// whose steps lie outside the regions gives the error.
std::vector<orvel_runtime::TileProfileSteps> labelled_tile_steps(
    const AllTilesInputs& inputs, const orvel_runtime::ScheduleTileIndex& index,
    ProfileGranularity granularity) {
  std::vector<orvel_runtime::TileProfileSteps> tiles(inputs.programs.size());
  for_each_in_runs(tiles.size(), [&](std::size_t i) -> std::optional<std::string> {
    tiles[i] = tile_steps(inputs, index, i, granularity);
    if (auto labelled = orvel_runtime::annotate_semantic_regions(tiles[i].steps, *inputs.regions);
        !labelled) {
      return labelled.error().message();
    }
    return std::nullopt;
  });
  return tiles;
}

/// Frees `tiles` in the runs of neighbours they were made in, each on a thread of its own, so
/// that each thread returns memory to the heap that it came from.
void free_tiles(std::vector<orvel_runtime::TileProfileSteps>& tiles) {
  for_each_in_runs(tiles.size(), [&](std::size_t i) -> std::optional<std::string> {
    tiles[i] = {};
    return std::nullopt;
  });
  tiles = {};
}

/// What `--all-tiles` reads, left for the end of the process to return all at once. Freeing its
/// hundreds of thousands of small allocations one by one costs more than all that follows the
/// reading; freed on a thread of its own while the steps are written, it made the writing about
/// twice as slow. Held here, so that it stays reachable to the end (and leak checkers see it so):
/// volatile, because nothing reads it and the store would otherwise go.
AllTilesInputs* volatile left_to_exit = nullptr;

/// Tiles formatted into one piece of the document: about 1 MiB of text on the sample board, so
/// that the first piece is soon ready.
constexpr std::size_t TILES_PER_PIECE = 16;
/// Pieces each thread may have formatted and not yet written: what bounds the memory they take.
constexpr std::size_t PIECES_AHEAD = 4;

/// Appends the elements of tiles [first, last) of the document to `text`.
using FillPiece = std::function<void(std::size_t first, std::size_t last, std::string& text)>;

/// Writes the document of `count` tiles to `output`, each piece of `TILES_PER_PIECE` tiles made
/// by `fill`. The pieces are dealt out to threads in turn, so that they become ready about in the
/// order they are written, and each thread fills its pieces into buffers of its own,
/// `PIECES_AHEAD` of them, used again once written. This thread writes each piece as soon as it
/// and all before it are ready. After a failed write nothing more is written: the stream keeps
/// the error for `commit`.
void write_pieces(const Output& output, std::size_t count, const FillPiece& fill,
                  Progress& progress) {
  using Pieces = orvel_io::JsonPieces<std::vector<orvel_runtime::TileProfileSteps>>;
  const Stage stage(progress, str_cat("writing ", output.path.string()), &output.bytes);
  const std::size_t pieces = (count + TILES_PER_PIECE - 1) / TILES_PER_PIECE;
  const std::size_t threads = thread_count(pieces);
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  /// A buffer; piece p is filled into buffer p % buffers.size(), by thread p % threads.
  struct Buffer {
    std::string text;
    /// The piece it holds, filled; NONE while it is free (or being filled).
    std::size_t piece = NONE;
    std::exception_ptr failure;
  };
  std::vector<Buffer> buffers(threads * PIECES_AHEAD);
  std::mutex mutex;
  std::condition_variable changed;
  bool abandoned = false;
  // Fills `piece` into its buffer, once the piece before it there has been written.
  const auto format = [&](std::size_t piece) {
    Buffer& buffer = buffers[piece % buffers.size()];
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return abandoned || buffer.piece == NONE; });
      if (abandoned) {
        return false;
      }
    }
    std::exception_ptr failure;
    try {
      buffer.text.clear();
      const std::size_t first = piece * TILES_PER_PIECE;
      fill(first, std::min(first + TILES_PER_PIECE, count), buffer.text);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      const std::lock_guard lock(mutex);
      buffer.failure = failure;
      buffer.piece = piece;
    }
    changed.notify_all();
    return true;
  };
  std::vector<std::function<void()>> works;
  works.reserve(threads);
  for (std::size_t thread = 0; thread < threads; ++thread) {
    works.emplace_back([&, thread] {
      bool going = true;
      for (std::size_t piece = thread; piece < pieces && going; piece += threads) {
        going = format(piece);
      }
    });
  }
  const std::string head = Pieces::head();
  const std::string tail = Pieces::tail();
  // Declared after everything the works use, so that the threads end before any of it does:
  // however this function ends, they stop at their next piece.
  JoinedThreads started{.stop = [&] {
    {
      const std::lock_guard lock(mutex);
      abandoned = true;
    }
    changed.notify_all();
  }};
  for (const auto& work : works) {
    started.threads.push_back(start_thread(work));
  }
  const auto write = [&](std::string_view bytes) {
    output.stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return output.stream.good();
  };

  bool written = write(head);
  for (std::size_t piece = 0; piece < pieces && written; ++piece) {
    if (!started.threads[piece % threads].joinable()) {
      // No thread could start for these pieces: each is filled here when it is due.
      format(piece);
    }
    Buffer& buffer = buffers[piece % buffers.size()];
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return buffer.piece == piece; });
    }
    if (buffer.failure) {
      std::rethrow_exception(buffer.failure);
    }
    written = write(buffer.text);
    {
      const std::lock_guard lock(mutex);
      buffer.piece = NONE;
    }
    changed.notify_all();
  }
  if (written) {
    write(tail);
  }
}

void run(const ProfileStepsOptions& options, Progress& progress) {
  std::vector<std::filesystem::path> inputs{options.program, options.schedule};
  if (options.regions) {
    inputs.push_back(*options.regions);
  }
  OutputFiles outputs(inputs);
  const Output steps_file = outputs.open(options.output);

  if (options.all_tiles) {
    // The documents are read into a few hundred MiB of small allocations: the heap grows in large
    // steps rather than by the default 128 KiB, which costs a system call each. Untouched space is
    // not resident, so the peak stays where the documents put it.
    ::mallopt(M_TOP_PAD, 256 << 20);
    auto inputs = read_all_tiles_inputs(options, progress);
    const std::size_t count = inputs->programs.size();
    const ProfileGranularity chosen = granularity(options.granularity);
    std::optional<orvel_runtime::ScheduleTileIndex> index;
    {
      const Stage stage(progress, "sequencing profile steps");
      check_programs(*inputs);
      index.emplace(inputs->schedule);
    }
    using Pieces = orvel_io::JsonPieces<std::vector<orvel_runtime::TileProfileSteps>>;
    std::vector<orvel_runtime::TileProfileSteps> tiles;
    std::atomic<std::size_t> steps = 0;
    std::atomic<std::size_t> lowered = 0;
    const auto count_steps = [&](std::size_t first, std::size_t last) {
      std::size_t piece_steps = 0;
      std::size_t piece_lowered = 0;
      for (std::size_t i = first; i < last; ++i) {
        piece_steps += tiles[i].steps.size();
        piece_lowered += tiles[i].boundaries.size();
      }
      steps += piece_steps;
      lowered += piece_lowered;
    };
    if (inputs->regions) {
      // Any tile may lie outside the regions: all are labelled before anything is written.
      {
        const Stage stage(progress, "sequencing profile steps");
        tiles = labelled_tile_steps(*inputs, *index, chosen);
      }
      write_pieces(
          steps_file, count,
          [&](std::size_t first, std::size_t last, std::string& text) {
            count_steps(first, last);
            Pieces::append_elements(text, tiles, first, last);
          },
          progress);
      outputs.commit();
      free_tiles(tiles);
    } else {
      // Nothing can fail once the programs are checked: each piece's tiles are profiled where
      // the piece is made, written while others are profiled, and freed by the thread that
      // made them as soon as they are formatted.
      tiles.resize(count);
      write_pieces(
          steps_file, count,
          [&](std::size_t first, std::size_t last, std::string& text) {
            for (std::size_t i = first; i < last; ++i) {
              tiles[i] = tile_steps(*inputs, *index, i, chosen);
            }
            count_steps(first, last);
            Pieces::append_elements(text, tiles, first, last);
            for (std::size_t i = first; i < last; ++i) {
              tiles[i] = {};
            }
          },
          progress);
      outputs.commit();
    }
    left_to_exit = inputs.release();
    std::cout << str_cat(grouped(steps), " profile steps over ", grouped(lowered),
                         " lowered steps of ", grouped(count), count == 1 ? " tile\n" : " tiles\n");
    return;
  }

  const auto program = read_program(options, chosen_tile(options), progress);
  const auto schedule = read_document<orvel_compiler::Schedule>(options.schedule, progress);
  const auto regions = read_regions(options, progress);
  orvel_runtime::ProfileSteps steps;
  {
    const Stage stage(progress, "sequencing profile steps");
    checked(orvel_runtime::check_profile_program(schedule, program));
    steps = orvel_runtime::profile_steps(schedule, program, granularity(options.granularity));
    if (regions) {
      checked(orvel_runtime::annotate_semantic_regions(steps.steps, *regions));
    }
  }
  write_document(steps_file, steps, progress);
  outputs.commit();
  // A schedule may name more tiles than the board has; those print without a physical number.
  const auto physical = orvel_exchange::Topology::kx4().physical(program.tile);
  std::cout << str_cat(grouped(steps.steps.size()), " profile steps over ",
                       grouped(steps.boundaries.size()), " lowered steps of ",
                       physical ? orvel_views::tile_label(program.tile, *physical)
                                : str_cat("tile ", program.tile),
                       "\n");
}

}  // namespace

void add_profile_steps(CLI::App& app, Progress& progress) {
  auto options = std::make_shared<ProfileStepsOptions>();
  CLI::App* command = app.add_subcommand(
      "profile-steps", "The profile steps of one tile's lowered program, and where each step ends");
  command
      ->add_option("PROGRAM", options->program,
                   "One tile's lowered program, or every tile's with --tile or --all-tiles (JSON)")
      ->required();
  command->add_option("SCHEDULE", options->schedule, "The schedule it was lowered from (JSON)")
      ->required();
  command
      ->add_option("--granularity", options->granularity,
                   "graph (no steps), phase (one per compute phase) or step (one per call)")
      ->required()
      ->transform(CLI::IsMember({"graph", "phase", "step"}, CLI::ignore_case));
  CLI::Option* tile = command->add_option(
      "--tile", options->tile,
      str_cat("The tile to take from a document of every tile's program: ", TILE_FORMS))
      ->type_name("TILE");
  command
      ->add_flag("--all-tiles", options->all_tiles,
                 "Every tile's steps, in one pass over the schedule, as one document of kind "
                 "tile-profile-steps")
      ->excludes(tile);
  command->add_option("--regions", options->regions,
                      "Label each step with the named region of phases holding it (JSON)");
  command->add_option("-o,--output", options->output, "Write the steps and boundaries (JSON)")
      ->required();
  command->footer(
      "A program whose tile or step phases the schedule does not have, or a step whose phase "
      "lies in no region, is an error (status 1).\n\n"
      "Example:\n"
      "  orvel profile-steps demo/program.json demo/schedule.json --granularity step "
      "--regions demo/regions.json -o steps.json\n"
      "  orvel profile-steps demo/programs.json demo/schedule.json --tile 2 --granularity phase "
      "-o steps.json\n"
      "  orvel profile-steps demo/programs.json demo/schedule.json --all-tiles --granularity step "
      "-o steps.json");
  command->callback([options, &progress] { run(*options, progress); });
}

}  // namespace orvel_tool
