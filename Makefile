# Thin wrappers over scripts/ and CMake. BUILD_DIR may be overridden.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build run test bench fuzz sanitize tsan soak clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/kestrune

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

sanitize:
	$(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS="-DKESTRUNE_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug"

# The end-to-end tests (label e2e) under ThreadSanitizer: the real server with
# its event-loop threads, their HTTP clients and the shared statistics.
TSAN_DIR ?= build-tsan
tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=thread $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target e2e_tests
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $(TSAN_OPTIONS)" \
		ctest --output-on-failure -L e2e -j $(JOBS)

# A bounded soak (55000 requests) of a Release build against the bench upstream;
# fails when resident memory grows by more than 10 % after the first 5000.
SOAK_DIR ?= build-bench
soak: deps
	@cmake -S . -B $(SOAK_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BENCH=ON -DKESTRUNE_TESTS=OFF >/dev/null
	@cmake --build $(SOAK_DIR) -j $(JOBS) --target kestrune fake_upstream
	bench/soak --build $(SOAK_DIR)

# Load benchmark against nginx (bench/run): one table of figures and ratios.
bench:
	@scripts/install-deps --bench
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BENCH=ON -DKESTRUNE_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@python3 bench/run --build build-bench

# FUZZ_SECONDS per target (default 60); fails when any target finds a fault.
fuzz:
	@scripts/fuzz

clean:
	rm -rf build build-asan build-tsan build-fuzz
