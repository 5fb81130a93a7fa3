#pragma once

/// What placement and the memory profile share about host bindings.

#include <string_view>

namespace orvel_runtime {

/// The error of a binding slice whose physical tile no logical tile of the topology maps to.
inline constexpr std::string_view HOST_BINDING_TILE_MESSAGE =
    "host binding references a physical tile outside the topology";

}  // namespace orvel_runtime
