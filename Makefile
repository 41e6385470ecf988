# Two entry points for people: `make run` and `make test`. Both install what is missing,
# configure and build first.
BUILD     ?= build
JOBS      ?= $(shell nproc)
CMAKE_OPTS ?=

.PHONY: all deps configure build run test test-sanitize test-system fuzz fuzz-long bench clean

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_OPTS)

configure: $(BUILD)/CMakeCache.txt

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@./scripts/run-demo.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer, built with clang so the
# libFuzzer targets build in the same tree (their short CTest runs are part of this suite).
SANITIZE_OPTS = -DCMAKE_CXX_COMPILER=clang++ -DTESSIVO_SANITIZE=ON -DTESSIVO_WERROR=ON \
  -DTESSIVO_BUILD_FUZZ=ON -DTESSIVO_BUILD_BENCH=OFF
test-sanitize: deps
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(MAKE) test BUILD=build-sanitize CMAKE_OPTS="$(SANITIZE_OPTS)"

# The long system runs: the 60 s load test and the full byte and settings sweeps.
test-system: build
	@for t in $(BUILD)/tests/system/system_*_tests; do \
	  [ -x "$$t" ] || { echo "no system tests in $(BUILD)"; continue; }; \
	  echo "== $$t"; TESSIVO_SYSTEM_LONG=1 QT_QPA_PLATFORM=offscreen $$t || exit 1; done

# Each fuzz target of the sanitized tree for FUZZ_SECONDS (default 30).
FUZZ_SECONDS ?= 30
fuzz: deps
	$(MAKE) configure BUILD=build-sanitize CMAKE_OPTS="$(SANITIZE_OPTS)"
	TESSIVO_FUZZ_SECONDS=$(FUZZ_SECONDS) cmake --build build-sanitize -j 1 --target fuzz-run

# Each fuzz target of the sanitized tree to FUZZ_RUNS executions (default 10 million), FUZZ_JOBS
# targets at once; fails on the first finding. Takes hours: see docs/fuzzing.md.
FUZZ_RUNS ?= 10000000
FUZZ_JOBS ?= $(JOBS)
fuzz-long: deps
	$(MAKE) configure BUILD=build-sanitize CMAKE_OPTS="$(SANITIZE_OPTS)"
	TESSIVO_FUZZ_RUNS=$(FUZZ_RUNS) cmake --build build-sanitize -j $(FUZZ_JOBS) --target fuzz-long-run

bench: build
	@./scripts/run-bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-sanitize
