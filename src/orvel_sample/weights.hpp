#pragma once

/// Generated weights: float values as a quantizer meets them, for the F143 block conversion of
/// the command-line tool and for benchmarks.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvel_sample {

/// `count` weights, a function of `seed` alone. Values come in runs of 32 that share an order of
/// magnitude, from about 2^-12 to 2^4, so that blocks of any length see different scales; within
/// a run they are roughly normal around zero, with one value in 64 exactly zero and one in 512 an
/// outlier 16 times larger. All are finite.
std::vector<float> sample_weights(std::size_t count, std::uint64_t seed);

}  // namespace orvel_sample
