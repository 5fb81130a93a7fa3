#pragma once

/// Memory profiles as pictures: the tile picture and the board picture. The analysis they draw,
/// the peak of a tile, is `orvel_runtime::peak_use` in "orvel_runtime/memory_peak.hpp".

#include "orvel_views/board_memory_svg.hpp"
#include "orvel_views/tile_memory_svg.hpp"
