// The self-check executable: runs the registered checks of the runtime library.
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

int main(int argc, char** argv) {
  doctest::Context context;
  // Checks run, and are listed, in ascending byte-wise order of their registered names; the
  // command line may still override any option.
  context.setOption("order-by", "name");
  context.applyCommandLine(argc, argv);
  return context.run();
}
