# The two commands a newcomer needs: `make demo` and `make test`. Both install what is missing.
BUILD ?= build
CMAKE_FLAGS ?=
# mac-userland: nproc on Linux, sysctl on a Mac, where nproc is missing and the next one runs.
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
# Tests spend most of their time waiting (timeouts, retries and grace periods of their real
# length), so `make test` runs four of them per core.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 4 )))

.PHONY: all deps build test test-libcxx test-newest-deps test-sanitize fuzz demo bench clean format \
  format-check tidy

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DKIVO_WERROR=ON $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

# The product and the tests a Mac builds, again with clang and LLVM's libc++ 16 (Xcode 15's C++
# library) and warnings as errors, in build-libcxx/: what the Mac's library lacks fails here too.
test-libcxx:
	@JOBS=$(JOBS) scripts/test-libcxx.sh

# The sources a Mac builds, syntax only, against the newest Boost, fmt, fast_float and GoogleTest
# headers of Debian's unstable suite (unpacked into .cache/newest-deps/, not installed): what
# Homebrew's newer releases removed fails here too.
test-newest-deps:
	@JOBS=$(JOBS) scripts/test-newest-deps.sh

# The whole suite again under ASan+UBSan (build-asan/) and under TSan (build-tsan/).
test-sanitize: deps
	@JOBS=$(JOBS) scripts/test-sanitize.sh address thread

# The libFuzzer harnesses of fuzz/ with clang, ASan and UBSan, in build-fuzz/fuzz/;
# scripts/fuzz.sh runs one.
fuzz:
	@scripts/install-deps.sh clang libclang-rt-14-dev
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKIVO_FUZZ=ON \
	  -DKIVO_SANITIZE=address -DKIVO_TESTS=OFF -DKIVO_WERROR=ON
	cmake --build build-fuzz -j $(JOBS) --target fuzzers

demo: build
	@scripts/demo.sh $(BUILD)

# Every benchmark in Release mode (build-bench/), each figure beside its anchor and budget.
bench: deps
	@scripts/bench.sh

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

# Fails on a C++ file that clang-format would change, and on a form that macOS's bash 3.2 or BSD
# tools lack in a file that runs on a Mac (scripts/check-mac-userland.py; CI runs it first).
format-check:
	@scripts/check-format.sh

# clang-tidy with the repository's .clang-tidy over src/ and sim/, in build-tidy/.
tidy:
	@JOBS=$(JOBS) scripts/tidy.sh

clean:
	rm -rf $(BUILD)
