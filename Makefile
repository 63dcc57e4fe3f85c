# Front door for people; the build itself is CMake (CMakePresets.json).
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build run test clean windows test-windows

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

clean:
	rm -rf build

# Cross-builds build/windows/pluck.exe with mingw-w64; it runs under Wine.
windows:
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS) --target pluck

# The Windows build end to end under Wine.
test-windows: windows
	bash tests/windows_e2e.sh build/windows/pluck.exe
