// The documents of the kinds in ORVEL_IO_GRAPH_KINDS (json.hpp).
#include "orvel_io/detail/document.hpp"

ORVEL_IO_GRAPH_KINDS(ORVEL_IO_INSTANTIATE_DOCUMENTS)
