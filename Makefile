# Front door for people; the build itself is CMake (CMakePresets.json).
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build run test test-release test-asan clean

all: build

build:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target pluck

# Runs the tool on the bundled examples: the tails of the lines that hold
# "status=" in examples/*.txt.
run: build
	cd examples && ../build/release/pluck status= '*.txt'

# Every suite, on the release build and again under AddressSanitizer and
# UndefinedBehaviorSanitizer, where any report fails the run.
test: test-release test-asan

test-release:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	ctest --preset release -j $(JOBS)

test-asan:
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

clean:
	rm -rf build
