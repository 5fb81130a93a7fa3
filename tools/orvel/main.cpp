// `orvel`: the operations of the runtime library on files, from a shell.

#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <new>

#include "orvel_runtime/error.hpp"
#include "tools/orvel/commands.hpp"
#include "tools/orvel/failure.hpp"
#include "tools/orvel/output_files.hpp"
#include "tools/orvel/progress.hpp"

int main(int argc, char** argv) {
  using namespace orvel_tool;
  Progress progress;
  CLI::App app("Operations of the Orvel runtime library on files.", "orvel");
  app.set_version_flag("--version", "orvel " ORVEL_VERSION, "Print the version and exit");
  app.require_subcommand(0, 1);
  app.footer(
      "Exit status: 0 on success, 1 when the operation reports an error, 2 for bad usage or a\n"
      "file that cannot be read or written. Run `orvel COMMAND --help` for an example of each.\n\n"
      "Example:\n"
      "  orvel sample demo --tiles 16\n"
      "  orvel validate demo/schedule.json");
  add_validate(app, progress);
  add_memory_profile(app, progress);
  add_relocate(app, progress);
  add_profile_steps(app, progress);
  add_decode(app, progress);
  add_f143(app, progress);
  add_sample(app, progress);
  add_report(app, progress);
  add_diff(app, progress);
  remove_outputs_on_signals();

  // The chosen subcommand runs inside `parse`, once its arguments are complete.
  try {
    app.parse(argc, argv);
    if (app.get_subcommands().empty()) {
      std::cerr << "A subcommand is required.\n\n" << app.help();
      return EXIT_USAGE;
    }
    return 0;
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : EXIT_USAGE;
  } catch (const Failure& failure) {
    std::cout.flush();
    std::cerr << failure.message << '\n';
    return failure.status;
  } catch (const orvel_runtime::InternalError& error) {
    std::cout.flush();
    std::cerr << error.what() << '\n';
    return EXIT_OPERATION;
  } catch (const std::bad_alloc&) {
    std::cerr << "orvel: out of memory\n";
    return EXIT_OPERATION;
  } catch (const std::exception& error) {
    std::cerr << "orvel: " << error.what() << '\n';
    return EXIT_OPERATION;
  }
}
