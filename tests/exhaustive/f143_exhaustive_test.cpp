// Every float pattern and every code: the block conversions equal the scalar functions bit for bit.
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
  std::uint8_t block = 0;
  std::uint8_t scalar = 0;
};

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
  std::atomic<std::uint64_t> mismatches{0};
  std::atomic<bool> failed_call{false};
  std::mutex first_mutex;
  std::optional<Mismatch> first;

  for_every_pattern([&](std::uint64_t begin, std::uint64_t end) {
    // Allocated per chunk, so threads share no buffers.
    std::vector<float> values(CHUNK);
    std::vector<std::uint8_t> codes(CHUNK);
    for (std::uint64_t pattern = begin; pattern < end; ++pattern) {
      // Reinterprets the bits, which brings in infinities, NaNs and both zeros.
      values[pattern - begin] = std::bit_cast<float>(static_cast<std::uint32_t>(pattern));
    }
    for (const std::int8_t scale : SCALES) {
      if (!f143_encode_block(values, scale, codes)) {
        failed_call = true;
        // Abandons this chunk only; the flag fails the test after all threads have finished.
        return;
      }
      std::uint64_t local = 0;
      for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint8_t scalar = f143_from_f32(values[i], scale);
        if (codes[i] != scalar) {
          // Only the first mismatch of a chunk at each scale takes the lock. Patterns rise within
          // a chunk, so it is also the lowest there.
          if (local++ == 0) {
            const std::lock_guard lock(first_mutex);
            const Mismatch found{static_cast<std::uint32_t>(begin + i), scale, codes[i], scalar};
            // Chunks finish in any order, so the smallest pattern is kept to make the report
            // repeatable.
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
    CAPTURE(static_cast<int>(first->block));
    CAPTURE(static_cast<int>(first->scalar));
    // Stays inside the branch so that the captured values are still in scope when it fails.
    CHECK(mismatches.load() == 0);
  }
}

TEST_CASE("the block decoder equals the scalar decoder for every code at every scale") {
  std::vector<std::uint8_t> codes(256);
  for (std::size_t code = 0; code < codes.size(); ++code) {
    codes[code] = static_cast<std::uint8_t>(code);
  }
  std::vector<float> values(256);
  // Beyond the scales the automatic choice yields, every 8-bit scale must agree as well.
  for (int scale = -128; scale <= 127; ++scale) {
    // The loop counts in int because an 8-bit counter could never exceed 127 and would not end.
    const auto block_scale = static_cast<std::int8_t>(scale);
    REQUIRE(f143_decode_block(codes, block_scale, values));
    for (std::size_t code = 0; code < codes.size(); ++code) {
      CAPTURE(scale);
      CAPTURE(code);
      // Compares bits, since a NaN is unequal to itself and the two zeros compare equal as floats.
      REQUIRE(std::bit_cast<std::uint32_t>(values[code]) ==
              std::bit_cast<std::uint32_t>(f143_to_f32(codes[code], block_scale)));
    }
  }
}
