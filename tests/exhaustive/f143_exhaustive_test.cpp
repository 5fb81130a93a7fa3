// Every float pattern and every code: the block conversions, through the kernel they choose and
// through each kernel the processor runs, equal the scalar functions bit for bit.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "orvel_runtime/blocked_data/f143.hpp"
#include "orvel_runtime/blocked_data/f143_block.hpp"
#include "orvel_runtime/blocked_data/f143_kernels.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_runtime::blocked_data;

namespace {

// One more than a 32-bit integer can hold, hence the 64-bit type.
constexpr std::uint64_t PATTERN_COUNT = std::uint64_t{1} << 32;
// Divides the pattern count evenly, so each chunk is full and none reaches past the end.
constexpr std::uint64_t CHUNK = std::uint64_t{1} << 16;

struct Mismatch {
  std::uint32_t pattern = 0;
  int scale = 0;
  /// 0: the block function; 1 + k: kernel k.
  int path = 0;
  std::uint8_t block = 0;
  std::uint8_t scalar = 0;
};

/// The kernels this processor runs. Where it lacks the vector kernel, only the portable one can be
/// held to the scalar functions here.
std::vector<F143Kernel> runnable_kernels() {
  std::vector<F143Kernel> kernels{F143Kernel::Portable};
  if (f143_kernel_available(F143Kernel::Avx2)) {
    kernels.push_back(F143Kernel::Avx2);
  } else {
    MESSAGE("this processor does not run the AVX2 kernel; it is not checked");
  }
  return kernels;
}

/// Runs `work(first, last)` over [0, 2^32) in chunks on every core.
template <typename Work>
void for_every_pattern(const Work& work) {
  // Threads claim chunks from this shared counter, so a fast one simply takes more. It overshoots
  // the end by at most one chunk per thread, far from wrapping.
  std::atomic<std::uint64_t> next{0};
  // The reported core count may be 0, which would otherwise start no threads and test nothing.
  const unsigned thread_count = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < thread_count; ++t) {
    threads.emplace_back([&] {
      for (std::uint64_t first = next.fetch_add(CHUNK); first < PATTERN_COUNT;
           first = next.fetch_add(CHUNK)) {
        work(first, first + CHUNK);
      }
    });
  }
  // Joining keeps the captured references valid and lets the caller read the results without a
  // lock.
  for (auto& thread : threads) {
    thread.join();
  }
}

}  // namespace

TEST_CASE("the block encoder equals the scalar encoder for every float at scales 0, -32 and 31") {
  constexpr std::int8_t SCALES[] = {0, -32, 31};
  const std::vector<F143Kernel> kernels = runnable_kernels();
  std::atomic<std::uint64_t> mismatches{0};
  std::atomic<bool> failed_call{false};
  std::mutex first_mutex;
  std::optional<Mismatch> first;

  for_every_pattern([&](std::uint64_t begin, std::uint64_t end) {
    std::vector<float> values(CHUNK);
    std::vector<std::vector<std::uint8_t>> codes(1 + kernels.size(),
                                                 std::vector<std::uint8_t>(CHUNK));
    for (std::uint64_t pattern = begin; pattern < end; ++pattern) {
      values[pattern - begin] = std::bit_cast<float>(static_cast<std::uint32_t>(pattern));
    }
    for (const std::int8_t scale : SCALES) {
      bool called = f143_encode_block(values, scale, codes[0]).has_value();
      for (std::size_t k = 0; k < kernels.size(); ++k) {
        called = called && f143_encode_block_with(kernels[k], values, scale, codes[1 + k]);
      }
      if (!called) {
        failed_call = true;
        return;
      }
      std::uint64_t local = 0;
      for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint8_t scalar = f143_from_f32(values[i], scale);
        for (std::size_t path = 0; path < codes.size(); ++path) {
          if (codes[path][i] != scalar && local++ == 0) {
            const std::lock_guard lock(first_mutex);
            const Mismatch found{static_cast<std::uint32_t>(begin + i), scale,
                                 static_cast<int>(path), codes[path][i], scalar};
            if (!first || found.pattern < first->pattern) {
              first = found;
            }
          }
        }
      }
      mismatches += local;
    }
  });

  CHECK_FALSE(failed_call.load());
  if (first) {
    CAPTURE(first->pattern);
    CAPTURE(first->scale);
    CAPTURE(first->path);
    CAPTURE(static_cast<int>(first->block));
    CAPTURE(static_cast<int>(first->scalar));
    CHECK(mismatches.load() == 0);
  }
}

TEST_CASE("the block decoder equals the scalar decoder for every code at every scale") {
  std::vector<std::uint8_t> codes(256);
  for (std::size_t code = 0; code < codes.size(); ++code) {
    codes[code] = static_cast<std::uint8_t>(code);
  }
  // Twice over, shifted by one, so that every code also passes through the element-wise tail of
  // the vector loop.
  codes.insert(codes.end(), codes.begin(), codes.end());
  codes.erase(codes.begin());
  std::vector<float> values(codes.size());
  const std::vector<F143Kernel> kernels = runnable_kernels();
  // Beyond the scales the automatic choice yields, every 8-bit scale must agree as well.
  for (int scale = -128; scale <= 127; ++scale) {
    const auto block_scale = static_cast<std::int8_t>(scale);
    for (std::size_t path = 0; path <= kernels.size(); ++path) {
      CAPTURE(path);
      const auto decoded =
          path == 0 ? f143_decode_block(codes, block_scale, values)
                    : f143_decode_block_with(kernels[path - 1], codes, block_scale, values);
      REQUIRE(decoded.has_value());
      for (std::size_t code = 0; code < codes.size(); ++code) {
        CAPTURE(scale);
        CAPTURE(code);
        REQUIRE(std::bit_cast<std::uint32_t>(values[code]) ==
                std::bit_cast<std::uint32_t>(f143_to_f32(codes[code], block_scale)));
      }
    }
  }
}
