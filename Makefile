# Front door for people; the build itself is CMake (CMakePresets.json).
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

PREFIX ?= /usr/local

.PHONY: all build release-tree run test test-suites test-release test-asan test-tsan test-windows-if-present bench fuzz clean \
        windows test-windows arm64 test-arm64 test-arm64-if-present i686 test-i686 test-i686-if-present \
        install uninstall test-install setup-build setup-test dist check-dist

all: build

# What the machine lacks is installed first (tools/install-packages.sh, the
# one list of packages; as root with apt-get, otherwise it stops with the
# command to run), so that a fresh machine builds the tool and its suites
# whole, the reading through io_uring included.
setup-build:
	@bash tools/install-packages.sh build
setup-test: setup-build
	@bash tools/install-packages.sh test

build: setup-build
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target pluck

# The whole release tree with its suites: the one step that builds it for
# every target that needs it, so that `make -j` never builds it twice at once.
release-tree: build
	cmake --build --preset release -j $(JOBS)

# Runs the tool on the bundled examples: the tails of the lines that hold
# "status=" in examples/*.txt.
run: build
	cd examples && ../build/release/pluck status= '*.txt'

# Every suite, on the release build and again under AddressSanitizer and
# UndefinedBehaviorSanitizer and under ThreadSanitizer, where any report
# fails the run; then against the Windows, arm64 and i686 builds, and the
# install. The suites are made once the packages are in, so that the tests
# for the cross-compilers and Wine below see them.
test: setup-test
	$(MAKE) test-suites
test-suites: test-release test-asan test-tsan test-windows-if-present test-arm64-if-present test-i686-if-present \
             test-install

# Every ctest run has a temporary directory of its own, which must be empty
# when it ends: nothing of a test run is left behind.
CTEST = bash tests/ctest_leaving_nothing.sh $(CURDIR)/build/test-tmp/$@
# CTest keeps its logs and timings in the tree it runs in, so the runs in
# the release tree take turns.
RELEASE_CTEST = flock build/release/ctest.lock $(CTEST)

test-release: release-tree
	$(RELEASE_CTEST) --preset release -j $(JOBS)

test-asan:
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	$(CTEST) --preset asan -j $(JOBS)

# The reader threads and the walk share only the slots' state words: a race
# report on any other memory fails the run.
test-tsan:
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	$(CTEST) --preset tsan -j $(JOBS)

# Times pluck against grep, ripgrep and two floors (a plain read, a memchr
# over the mapped file) on a generated corpus (build/bench/corpus-full,
# about 12 GiB in 1,066,058 files); knobs in bench/run.sh. Prints a Markdown
# table, also kept in build/bench/results.md.
bench:
	bench/run.sh

# The scan against the reference under libFuzzer (clang) for FUZZ_SECONDS,
# from the committed seeds. New inputs go to build/fuzz/corpus; an input that
# crashes or differs is written into tests/fuzz_corpus/, where every later
# run replays it first: commit it as a regression case.
FUZZ_SECONDS ?= 60
fuzz:
	@bash tools/install-packages.sh build fuzz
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

# The Windows build under Wine: the text-mode script and the end-to-end
# suite run against the .exe, and the Windows unit suite (the reading and
# writing against the runtime's text mode), cross-built with GoogleTest from
# /usr/src/googletest. The Wine prefix is made and its server started once
# first, so that the suites do not race to make it, and the server is
# stopped after. The server's directory lies in the prefix's tmp/, where
# the scripts put Wine's TMPDIR (tests/windows/wine_run.sh), so that the
# run leaves nothing in /tmp.
WINE_PREFIX = $(CURDIR)/build/windows/wine-prefix
test-windows: windows release-tree
	cmake --build --preset windows -j $(JOBS) --target text_mode_test
	bash tests/windows/wine_run.sh build/windows/pluck.exe >/dev/null || true
	$(RELEASE_CTEST) --preset windows -j 2; status=$$?; \
	    WINEPREFIX=$(WINE_PREFIX) TMPDIR=$(WINE_PREFIX)/tmp /usr/lib/wine/wineserver -k 2>/dev/null; \
	    exit $$status

# make test runs the Windows suites where the cross-compiler and Wine are
# installed, and says so loudly where they are not; with
# PLUCK_REQUIRE_WINDOWS=1 (as in CI) their absence fails the run.
WINDOWS_TOOLS := $(shell command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 && test -x /usr/lib/wine/wine64 \
    && test -f /usr/src/googletest/CMakeLists.txt && echo present)
ifeq ($(WINDOWS_TOOLS),present)
test-windows-if-present: test-windows
else
test-windows-if-present:
	@echo '************************************************************************'
	@echo '*** WINDOWS SUITES SKIPPED: x86_64-w64-mingw32-g++-posix, wine64 or  ***'
	@echo '*** /usr/src/googletest is missing (apt-get install                  ***'
	@echo '*** g++-mingw-w64-x86-64-posix wine64 libgtest-dev)                  ***'
	@echo '************************************************************************'
	@test -z "$(PLUCK_REQUIRE_WINDOWS)"
endif

