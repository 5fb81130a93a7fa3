# Every target installs what is missing first, so a fresh machine needs nothing else.
.PHONY: all deps selfcheck test install asan clang bench fuzz tidy docs format pictures clean

BUILD := build
FUZZ_SECONDS ?= 60

all: test

deps:
	@scripts/install-deps

selfcheck: deps
	cmake --preset default
	cmake --build --preset default --target orvel-runtime-selfcheck
	$(BUILD)/default/bin/orvel-runtime-selfcheck

test: deps
	cmake --preset default
	cmake --build --preset default
	ctest --preset default

# The library, its headers, the CMake package and the `orvel` command under PREFIX (bin/orvel).
PREFIX ?= /usr/local
install: deps
	cmake --preset default
	cmake --build --preset default --target orvel
	cmake --install $(BUILD)/default --prefix "$(PREFIX)"

asan: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

clang: deps
	cmake --preset clang
	cmake --build --preset clang
	ctest --preset clang

bench: deps
	cmake --preset default
	cmake --build --preset default --target orvel-bench orvel-command-bench orvel-decode-command-bench
	$(BUILD)/default/bin/orvel-bench
	$(BUILD)/default/bin/orvel-command-bench
	$(BUILD)/default/bin/orvel-decode-command-bench

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	scripts/run-fuzzers $(BUILD)/fuzz $(FUZZ_SECONDS)

tidy: deps
	cmake --preset clang
	scripts/run-clang-tidy $(BUILD)/clang

# The API reference of the public headers, from their /// comments; any Doxygen warning fails.
docs: deps
	rm -rf $(BUILD)/docs && mkdir -p $(BUILD)/docs
	ORVEL_VERSION=$$(sed -n 's/^project(orvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt) \
	  doxygen docs/Doxyfile || { cat $(BUILD)/docs/warnings.log; exit 1; }
	@echo "API reference: $(BUILD)/docs/html/index.html"

# The README's pictures: the sample board's memory, rendered by headless Chromium.
pictures: deps
	cmake --preset default
	cmake --build --preset default --target orvel-sample-pictures
	scripts/render-pictures $(BUILD)/default/bin/orvel-sample-pictures docs/images

format:
	find src selfcheck tests bench fuzz tools -name '*.[ch]pp' 2>/dev/null | xargs clang-format -i

clean:
	rm -rf $(BUILD)
