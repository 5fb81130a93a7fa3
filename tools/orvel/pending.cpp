/*
 * Registers nothing: both functions leave the app as they received it.
 */
#include "tools/orvel/commands.hpp"
namespace orvel_tool {
void add_memory_profile(CLI::App&, Progress&) {}
void add_decode(CLI::App&, Progress&) {}
}  // namespace orvel_tool
