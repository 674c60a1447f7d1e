# Two entry points for a fresh Debian 12 machine: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench test-asan test-tsan tsan fuzz fuzz-ci clean

all: build

deps:
	@scripts/deps.sh

# Configuring every time is cheap and picks up subsystem folders that
# appeared since the last run.
configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) > $(BUILD_DIR).configure.log 2>&1 \
		|| { cat $(BUILD_DIR).configure.log; exit 1; }

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@scripts/run.sh $(BUILD_DIR)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)
	@if command -v clang++ >/dev/null 2>&1; then $(MAKE) --no-print-directory fuzz-ci; \
	 else echo "fuzz: clang++ not found, the bounded fuzz pass is skipped"; fi

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# Sanitizer builds, each in its own tree; the first report fails its test.
# test-asan: the whole suite under AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer (ASAN_CTEST_ARGS narrows it, e.g. -L media).
# test-tsan: the tests labelled "threads" under ThreadSanitizer.
ASAN_DIR ?= build-asan
ASAN_CTEST_ARGS ?=
test-asan: deps
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARINTH_SANITIZE=address,undefined \
	      -DVELMARINTH_BUILD_BENCH=OFF $(CMAKE_FLAGS) > $(ASAN_DIR).configure.log 2>&1 \
		|| { cat $(ASAN_DIR).configure.log; exit 1; }
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS) $(ASAN_CTEST_ARGS)

TSAN_DIR ?= build-tsan
test-tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARINTH_SANITIZE=thread \
	      -DVELMARINTH_BUILD_BENCH=OFF $(CMAKE_FLAGS) > $(TSAN_DIR).configure.log 2>&1 \
		|| { cat $(TSAN_DIR).configure.log; exit 1; }
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) -L threads $(CTEST_ARGS)
# The old name of test-tsan.
tsan: test-tsan

# libFuzzer targets (fuzz/), built with clang, ASan and UBSan in their own
# tree. fuzz-ci: a bounded pass over every target (part of `make test` when
# clang is installed); fuzz: FUZZ_SECONDS per target (or FUZZ_RUNS inputs,
# whichever ends first), inputs found are kept in
# $(FUZZ_DIR)/fuzz-work/<target>/corpus for the next run.
FUZZ_DIR ?= build-fuzz
FUZZ_CI_RUNS ?= 200000
FUZZ_CI_SECONDS ?= 5
FUZZ_SECONDS ?= 600
FUZZ_RUNS ?= -1
FUZZ_CONFIGURE = CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DVELMARINTH_FUZZ=ON -DVELMARINTH_BUILD_TESTS=OFF -DVELMARINTH_BUILD_BENCH=OFF $(CMAKE_FLAGS)
fuzz-ci: deps
	@$(FUZZ_CONFIGURE) -DVELMARINTH_FUZZ_RUNS=$(FUZZ_CI_RUNS) -DVELMARINTH_FUZZ_SECONDS=$(FUZZ_CI_SECONDS) \
		> $(FUZZ_DIR).configure.log 2>&1 || { cat $(FUZZ_DIR).configure.log; exit 1; }
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target velmarinth_fuzz_targets
	cd $(FUZZ_DIR) && ctest --output-on-failure -j $(JOBS) -L fuzz $(FUZZ_CTEST_ARGS)

fuzz: deps
	@$(FUZZ_CONFIGURE) -DVELMARINTH_FUZZ_RUNS=$(FUZZ_RUNS) -DVELMARINTH_FUZZ_SECONDS=$(FUZZ_SECONDS) \
		> $(FUZZ_DIR).configure.log 2>&1 || { cat $(FUZZ_DIR).configure.log; exit 1; }
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target velmarinth_fuzz_targets
	cd $(FUZZ_DIR) && ctest --output-on-failure -j $(JOBS) -L fuzz $(FUZZ_CTEST_ARGS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
