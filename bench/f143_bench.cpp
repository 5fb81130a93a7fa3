// F143 block conversion and scale choice on 16 Mi elements (64 MiB of floats), each timed against
// baselines measured in the same run: memcpy of the same 64 MiB, a stream with the conversion's
// own traffic (encode reads 4n bytes and writes n, decode the reverse) and no arithmetic, the loop
// over the scalar function, or a plain maximum-of-absolute-values loop. Goals, printed beside the
// ratios with whether each is met: encode at most 1.0x memcpy and decode at most 0.9x, both at
// most 1.3x their stream.
//
// Every timed run starts from the same state of the caches: a 64 MiB buffer (twice the last-level
// cache) is read just before it, so that no run finds its inputs cached nor pays for writing back
// what the run before it left dirty. Ratios are taken between the best times of each; the
// conversions and their streams run several times per iteration, in turns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "bench/timing.hpp"
#include "bench/tools/command_run.hpp"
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
/// Conversions and their streams, taken in turns, per iteration: on a shared machine the memory
/// bandwidth varies from one run to the next, and the best of many runs settles.
constexpr int ROUNDS = 4;

using orvel_bench::BestTime;
using orvel_bench::seconds;

/// Reads a buffer twice the size of the last-level cache, so that the next timed run finds
/// neither its own data nor dirty lines of the run before it in the caches.
void flush_caches() {
  static std::vector<std::uint64_t> buffer(std::size_t{8} << 20, 1);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < buffer.size(); i += 8) {  // one read per 64-byte line
    sum += buffer[i];
  }
  benchmark::DoNotOptimize(sum);
}

/// Seconds that `work` takes, from caches flushed just before.
template <typename Work>
double cold_seconds(const Work& work) {
  flush_caches();
  return seconds(work);
}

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

const char* kernel_name(F143Kernel kernel) {
  switch (kernel) {
    case F143Kernel::Avx512:
      return "AVX-512 kernel";
    case F143Kernel::Avx2:
      return "AVX2 kernel";
    case F143Kernel::Portable:
      break;
  }
  return "portable kernel";
}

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

/// Items and time per element of the best run, `measured` seconds.
void set_rate(benchmark::State& state, double measured) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(ELEMENTS));
  state.counters["ns_per_element"] =
      benchmark::Counter(measured * 1e9 / static_cast<double>(ELEMENTS));
}

/// One ratio with its goal, as counters ("<name>", "<name>_goal_at_most" and "<name>_goal_met",
/// 1 or 0) and as a phrase for the label: "1.08x stream (goal <= 1.3: met)".
std::string ratio_with_goal(benchmark::State& state, const std::string& name, const char* baseline,
                            double ratio, double goal) {
  const bool met = ratio <= goal;
  state.counters[name] = ratio;
  state.counters[name + "_goal_at_most"] = goal;
  state.counters[name + "_goal_met"] = met ? 1 : 0;
  char text[96];
  std::snprintf(text, sizeof text, "%.2fx %s (goal <= %.1f: %s)", ratio, baseline, goal,
                met ? "met" : "NOT met");
  return text;
}

/// Runs `stream` and `convert` ROUNDS times in turns, each from flushed caches, keeping their best
/// times; returns the last time of `convert`, for the benchmark library.
template <typename Stream, typename Convert>
double in_turns(BestTime& streaming, BestTime& converting, const Stream& stream,
                const Convert& convert) {
  double elapsed = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    streaming.add(cold_seconds(stream));
    elapsed = cold_seconds(convert);
    converting.add(elapsed);
  }
  return elapsed;
}

