// F143 block conversion and scale choice on 16 Mi elements (64 MiB of floats), each timed against
// baselines measured in the same run: memcpy of the same 64 MiB, a stream with the conversion's
// own traffic (encode reads 4n bytes and writes n, decode the reverse) and no arithmetic, the loop
// over the scalar function, or a plain maximum-of-absolute-values loop. Goals, printed beside the
// ratios: encode at most 1.0x memcpy and decode at most 0.9x, both at most 1.3x their stream.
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
#include "orvel_runtime/blocked_data/f143_kernels.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using orvel_runtime::blocked_data::f143_decode_block;
using orvel_runtime::blocked_data::f143_decode_block_with;
using orvel_runtime::blocked_data::f143_encode_block;
using orvel_runtime::blocked_data::f143_encode_block_with;
using orvel_runtime::blocked_data::f143_from_f32;
using orvel_runtime::blocked_data::f143_scale;
using orvel_runtime::blocked_data::F143Kernel;

constexpr std::size_t ELEMENTS = std::size_t{16} << 20;
constexpr std::int8_t SCALE = -3;

using orvel_bench::seconds;

/// Activations-like values spread over several binades with both signs, and a few zeros.
std::vector<float> sample_values() {
  std::vector<float> values(ELEMENTS);
  std::uint32_t state = 0x12345678;
  for (float& value : values) {
    state = state * 1664525u + 1013904223u;
    const float unit = static_cast<float>(state >> 8) / 16777216.0f;  // [0, 1)
    const float sign = (state & 1) != 0 ? -1.0f : 1.0f;
    value = sign * std::ldexp(unit, static_cast<int>(state >> 28) - 8);
  }
  return values;
}

std::vector<std::uint8_t> sample_codes() {
  std::vector<std::uint8_t> codes(ELEMENTS);
  std::uint32_t state = 0x9E3779B9;
  for (std::uint8_t& code : codes) {
    state = state * 1664525u + 1013904223u;
    code = static_cast<std::uint8_t>(state >> 24);
  }
  return codes;
}

/// memcpy of `bytes`, kept even though nothing reads the copy.
void copy_bytes(void* destination, const void* source, std::size_t bytes) {
  benchmark::DoNotOptimize(destination);
  std::memcpy(destination, source, bytes);
  benchmark::DoNotOptimize(destination);
  benchmark::ClobberMemory();
}

#if defined(__x86_64__)
/// Reads four bytes per element and writes one (the low byte of each float's bits), as fast as
/// the vector unit narrows: the traffic of encoding without its arithmetic.
__attribute__((target("avx2"))) void narrow_stream_avx2(const float* in, std::size_t count,
                                                        std::uint8_t* out) {
  const __m256i low = _mm256_set1_epi32(0xFF);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (std::size_t i = 0; i + 32 <= count; i += 32) {
    const __m256i a = _mm256_and_si256(_mm256_castps_si256(_mm256_loadu_ps(in + i)), low);
    const __m256i b = _mm256_and_si256(_mm256_castps_si256(_mm256_loadu_ps(in + i + 8)), low);
    const __m256i c = _mm256_and_si256(_mm256_castps_si256(_mm256_loadu_ps(in + i + 16)), low);
    const __m256i d = _mm256_and_si256(_mm256_castps_si256(_mm256_loadu_ps(in + i + 24)), low);
    const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_permutevar8x32_epi32(bytes, order));
  }
}

/// Reads one byte per element and writes four (the byte widened): decoding's traffic.
__attribute__((target("avx2"))) void widen_stream_avx2(const std::uint8_t* in, std::size_t count,
                                                       float* out) {
  for (std::size_t i = 0; i + 8 <= count; i += 8) {
    const __m256i wide =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i)));
    _mm256_storeu_ps(out + i, _mm256_castsi256_ps(wide));
  }
}
#endif

void narrow_stream(const float* in, std::size_t count, std::uint8_t* out) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) {
    narrow_stream_avx2(in, count, out);
    return;
  }
