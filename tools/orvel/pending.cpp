#include "tools/orvel/commands.hpp"
namespace orvel_tool {
void add_validate(CLI::App&, Progress&) {}
void add_memory_profile(CLI::App&, Progress&) {}
void add_relocate(CLI::App&, Progress&) {}
void add_profile_steps(CLI::App&, Progress&) {}
void add_decode(CLI::App&, Progress&) {}
void add_sample(CLI::App&, Progress&) {}
}  // namespace orvel_tool
