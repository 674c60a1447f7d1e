# Two entry points for a fresh Debian 12 machine: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Tests at once: most tests spend their time waiting (on their own X server,
# loopback peers, ffmpeg children, real-time players), so twice the cores
# keeps the machine busy; the tests that keep cores busy themselves claim
# more than one slot (CTest PROCESSORS in their folder's CMakeLists.txt).
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
# Debug information of the g++ tree: full (-g) or lines (file and line only,
# about a quarter less compile time; CI uses it).
DEBUG_INFO ?= full
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench test-asan test-both ci-warm test-tsan tsan fuzz fuzz-ci clean

all: build

deps:
	@scripts/deps.sh

# Configuring every time is cheap and picks up subsystem folders that
# appeared since the last run.
configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
		-DVELMARINTH_DEBUG_INFO=$(DEBUG_INFO) $(CMAKE_FLAGS) > $(BUILD_DIR).configure.log 2>&1 \
		|| { cat $(BUILD_DIR).configure.log; exit 1; }

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# `make run` builds the program alone (what it starts beside it, the local
# account service, is a script): a new user waits for a window, not for the
# few hundred test programs `make build` and `make test` also make.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target velmarinth
	@scripts/run.sh $(BUILD_DIR)

test: build
	scripts/ctest-run.sh $(BUILD_DIR) $(TEST_JOBS) $(CTEST_ARGS)
	@if command -v clang++ >/dev/null 2>&1; then $(MAKE) --no-print-directory fuzz-ci; \
	 else echo "fuzz: clang++ not found, the bounded fuzz pass is skipped"; fi

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target velmarinth_benchmarks
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# Sanitizer builds; the first report fails its test.
# One clang tree, $(ASAN_DIR), serves both the libFuzzer targets under fuzz/
# and the whole suite under AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer: everything in it carries ASan, UBSan and the
# fuzzer's coverage instrumentation, so CI builds two trees, not three.
# test-asan: the whole suite there (ASAN_CTEST_ARGS narrows it, e.g. -L media).
# fuzz-ci: a bounded pass over every fuzz target (part of `make test`);
# fuzz: FUZZ_SECONDS per target (or FUZZ_RUNS inputs, whichever ends first),
# inputs found are kept in $(ASAN_DIR)/fuzz-work/<target>/corpus for the
# next run.
# test-tsan: the tests labelled "threads" under ThreadSanitizer, own tree.
ASAN_DIR ?= build-asan
FUZZ_DIR ?= $(ASAN_DIR)
ASAN_CTEST_ARGS ?=
FUZZ_CI_RUNS ?= 200000
FUZZ_CI_SECONDS ?= 5
FUZZ_SECONDS ?= 600
FUZZ_RUNS ?= -1
SANITIZER_CONFIGURE = CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DVELMARINTH_SANITIZE=address,undefined -DVELMARINTH_FUZZ=ON -DVELMARINTH_BUILD_BENCH=OFF $(CMAKE_FLAGS)

test-asan: deps
	@$(SANITIZER_CONFIGURE) > $(FUZZ_DIR).configure.log 2>&1 || { cat $(FUZZ_DIR).configure.log; exit 1; }
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	scripts/ctest-run.sh $(FUZZ_DIR) $(TEST_JOBS) -LE fuzz $(ASAN_CTEST_ARGS)

fuzz-ci: deps
	@$(SANITIZER_CONFIGURE) -DVELMARINTH_FUZZ_RUNS=$(FUZZ_CI_RUNS) -DVELMARINTH_FUZZ_SECONDS=$(FUZZ_CI_SECONDS) \
		> $(FUZZ_DIR).configure.log 2>&1 || { cat $(FUZZ_DIR).configure.log; exit 1; }
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target velmarinth_fuzz_targets
	cd $(FUZZ_DIR) && { ctest --output-on-failure -j $(JOBS) -L fuzz $(FUZZ_CTEST_ARGS) || { $(CURDIR)/scripts/ctest-failures.sh .; exit 1; }; }

fuzz: deps
	@$(SANITIZER_CONFIGURE) -DVELMARINTH_FUZZ_RUNS=$(FUZZ_RUNS) -DVELMARINTH_FUZZ_SECONDS=$(FUZZ_SECONDS) \
		> $(FUZZ_DIR).configure.log 2>&1 || { cat $(FUZZ_DIR).configure.log; exit 1; }
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target velmarinth_fuzz_targets
	cd $(FUZZ_DIR) && { ctest --output-on-failure -j $(JOBS) -L fuzz $(FUZZ_CTEST_ARGS) || { $(CURDIR)/scripts/ctest-failures.sh .; exit 1; }; }

# test-both: what `make test` and `make test-asan` run (the g++ suite, the
# bounded fuzz pass, the suite under the sanitizers), as one CTest run over
# both trees in $(BOTH_DIR): the sanitizer tree builds at the lowest CPU
# priority while the g++ suite runs (most of its tests wait on their own X
# server, peers and players), and one scheduler sized to the cores keeps
# PROCESSORS, RUN_SERIAL and the check that no test left a process running
# whole across both (the sanitizer tree's tests are named NAME@build-asan
# there). The g++ tree must be built first (`make
# build`), as .ci/run does. BOTH_SANITIZER_LABELS (e.g. "threads;parsers":
# threaded code and the readers of outside input) narrows the sanitizer half
# to the tests with those labels and the fuzz pass, and says so; CI does not
# need it on 2 cores (docs/DEVELOPING.md, "CI and build time").
# ci-warm: builds both trees without running a test, which fills the
# compiler cache a fresh clone (as CI makes) then reuses.
BOTH_DIR ?= build-both
BOTH_SANITIZER_LABELS ?=

test-both: deps
	@$(SANITIZER_CONFIGURE) -DVELMARINTH_FUZZ_RUNS=$(FUZZ_CI_RUNS) -DVELMARINTH_FUZZ_SECONDS=$(FUZZ_CI_SECONDS) \
		> $(FUZZ_DIR).configure.log 2>&1 || { cat $(FUZZ_DIR).configure.log; exit 1; }
	@scripts/ctest-trees.py write $(BOTH_DIR) $(BUILD_DIR) $(FUZZ_DIR) --jobs $(JOBS) \
		--labels "$(BOTH_SANITIZER_LABELS)" $(if $(CI_PHASES),--phases $(CI_PHASES))
	scripts/ctest-run.sh $(BOTH_DIR) $(TEST_JOBS) $(CTEST_ARGS)

ci-warm: DEBUG_INFO = lines
ci-warm: build
	@$(SANITIZER_CONFIGURE) -DVELMARINTH_FUZZ_RUNS=$(FUZZ_CI_RUNS) -DVELMARINTH_FUZZ_SECONDS=$(FUZZ_CI_SECONDS) \
		> $(FUZZ_DIR).configure.log 2>&1 || { cat $(FUZZ_DIR).configure.log; exit 1; }
	cmake --build $(FUZZ_DIR) -j $(JOBS)

TSAN_DIR ?= build-tsan
test-tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARINTH_SANITIZE=thread \
	      -DVELMARINTH_BUILD_BENCH=OFF $(CMAKE_FLAGS) > $(TSAN_DIR).configure.log 2>&1 \
		|| { cat $(TSAN_DIR).configure.log; exit 1; }
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) -L threads $(CTEST_ARGS)
# The old name of test-tsan.
tsan: test-tsan

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(BOTH_DIR)
