// `orvel profile-steps`: one tile's profile steps and boundaries at a granularity, or every
// tile's in one pass over the schedule.

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_compiler/lowered_program.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_runtime/profile_tiles.hpp"
#include "orvel_support/str_cat.hpp"
#include "tools/orvel/commands.hpp"
#include "tools/orvel/documents.hpp"
#include "tools/orvel/inputs.hpp"

namespace orvel_tool {

using orvel_support::str_cat;

namespace {

using orvel_runtime::ProfileGranularity;

struct ProfileStepsOptions {
  std::filesystem::path program;
  std::optional<std::uint16_t> tile;
  bool all_tiles = false;
  std::filesystem::path schedule;
  std::string granularity;
  std::optional<std::filesystem::path> regions;
  std::filesystem::path output;
};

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
  return std::move(*value);
}

/// The program of `PROGRAM`: the document's one program, or the `--tile` of a document that
/// holds every tile's program.
orvel_compiler::LoweredTileProgram read_program(const ProfileStepsOptions& options,
                                                Progress& progress) {
  const std::vector<std::uint8_t> bytes = read_bytes(options.program, progress);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string shown = options.program.string();
  const auto kind = orvel_io::read_json_kind(text);
  if (kind && *kind == orvel_io::kind_name<std::vector<orvel_compiler::LoweredTileProgram>>()) {
    if (!options.tile) {
      usage_failed(str_cat(shown, ": holds the program of every tile; choose one with --tile"));
    }
    auto programs =
        parse_document<std::vector<orvel_compiler::LoweredTileProgram>>(options.program, text);
    for (auto& program : programs) {
      if (program.tile == *options.tile) {
        return std::move(program);
      }
    }
    usage_failed(str_cat("--tile: ", shown, " has no program of tile ", *options.tile));
  }
  auto program = parse_document<orvel_compiler::LoweredTileProgram>(options.program, text);
  if (options.tile && program.tile != *options.tile) {
    usage_failed(str_cat("--tile: ", shown, " holds the program of tile ", program.tile, " alone"));
  }
  return program;
}

/// The programs of `PROGRAM` for `--all-tiles`: every tile's, or the document's one program. The
/// usual document of every tile's programs is read straight from its file; only when that fails
/// is the file read again as one program, and when that fails too the first error is reported.
std::vector<orvel_compiler::LoweredTileProgram> read_programs(const ProfileStepsOptions& options,
                                                              Progress& progress) {
  using Programs = std::vector<orvel_compiler::LoweredTileProgram>;
  orvel_io::Result<Programs> programs = [&] {
    const Stage stage(progress, orvel_support::str_cat("reading ", options.program.string()));
    return orvel_io::read_json_file<Programs>(options.program);
  }();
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

std::optional<std::vector<orvel_runtime::StaticProfileRegion>> read_regions(
    const ProfileStepsOptions& options, Progress& progress) {
  if (!options.regions) {
    return std::nullopt;
  }
  return read_document<std::vector<orvel_runtime::StaticProfileRegion>>(*options.regions, progress);
}

/// Every tile's steps, labelled when regions are given. The programs and the schedule are freed on
/// return, before the steps are written, so that the command never holds all three at once.
std::vector<orvel_runtime::TileProfileSteps> every_tile_steps(const ProfileStepsOptions& options,
                                                              Progress& progress) {
  const auto programs = read_programs(options, progress);
  const auto schedule = read_document<orvel_compiler::Schedule>(options.schedule, progress);
  const auto regions = read_regions(options, progress);
  const Stage stage(progress, "sequencing profile steps");
  auto tiles = checked(
      orvel_runtime::profile_steps_of_tiles(schedule, programs, granularity(options.granularity)));
  if (regions) {
    for (auto& tile : tiles) {
      checked(orvel_runtime::annotate_semantic_regions(tile.steps, *regions));
    }
  }
  return tiles;
}

void run(const ProfileStepsOptions& options, Progress& progress) {
  std::vector<std::filesystem::path> inputs{options.program, options.schedule};
  if (options.regions) {
    inputs.push_back(*options.regions);
  }
  OutputFiles outputs(inputs);
  const Output steps_file = outputs.open(options.output);

  if (options.all_tiles) {
    const auto tiles = every_tile_steps(options, progress);
    std::size_t steps = 0;
    std::size_t lowered = 0;
    for (const auto& tile : tiles) {
      steps += tile.steps.size();
      lowered += tile.boundaries.size();
    }
    write_document(steps_file, tiles, progress);
    outputs.commit();
    std::cout << orvel_support::str_cat(steps, " profile steps over ", lowered,
                                        " lowered steps of ", tiles.size(),
                                        tiles.size() == 1 ? " tile\n" : " tiles\n");
    return;
  }

  const auto program = read_program(options, progress);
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
  std::cout << orvel_support::str_cat(steps.steps.size(), " profile steps over ",
                                      steps.boundaries.size(), " lowered steps of tile ",
                                      program.tile, "\n");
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
      "--tile", options->tile, "The logical tile to take from a document of every tile's program");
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
