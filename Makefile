# Two entry points for people: `make run` and `make test`. Both install what is missing,
# configure and build first.
BUILD     ?= build
JOBS      ?= $(shell nproc)
CMAKE_OPTS ?=

.PHONY: all deps configure build run test test-sanitize bench clean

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

test-sanitize: deps
	$(MAKE) test BUILD=build-sanitize CMAKE_OPTS="-DTESSIVO_SANITIZE=ON -DTESSIVO_WERROR=ON"

bench: build
	@./scripts/run-bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-sanitize
