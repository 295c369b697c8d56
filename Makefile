# Thin wrappers over scripts/ and CMake. BUILD_DIR may be overridden.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build run test bench fuzz sanitize tsan clean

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

tsan:
	$(MAKE) test BUILD_DIR=build-tsan CMAKE_FLAGS="-DKESTRUNE_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug"

bench:
	@echo "bench: not yet"

# FUZZ_SECONDS per target (default 60); fails when any target finds a fault.
fuzz:
	@scripts/fuzz

clean:
	rm -rf build build-asan build-tsan
