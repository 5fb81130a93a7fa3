// F143 block conversion and scale choice on 16 Mi elements (64 MiB of floats), each timed against
// a baseline measured in the same run: memcpy of the same 64 MiB, the loop over the scalar
// function, or a plain maximum-of-absolute-values loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "bench/timing.hpp"
#include "orvel_runtime/blocked_data/f143.hpp"
#include "orvel_runtime/blocked_data/f143_block.hpp"

namespace {

using orvel_runtime::blocked_data::f143_decode_block;
using orvel_runtime::blocked_data::f143_encode_block;
using orvel_runtime::blocked_data::f143_from_f32;
using orvel_runtime::blocked_data::f143_scale;

// The float arrays take 64 MiB at this count, the one-byte code arrays 16 MiB.
constexpr std::size_t ELEMENTS = std::size_t{16} << 20;
constexpr std::int8_t SCALE = -3;

using orvel_bench::seconds;

/// Activations-like values spread over several binades with both signs, and a few zeros.
std::vector<float> sample_values() {
  std::vector<float> values(ELEMENTS);
  // A fixed seed gives every run the same values, so timings from different runs compare.
  std::uint32_t state = 0x12345678;
  for (float& value : values) {
    state = state * 1664525u + 1013904223u;
    // Dropping the low 8 bits leaves 24, which a float holds exactly, so the division by 2^24 is
    // exact and the largest result, 16777215/16777216, stays below 1.
    const float unit = static_cast<float>(state >> 8) / 16777216.0f;  // [0, 1)
    // This bit is not part of `unit`. The multiplier and the increment are both odd, so it flips
    // at each step and the signs alternate.
    const float sign = (state & 1) != 0 ? -1.0f : 1.0f;
    // The top four bits give an exponent from -8 to 7, so magnitudes stay below 128. For example,
    // state 0xC0000000 has unit 0.75 and exponent 12 - 8 = 4, which makes 12.
    value = sign * std::ldexp(unit, static_cast<int>(state >> 28) - 8);
  }
  return values;
}

std::vector<std::uint8_t> sample_codes() {
  std::vector<std::uint8_t> codes(ELEMENTS);
  std::uint32_t state = 0x9E3779B9;
  for (std::uint8_t& code : codes) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of this kind of generator repeat after short
    // periods.
    code = static_cast<std::uint8_t>(state >> 24);
  }
  return codes;
}

/// memcpy of `bytes`, kept even though nothing reads the copy.
void copy_bytes(void* destination, const void* source, std::size_t bytes) {
  benchmark::DoNotOptimize(destination);
  std::memcpy(destination, source, bytes);
  benchmark::DoNotOptimize(destination);
  // Makes the compiler treat the copy as really written to memory. It works because the pointer
  // was handed to DoNotOptimize first.
  benchmark::ClobberMemory();
}

// Both times are sums over the same iterations, so their ratio needs no division by the count.
// Call it after the loop, when the iteration count is final.
void set_counters(benchmark::State& state, double measured, double baseline, const char* ratio) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(ELEMENTS));
  state.counters["ns_per_element"] = benchmark::Counter(
      measured * 1e9 / (static_cast<double>(state.iterations()) * static_cast<double>(ELEMENTS)));
  state.counters[ratio] = benchmark::Counter(measured / baseline);
}

void BM_F143EncodeBlock(benchmark::State& state) {
  const std::vector<float> values = sample_values();
  // Filling the destination touches its pages now, so the first timed copy does not pay for page
  // faults.
  std::vector<float> copy(ELEMENTS, 1.0f);
  std::vector<std::uint8_t> codes(ELEMENTS, 1);
  double encode = 0;
  double copying = 0;
  double scalar = 0;
  for (auto _ : state) {
    copying += seconds([&] { copy_bytes(copy.data(), values.data(), ELEMENTS * sizeof(float)); });
    const double elapsed = seconds([&] {
      const auto result = f143_encode_block(values, SCALE, codes);
      benchmark::DoNotOptimize(result);
    });
    encode += elapsed;
    // Only the block encoder's time is reported as the iteration time; the memcpy and the scalar
    // loop serve the ratios alone.
    state.SetIterationTime(elapsed);
    scalar += seconds([&] {
      for (std::size_t i = 0; i < ELEMENTS; ++i) {
        codes[i] = f143_from_f32(values[i], SCALE);
      }
    });
  }
  set_counters(state, encode, copying, "ratio_to_memcpy");
  state.counters["speedup_over_scalar"] = benchmark::Counter(scalar / encode);
}
// Without manual time the library would report the whole loop body, baselines included.
BENCHMARK(BM_F143EncodeBlock)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_F143DecodeBlock(benchmark::State& state) {
  const std::vector<std::uint8_t> codes = sample_codes();
  const std::vector<float> source(ELEMENTS, 2.0f);
  std::vector<float> values(ELEMENTS, 1.0f);
  double decode = 0;
  double copying = 0;
  for (auto _ : state) {
    // The copy writes the same destination that decoding then fills, so both pay for storing 64
    // MiB into the same pages.
    copying += seconds([&] { copy_bytes(values.data(), source.data(), ELEMENTS * sizeof(float)); });
    const double elapsed = seconds([&] {
      const auto result = f143_decode_block(codes, SCALE, values);
      benchmark::DoNotOptimize(result);
    });
    decode += elapsed;
    state.SetIterationTime(elapsed);
  }
  set_counters(state, decode, copying, "ratio_to_memcpy");
}
BENCHMARK(BM_F143DecodeBlock)->UseManualTime()->Iterations(16)->Unit(benchmark::kMillisecond);

void BM_F143Scale(benchmark::State& state) {
  const std::vector<float> values = sample_values();
  double choosing = 0;
  double plain = 0;
  for (auto _ : state) {
    plain += seconds([&] {
      float maximum = 0.0f;
      for (const float value : values) {
        maximum = std::max(maximum, std::fabs(value));
      }
      // The maximum is not used afterwards, so without this the compiler could drop the baseline
      // loop.
      benchmark::DoNotOptimize(maximum);
    });
    const double elapsed = seconds([&] {
      const std::int8_t scale = f143_scale(values);
      benchmark::DoNotOptimize(scale);
    });
    choosing += elapsed;
    state.SetIterationTime(elapsed);
  }
  set_counters(state, choosing, plain, "ratio_to_max_abs_loop");
}
BENCHMARK(BM_F143Scale)->UseManualTime()->Iterations(16)->Unit(benchmark::kMillisecond);

}  // namespace
