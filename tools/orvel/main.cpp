// `orvel`: the operations of the runtime library on files, from a shell.

#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <string_view>

#include "orvel_runtime/error.hpp"
#include "orvel_support/str_cat.hpp"
#include "tools/orvel/commands.hpp"
#include "tools/orvel/failure.hpp"
#include "tools/orvel/output_files.hpp"
#include "tools/orvel/progress.hpp"

namespace {

/// Ends the run: flushes standard output, whose failure (a full disk, a closed pipe) is a
/// failure of the run too.
int finish(int status) {
  if (const int error = orvel_tool::finish_standard_output(); error != 0) {
    std::cerr << orvel_tool::printable_message(
                     orvel_support::str_cat("standard output: ", orvel_tool::system_message(error)))
              << '\n';
    return status == 0 ? orvel_tool::EXIT_USAGE : status;
  }
  return status;
}

/// Prints the message of a failed run, escaped and cut, after what the run printed before.
int failed(int status, std::string_view message) {
  orvel_tool::finish_standard_output();
  std::cerr << orvel_tool::printable_message(message) << '\n';
  return finish(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvel_tool;
  buffer_standard_output();
  remove_outputs_on_signals();
  Progress progress;
  CLI::App app("Operations of the Orvel runtime library on files.", "orvel");
  app.set_version_flag("--version", "orvel " ORVEL_VERSION, "Print the version and exit");
  app.require_subcommand(0, 1);
  app.footer(
      "Exit status: 0 on success, 1 when the operation reports an error, 2 for bad usage or a\n"
      "file that cannot be read or written. Run `orvel COMMAND --help` for an example of each.\n\n"
      "Example:\n"
      "  orvel sample demo --tiles 16\n"
      "  orvel validate demo/schedule.json\n\n" +
      std::string(LEFTOVER_TEMPORARIES));
  add_validate(app, progress);
  add_memory_profile(app, progress);
  add_relocate(app, progress);
  add_profile_steps(app, progress);
  add_decode(app, progress);
  add_f143(app, progress);
  add_sample(app, progress);
  add_report(app, progress);
  add_diff(app, progress);

  // The chosen subcommand runs inside `parse`, once its arguments are complete.
  try {
    app.parse(argc, argv);
    if (app.get_subcommands().empty()) {
      std::cerr << "A subcommand is required.\n\n" << app.help();
      return finish(EXIT_USAGE);
    }
    return finish(0);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) {
      // --help and --version.
      return finish(app.exit(error) == 0 ? 0 : EXIT_USAGE);
    }
    // The parser's message quotes the command line: escaped as every failure is.
    finish_standard_output();
    std::cerr << printable_message(error.what()) << "\nRun with --help for more information.\n";
    return finish(EXIT_USAGE);
  } catch (const Failure& failure) {
    return failed(failure.status, failure.message);
  } catch (const orvel_runtime::InternalError& error) {
    return failed(EXIT_OPERATION, error.what());
  } catch (const std::bad_alloc&) {
    return failed(EXIT_OPERATION, "orvel: out of memory");
  } catch (const std::exception& error) {
    return failed(EXIT_OPERATION, std::string("orvel: ") + error.what());
  }
}
