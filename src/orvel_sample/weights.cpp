#include "orvel_sample/weights.hpp"

#include <cmath>

#include "orvel_sample/random.hpp"

namespace orvel_sample {

namespace {

constexpr std::size_t RUN = 32;
/// Distinguishes the weights' stream from the board's.
constexpr std::uint64_t WEIGHTS_STREAM = 0x5745494748545321ULL;

/// A draw from [0, 1) with 24 random bits, exact in single precision.
float unit(Random& random) { return static_cast<float>(random.next() >> 40) * 0x1p-24F; }

}  // namespace

std::vector<float> sample_weights(std::size_t count, std::uint64_t seed) {
  Random random(seed, WEIGHTS_STREAM);
  std::vector<float> weights;
  weights.reserve(count);
  float magnitude = 1.0F;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % RUN == 0) {
      magnitude = std::ldexp(1.0F, static_cast<int>(random.between(0, 16)) - 12);
    }
    if (random.chance(1, 64)) {
      weights.push_back(0.0F);
      continue;
    }
    // The sum of four uniform draws, centred: close enough to normal for a weight.
    const float centred = unit(random) + unit(random) + unit(random) + unit(random) - 2.0F;
    const float outlier = random.chance(1, 512) ? 16.0F : 1.0F;
    weights.push_back(centred * magnitude * outlier);
  }
  return weights;
}

}  // namespace orvel_sample
