// Generated weights: deterministic, finite, and varied enough that F143 blocks differ in scale.

#include "orvel_sample/weights.hpp"

#include "tests/support/printers.hpp"

#include <cmath>
#include <cstddef>
#include <set>
#include <span>

#include "orvel_runtime/blocked_data/f143.hpp"

TEST_CASE("sample weights are a function of their seed, finite, with zeros and outliers") {
  const auto weights = orvel_sample::sample_weights(65536, 1);
  REQUIRE(weights.size() == 65536);
  CHECK(weights == orvel_sample::sample_weights(65536, 1));
  CHECK(weights != orvel_sample::sample_weights(65536, 2));
  // A shorter draw is the start of a longer one.
  const auto prefix = orvel_sample::sample_weights(100, 1);
  CHECK(std::equal(prefix.begin(), prefix.end(), weights.begin()));
  CHECK(orvel_sample::sample_weights(0, 1).empty());

  std::size_t zeros = 0;
  std::size_t negative = 0;
  std::size_t not_finite = 0;
  for (const float weight : weights) {
    not_finite += std::isfinite(weight) ? 0U : 1U;
    zeros += weight == 0.0F ? 1U : 0U;
    negative += weight < 0.0F ? 1U : 0U;
  }
  CHECK(not_finite == 0);
  // One in 64 is zero; the rest are as often negative as positive.
  CHECK(zeros > 65536 / 64 * 8 / 10);
  CHECK(zeros < 65536 / 64 * 12 / 10);
  CHECK(negative > 65536 * 45 / 100);
  CHECK(negative < 65536 * 55 / 100);

  // Runs of 32 share a magnitude, so blocks of 32 pick many different scales, all in range.
  std::set<int> scales;
  for (std::size_t start = 0; start < weights.size(); start += 32) {
    scales.insert(orvel_runtime::blocked_data::f143_scale(std::span(weights).subspan(start, 32)));
  }
  CHECK(scales.size() >= 15);
  CHECK(*scales.begin() >= -32);
  CHECK(*scales.rbegin() <= 31);
}
