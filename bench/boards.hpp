#pragma once

// The generated boards the benchmarks measure on.

#include <stdexcept>
#include <utility>

#include "orvel_sample/board.hpp"

namespace orvel_bench {

/// A generated board; a failure stops the benchmark run. Benchmarks keep the whole board while
/// they time: freeing most of its millions of small blocks would leave the allocator's free lists
/// long enough to slow every later large allocation down by milliseconds.
inline orvel_sample::Board generated_board(const orvel_sample::BoardOptions& options) {
  auto generated = orvel_sample::generate_board(options);
  if (!generated) {
    throw std::runtime_error(generated.error().message());
  }
  return std::move(*generated);
}

}  // namespace orvel_bench
