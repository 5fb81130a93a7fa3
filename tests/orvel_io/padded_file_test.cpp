// Files read into the reader's padded buffer: a pipe reports no size, so its content is read in
// growing steps; no byte may be lost or repeated at the steps, however long the input.
#include <sys/stat.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orvel_compiler/memory.hpp"
#include "orvel_io/json.hpp"
#include "orvel_support/str_cat.hpp"
#include "tests/orvel_io/temporary_directory.hpp"
#include "tests/support/printers.hpp"

namespace {

using orvel_io_test::TemporaryDirectory;

using Arenas = std::vector<orvel_compiler::MemoryArena>;

/// `count` arenas of distinct values, so that a lost or repeated byte changes the record.
Arenas arenas(std::size_t count) {
  Arenas out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({static_cast<std::uint32_t>(i * 7), static_cast<std::uint32_t>(i * 13 + 1),
                   i % 2 == 0 ? orvel_compiler::MemoryPlacement::Low
                              : orvel_compiler::MemoryPlacement::High});
  }
  return out;
}

/// Reads `text` as arenas through a named pipe that another thread writes.
orvel_io::Result<Arenas> read_through_pipe(const TemporaryDirectory& directory,
                                           const std::string& text) {
  const auto fifo = directory.path() / "pipe.json";
  std::filesystem::remove(fifo);
  REQUIRE(mkfifo(fifo.c_str(), 0600) == 0);
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);  // waits for the reader to open the pipe
    out << text;
  });
  auto read = orvel_io::read_json_file<Arenas>(fifo);
  writer.join();
  return read;
}

}  // namespace

TEST_CASE("a document from a pipe is read whole through every growing step") {
  const TemporaryDirectory directory("orvel-io-padded");
  // The first step holds 64 KiB; the steps double from there.
  constexpr std::size_t FIRST_STEP = std::size_t{64} * 1024;
  const Arenas small = arenas(100);
  const std::string document = orvel_io::to_json(small);
  REQUIRE(document.size() < FIRST_STEP - 1);
  for (const std::size_t size :
       {FIRST_STEP - 1, FIRST_STEP, FIRST_STEP + 1, 2 * FIRST_STEP + 1, 2 * FIRST_STEP + 2}) {
    CAPTURE(size);
    // Space after the document brings it to `size` bytes.
    const std::string text = document + std::string(size - document.size(), ' ');
    const auto read = read_through_pipe(directory, text);
    REQUIRE_MESSAGE(read.has_value(), read.error().message());
    CHECK((*read == small));
  }

  // Over 1 MiB: five steps of growth, and a fault at its last byte placed exactly.
  const Arenas large = arenas(30000);
  const std::string text = orvel_io::to_json(large);
  REQUIRE(text.size() > std::size_t{1024} * 1024);
  const auto read = read_through_pipe(directory, text);
  REQUIRE_MESSAGE(read.has_value(), read.error().message());
  CHECK((*read == large));
  const auto faulty = read_through_pipe(directory, text + " x");
  REQUIRE_FALSE(faulty.has_value());
  CHECK(faulty.error().message() ==
        orvel_support::str_cat("byte ", text.size() + 1,
                               ": expected the end of the document, found 'x'"));
}

TEST_CASE("a regular file is read whole at the sizes around its reported size") {
  const TemporaryDirectory directory("orvel-io-padded");
  const Arenas small = arenas(3);
  const std::string document = orvel_io::to_json(small);
  const auto path = directory.path() / "arenas.json";
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}, std::size_t{65536}}) {
    CAPTURE(extra);
    {
      std::ofstream out(path, std::ios::binary);
      out << document << std::string(extra, '\n');
    }
    const auto read = orvel_io::read_json_file<Arenas>(path);
    REQUIRE_MESSAGE(read.has_value(), read.error().message());
    CHECK((*read == small));
  }
}
