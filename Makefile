# Front door for people; the build itself is CMake (CMakePresets.json).
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build run test test-release test-asan test-windows-if-present bench fuzz clean windows test-windows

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
test: test-release test-asan test-windows-if-present

test-release:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	ctest --preset release -j $(JOBS)

test-asan:
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# Times pluck against grep, ripgrep and two floors (a plain read, a memchr
# over the mapped file) on a generated corpus (build/bench/, about 3.5 GiB in
# 1,050,500 files); knobs in bench/run.sh. Prints a Markdown table, also kept
# in build/bench/results.md.
bench:
	bench/run.sh

# The scan against the reference under libFuzzer (clang) for FUZZ_SECONDS,
# from the committed seeds. New inputs go to build/fuzz/corpus; an input that
# crashes or differs is written into tests/fuzz_corpus/, where every later
# run replays it first: commit it as a regression case.
FUZZ_SECONDS ?= 60
fuzz:
	cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DPLUCK_FUZZ=ON >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target fuzz_scan
	mkdir -p build/fuzz/corpus
	build/fuzz/tests/fuzz_scan -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=tests/fuzz_corpus/regression- build/fuzz/corpus tests/fuzz_corpus

clean:
	rm -rf build

# Cross-builds build/windows/pluck.exe with mingw-w64; it runs under Wine.
windows:
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS) --target pluck

# The Windows build end to end under Wine: the text-mode script and the
# end-to-end suite run against the .exe. The Wine prefix is made and its
# server started once first, so that the suites do not race to make it, and
# the server is stopped after.
test-windows: windows
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target e2e_test
	bash tests/windows/wine_run.sh build/windows/pluck.exe >/dev/null || true
	ctest --preset windows -j 2; status=$$?; \
	    WINEPREFIX=$(CURDIR)/build/windows/wine-prefix /usr/lib/wine/wineserver -k 2>/dev/null; \
	    exit $$status

# make test runs the Windows suites where the cross-compiler and Wine are
# installed, and says so loudly where they are not; with
# PLUCK_REQUIRE_WINDOWS=1 (as in CI) their absence fails the run.
WINDOWS_TOOLS := $(shell command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 && test -x /usr/lib/wine/wine64 && echo present)
ifeq ($(WINDOWS_TOOLS),present)
test-windows-if-present: test-windows
else
test-windows-if-present:
	@echo '************************************************************************'
	@echo '*** WINDOWS SUITES SKIPPED: x86_64-w64-mingw32-g++-posix or wine64   ***'
	@echo '*** is missing (apt-get install g++-mingw-w64-x86-64-posix wine64)   ***'
	@echo '************************************************************************'
	@test -z "$(PLUCK_REQUIRE_WINDOWS)"
endif
