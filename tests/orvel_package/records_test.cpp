/*
 * Ties the tile-memory constants of two headers together, so that changing one side alone fails
 * here, and shows that copying a profile step is a deep copy.
 */
#include "orvel_package/profile.hpp"
#include "orvel_package/tile_memory.hpp"
#include "orvel_runtime/tile_memory.hpp"
#include "tests/support/printers.hpp"

TEST_CASE("the tile-memory map constants relate as the memory map says") {
  using namespace orvel_runtime;
  CHECK(TILE_MEMORY_BASE + orvel_package::TILE_MEMORY_SIZE == 0xE8000U);
  CHECK(EXECUTABLE_MEMORY_END < orvel_package::ORVEL21_INTERLEAVED_MEMORY_LIMIT);
  CHECK(orvel_package::ORVEL21_INTERLEAVED_MEMORY_LIMIT <
        TILE_MEMORY_BASE + orvel_package::TILE_MEMORY_SIZE);
  CHECK(TILE_MEMORY_BASE + TILE_HEADER_SIZE == 0x4C018U);
  CHECK(FIXED_RESERVED_START < RUNTIME_BASE);
  CHECK(EXECUTABLE_MEMORY_END % MEMORY_ELEMENT_SIZE == 0);
}

TEST_CASE("a copied profile step is equal and shares nothing") {
  orvel_package::ProfileStep step{
      3, 4, 1, "matmul", orvel_package::ProfileStepKind::Compute, "matmul_f16", {{"label", "qkv"}}};
  orvel_package::ProfileStep copy = step;
  CHECK(copy == step);
  // Equality alone would also hold for shared buffers, so the data pointers are compared first,
  // and the write through the copy then proves the original keeps "qkv".
  CHECK(copy.operation.data() != step.operation.data());
  CHECK(copy.metadata.data() != step.metadata.data());
  copy.metadata[0].value = "changed";
  CHECK(step.metadata[0].value == "qkv");
}
