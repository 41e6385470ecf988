# Two entry points for people: `make run` and `make test`. Both install what is missing,
# configure and build first: `make run` only the packages and programs it runs, `make test`
# the rest too.
BUILD     ?= build
JOBS      ?= $(shell nproc)
CMAKE_OPTS ?=

.PHONY: all deps deps-run configure build build-run run test test-sanitize test-system fuzz fuzz-long bench package clean

all: build

deps:
	@./scripts/install-deps.sh test

deps-run:
	@./scripts/install-deps.sh run

# A tree first configured by `make run` has no tests or benchmarks; the first `make test` in it
# turns them on, keeping what is built.
configure: deps
	@grep -qs '^TESSIVO_BUILD_TESTS:BOOL=ON$$' $(BUILD)/CMakeCache.txt || \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSIVO_BUILD_TESTS=ON \
	    -DTESSIVO_BUILD_BENCH=ON $(CMAKE_OPTS)

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# The host (with its window module and the emulator it links) and the client the demo names,
# built quietly: the progress only, the full log (in $(BUILD)/logs/) when a step fails.
RUN_TARGETS = tessivo-host dranvek-client
build-run: deps-run
	@[ -f $(BUILD)/CMakeCache.txt ] || \
	  ./scripts/quiet-build.sh $(BUILD)/logs/configure.log "Configuring" \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSIVO_BUILD_TESTS=OFF \
	    -DTESSIVO_BUILD_BENCH=OFF $(CMAKE_OPTS)
	@./scripts/quiet-build.sh $(BUILD)/logs/build-run.log "Building $(RUN_TARGETS)" \
	  cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)

run: build-run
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

# FLEET=N sets the number of hosts of the fleet row (20 unless given).
bench: build
	@TESSIVO_FLEET=$(FLEET) ./scripts/run-bench.sh $(BUILD)

# The Debian packages (tessivo, the libraries and their -dev packages, dranvek-client) in
# $(BUILD)/packages/, made by CPack from the built tree, then checked by lintian where it is
# installed (failing on its errors).
package: build
	rm -f $(BUILD)/packages/*.deb
	cd $(BUILD) && cpack -G DEB
	@if command -v lintian >/dev/null; then lintian --fail-on error $(BUILD)/packages/*.deb; fi
	@ls -1 $(BUILD)/packages/*.deb

clean:
	rm -rf $(BUILD) build-sanitize