# Cross-builds build/arm64/pluck (Debian: g++-aarch64-linux-gnu); it runs
# under qemu-user (Debian: qemu-user):
# qemu-aarch64 -L /usr/aarch64-linux-gnu build/arm64/pluck ...
arm64:
	cmake --preset arm64 >/dev/null
	cmake --build --preset arm64 -j $(JOBS) --target pluck

# The arm64 build under qemu-user: the unit suite cross-built (with
# GoogleTest from /usr/src/googletest) and run under the emulator, and the
# end-to-end suites of the release tree run against the emulated program.
test-arm64: arm64 release-tree
	cmake --build --preset arm64 -j $(JOBS)
	$(CTEST) --preset arm64 -j $(JOBS)
	$(RELEASE_CTEST) --preset arm64-e2e -j 2

# Cross-builds build/i686/pluck, 32-bit x86 and static (Debian:
# g++-i686-linux-gnu); it runs natively on x86-64.
i686:
	cmake --preset i686 >/dev/null
	cmake --build --preset i686 -j $(JOBS) --target pluck

# The i686 build: its unit suite, the end-to-end suites against it and a
# sparse file past 4 GiB. Then the i686 compiler in a build that is not
# cross (CMake takes the host's processor, x86_64): the kernels must still
# be chosen for the 32-bit target, not the host's SSE2 and AVX2 ones.
test-i686: i686 release-tree
	cmake --build --preset i686 -j $(JOBS)
	$(CTEST) --preset i686 -j $(JOBS)
	$(RELEASE_CTEST) --preset i686-e2e -j 3
	cmake -S . -B build/i686-host-processor -DCMAKE_CXX_COMPILER=i686-linux-gnu-g++ \
	    -DPLUCK_TESTS=OFF >/dev/null
	cmake --build build/i686-host-processor -j $(JOBS) --target pluck_core

# make test runs the arm64 and i686 suites where their tools are installed,
# and says so loudly where they are not; with PLUCK_REQUIRE_ARM64=1 or
# PLUCK_REQUIRE_I686=1 (as in CI) their absence fails the run.
ARM64_TOOLS := $(shell command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 && command -v qemu-aarch64 >/dev/null 2>&1 \
    && test -f /usr/src/googletest/CMakeLists.txt && echo present)
ifeq ($(ARM64_TOOLS),present)
test-arm64-if-present: test-arm64
else
test-arm64-if-present:
	@echo '************************************************************************'
	@echo '*** ARM64 SUITES SKIPPED: aarch64-linux-gnu-g++, qemu-aarch64 or     ***'
	@echo '*** /usr/src/googletest is missing                                   ***'
	@echo '*** (apt-get install g++-aarch64-linux-gnu qemu-user libgtest-dev)   ***'
	@echo '************************************************************************'
	@test -z "$(PLUCK_REQUIRE_ARM64)"
endif

I686_TOOLS := $(shell command -v i686-linux-gnu-g++ >/dev/null 2>&1 && test -f /usr/src/googletest/CMakeLists.txt \
    && echo present)
ifeq ($(I686_TOOLS),present)
test-i686-if-present: test-i686
else
test-i686-if-present:
	@echo '************************************************************************'
	@echo '*** I686 SUITES SKIPPED: i686-linux-gnu-g++ or /usr/src/googletest   ***'
	@echo '*** is missing (apt-get install g++-i686-linux-gnu libgtest-dev)     ***'
	@echo '************************************************************************'
	@test -z "$(PLUCK_REQUIRE_I686)"
endif

# Installs bin/pluck and share/man/man1/pluck.1 under PREFIX (and DESTDIR,
# for a staged install): the same as cmake --install build/release, which
# lists the files it installed in build/release/install_manifest.txt; where
# they went is kept beside it, for make uninstall.
install_to = DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(1)"
install: build
	$(call install_to,$(PREFIX))
	printf '%s\n' "$(DESTDIR)$(PREFIX)" >build/release/install_destination.txt

# Removes the files that the last make install put under the same PREFIX
# and DESTDIR, as its manifest lists them (the directories stay); with
# another PREFIX or DESTDIR it removes nothing and fails (tools/uninstall.sh).
uninstall:
	bash tools/uninstall.sh build/release "$(DESTDIR)" "$(PREFIX)"

# make install and make uninstall, their own recipes, into scratch folders
# under build/install-check, with a PREFIX alone and under a DESTDIR
# (tests/install_test.sh); a manifest of an install made before is kept.
test-install: release-tree
	bash tests/install_test.sh "$(MAKE)" $(CURDIR)/build/install-check

# The release archives in build/dist/, built from fresh trees of their own
# (build/dist/trees/): a static program for x86_64, aarch64 and i686 Linux
# with its manual page and the README, pluck.exe with the README, and
# SHA256SUMS; the same commit gives the same bytes (tools/make-dist.sh).
dist:
	@bash tools/install-packages.sh dist
	JOBS=$(JOBS) bash tools/make-dist.sh

# Unpacks each archive and runs its program on the examples: aarch64 under
# qemu-user, the .exe under Wine (tools/check-dist.sh).
check-dist:
	@bash tools/install-packages.sh dist
	bash tools/check-dist.sh
