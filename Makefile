# Front door for people; the build itself is CMake (CMakePresets.json).
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build run test bench clean

all: build

build:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target pluck

# Runs the tool on the bundled examples: the tails of the lines that hold
# "status=" in examples/*.txt.
run: build
	cd examples && ../build/release/pluck status= '*.txt'

test:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	ctest --preset release -j $(JOBS)

# Times pluck against grep, ripgrep and a plain read on a generated corpus
# (build/bench/, about 3.4 GiB); knobs in bench/run.sh. Prints a Markdown
# table, also kept in build/bench/results.md.
bench:
	bench/run.sh

clean:
	rm -rf build