#endif
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, in + i, sizeof bits);
    out[i] = static_cast<std::uint8_t>(bits);
  }
}

void widen_stream(const std::uint8_t* in, std::size_t count, float* out) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) {
    widen_stream_avx2(in, count, out);
    return;
  }
#endif
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t bits = in[i];
    std::memcpy(out + i, &bits, sizeof bits);
  }
}

void set_counters(benchmark::State& state, double measured, double baseline, const char* ratio) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(ELEMENTS));
  state.counters["ns_per_element"] = benchmark::Counter(
      measured * 1e9 / (static_cast<double>(state.iterations()) * static_cast<double>(ELEMENTS)));
  state.counters[ratio] = benchmark::Counter(measured / baseline);
}

void BM_F143EncodeBlock(benchmark::State& state) {
  const std::vector<float> values = sample_values();
  std::vector<float> copy(ELEMENTS, 1.0f);
  std::vector<std::uint8_t> codes(ELEMENTS, 1);
  double encode = 0;
  double portable = 0;
  double copying = 0;
  double streaming = 0;
  double scalar = 0;
  for (auto _ : state) {
    copying += seconds([&] { copy_bytes(copy.data(), values.data(), ELEMENTS * sizeof(float)); });
    streaming += seconds([&] { narrow_stream(values.data(), ELEMENTS, codes.data()); });
    const double elapsed = seconds([&] {
      const auto result = f143_encode_block(values, SCALE, codes);
      benchmark::DoNotOptimize(result);
    });
    encode += elapsed;
    state.SetIterationTime(elapsed);
    portable += seconds([&] {
      const auto result = f143_encode_block_with(F143Kernel::Portable, values, SCALE, codes);
      benchmark::DoNotOptimize(result);
    });
    scalar += seconds([&] {
      for (std::size_t i = 0; i < ELEMENTS; ++i) {
        codes[i] = f143_from_f32(values[i], SCALE);
      }
    });
  }
  set_counters(state, encode, copying, "ratio_to_memcpy");
  state.counters["goal_memcpy_at_most"] = 1.0;
  state.counters["ratio_to_stream"] = encode / streaming;
  state.counters["goal_stream_at_most"] = 1.3;
  state.counters["portable_ratio_to_memcpy"] = portable / copying;
  state.counters["vector_kernel"] =
      orvel_runtime::blocked_data::f143_selected_kernel() == F143Kernel::Avx2 ? 1 : 0;
  state.counters["speedup_over_scalar"] = benchmark::Counter(scalar / encode);
}
BENCHMARK(BM_F143EncodeBlock)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_F143DecodeBlock(benchmark::State& state) {
  const std::vector<std::uint8_t> codes = sample_codes();
  const std::vector<float> source(ELEMENTS, 2.0f);
  std::vector<float> values(ELEMENTS, 1.0f);
  double decode = 0;
  double portable = 0;
  double copying = 0;
  double streaming = 0;
  for (auto _ : state) {
    copying += seconds([&] { copy_bytes(values.data(), source.data(), ELEMENTS * sizeof(float)); });
    streaming += seconds([&] { widen_stream(codes.data(), ELEMENTS, values.data()); });
    const double elapsed = seconds([&] {
      const auto result = f143_decode_block(codes, SCALE, values);
      benchmark::DoNotOptimize(result);
    });
    decode += elapsed;
    state.SetIterationTime(elapsed);
    portable += seconds([&] {
      const auto result = f143_decode_block_with(F143Kernel::Portable, codes, SCALE, values);
      benchmark::DoNotOptimize(result);
    });
  }
  set_counters(state, decode, copying, "ratio_to_memcpy");
  state.counters["goal_memcpy_at_most"] = 0.9;
  state.counters["ratio_to_stream"] = decode / streaming;
  state.counters["goal_stream_at_most"] = 1.3;
  state.counters["portable_ratio_to_memcpy"] = portable / copying;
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