/// The rate, the ratios with their goals, the portable kernel's ratio and the label of a
/// conversion (`what`: "encode" or "decode") against its baselines.
void report_conversion(benchmark::State& state, const char* what, const BestTime& converting,
                       const BestTime& copying, const BestTime& streaming, const BestTime& portable,
                       double memcpy_goal) {
  set_rate(state, converting.seconds);
  const std::string to_memcpy = ratio_with_goal(state, "ratio_to_memcpy", "memcpy",
                                                converting.seconds / copying.seconds, memcpy_goal);
  const std::string to_stream = ratio_with_goal(state, "ratio_to_stream", "stream",
                                                converting.seconds / streaming.seconds, 1.3);
  state.counters["portable_ratio_to_memcpy"] = portable.seconds / copying.seconds;
  state.counters["vector_kernel"] =
      static_cast<double>(orvel_runtime::blocked_data::f143_selected_kernel());
  state.SetLabel(std::string(what) + " " + to_memcpy + ", " + to_stream + ", " +
                 kernel_name(orvel_runtime::blocked_data::f143_selected_kernel()) + ", load " +
                 orvel_bench::load_average());
}

void BM_F143EncodeBlock(benchmark::State& state) {
  const std::vector<float> values = sample_values();
  std::vector<float> copy(ELEMENTS, 1.0f);
  std::vector<std::uint8_t> codes(ELEMENTS, 1);
  BestTime encode;
  BestTime portable;
  BestTime copying;
  BestTime streaming;
  BestTime scalar;
  for (auto _ : state) {
    copying.add(
        cold_seconds([&] { copy_bytes(copy.data(), values.data(), ELEMENTS * sizeof(float)); }));
    state.SetIterationTime(in_turns(
        streaming, encode, [&] { narrow_stream(values.data(), ELEMENTS, codes.data()); },
        [&] {
          const auto result = f143_encode_block(values, SCALE, codes);
          benchmark::DoNotOptimize(result);
        }));
    portable.add(cold_seconds([&] {
      const auto result = f143_encode_block_with(F143Kernel::Portable, values, SCALE, codes);
      benchmark::DoNotOptimize(result);
    }));
    scalar.add(cold_seconds([&] {
      for (std::size_t i = 0; i < ELEMENTS; ++i) {
        codes[i] = f143_from_f32(values[i], SCALE);
      }
    }));
  }
  report_conversion(state, "encode", encode, copying, streaming, portable, 1.0);
  state.counters["speedup_over_scalar"] = scalar.seconds / encode.seconds;
}
BENCHMARK(BM_F143EncodeBlock)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_F143DecodeBlock(benchmark::State& state) {
  const std::vector<std::uint8_t> codes = sample_codes();
  const std::vector<float> source(ELEMENTS, 2.0f);
  std::vector<float> values(ELEMENTS, 1.0f);
  BestTime decode;
  BestTime portable;
  BestTime copying;
  BestTime streaming;
  for (auto _ : state) {
    copying.add(
        cold_seconds([&] { copy_bytes(values.data(), source.data(), ELEMENTS * sizeof(float)); }));
    state.SetIterationTime(in_turns(
        streaming, decode, [&] { widen_stream(codes.data(), ELEMENTS, values.data()); },
        [&] {
          const auto result = f143_decode_block(codes, SCALE, values);
          benchmark::DoNotOptimize(result);
        }));
    portable.add(cold_seconds([&] {
      const auto result = f143_decode_block_with(F143Kernel::Portable, codes, SCALE, values);
      benchmark::DoNotOptimize(result);
    }));
  }
  report_conversion(state, "decode", decode, copying, streaming, portable, 0.9);
}
BENCHMARK(BM_F143DecodeBlock)->UseManualTime()->Iterations(16)->Unit(benchmark::kMillisecond);

void BM_F143Scale(benchmark::State& state) {
  const std::vector<float> values = sample_values();
  BestTime choosing;
  BestTime plain;
  for (auto _ : state) {
    plain.add(cold_seconds([&] {
      float maximum = 0.0f;
      for (const float value : values) {
        maximum = std::max(maximum, std::fabs(value));
      }
      benchmark::DoNotOptimize(maximum);
    }));
    const double elapsed = cold_seconds([&] {
      const std::int8_t scale = f143_scale(values);
      benchmark::DoNotOptimize(scale);
    });
    choosing.add(elapsed);
    state.SetIterationTime(elapsed);
  }
  set_rate(state, choosing.seconds);
  state.counters["ratio_to_max_abs_loop"] = choosing.seconds / plain.seconds;
}
BENCHMARK(BM_F143Scale)->UseManualTime()->Iterations(16)->Unit(benchmark::kMillisecond);

}  // namespace
