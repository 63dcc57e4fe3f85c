#!/usr/bin/env bash
# tools/check-dist.sh [DIST_DIR]: checks the release archives that
# tools/make-dist.sh left in DIST_DIR (default build/dist/), as a user would
# take them: SHA256SUMS matches; the archives and their folders are named
# by one version, the one this tree is configured as (CMakeLists.txt),
# which the manual page in each Linux archive (configured from this tree's
# man/pluck.1.in) shows in its title line; each
# archive holds exactly its folder with the program, the manual page
# (Linux) and the README; and the program, unpacked into a scratch folder,
# runs on the examples:
# `cd examples && pluck status= '*.txt'` writes exactly "ready\nidle\n"
# ("ready\r\nidle\r\n" from the .exe), nothing on standard error, status 0.
# x86_64 and i686 run natively, aarch64 under qemu-aarch64 (no -L: the
# program loads nothing), the .exe under Wine (tests/windows/wine_run.sh).
#
# The Linux programs must be static (no INTERP program header, nothing
# dynamic) and read through io_uring: liburing's setup is linked in, and on
# a walk of 300 files (which starts readers where the process has several
# CPUs) the native programs call io_uring_setup and write every tail; with
# io_uring_setup failing (strace injects ENOSYS), as qemu-user's does for
# the aarch64 program, the plain path writes the same bytes.
#
# Exits 0 when every check passed, 1 otherwise, saying which failed.
set -uo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd -P)
dist=$(realpath "${1:-build/dist}")
export LC_ALL=C

failures=0
fail() {
    echo "check-dist: FAILED: $*" >&2
    failures=$((failures + 1))
}
pass() {
    echo "check-dist: ok: $*"
}

scratch=$(mktemp -d)
wineprefix=$scratch/wine-prefix
cleanup() {
    # Wine's server keeps its directory in the prefix's tmp/, where
    # tests/windows/wine_run.sh puts Wine's TMPDIR.
    if [[ -d $wineprefix ]]; then
        WINEPREFIX=$wineprefix TMPDIR=$wineprefix/tmp /usr/lib/wine/wineserver -k >/dev/null 2>&1
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

[[ -f $dist/SHA256SUMS ]] || { fail "no $dist/SHA256SUMS (run make dist)"; exit 1; }
if (cd "$dist" && sha256sum --quiet -c SHA256SUMS); then
    pass "SHA256SUMS"
else
    fail "SHA256SUMS does not match the archives"
fi

# The four archives of one version, and nothing else listed.
mapfile -t listed < <(awk '{print $2}' "$dist/SHA256SUMS")
version=$(sed -n 's/^pluck-\(.*\)-x86_64-linux\.tar\.gz$/\1/p' <<<"$(printf '%s\n' "${listed[@]}")")
[[ -n $version ]] || { fail "no x86_64 Linux archive in SHA256SUMS"; exit 1; }
expected_archives=("pluck-$version-aarch64-linux.tar.gz" "pluck-$version-i686-linux.tar.gz"
                   "pluck-$version-x86_64-linux.tar.gz" "pluck-$version-x86_64-windows.zip")
if [[ "${listed[*]}" == "${expected_archives[*]}" ]]; then
    pass "the four archives of pluck $version"
else
    fail "SHA256SUMS lists ${listed[*]}, not ${expected_archives[*]}"
fi
# The version in the form CMakeLists.txt gives it, and the one this tree
# is configured as now (a scratch configure, without the suites).
if [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+(\+g[0-9a-f]{12}(\.dirty)?)?$ ]]; then
    pass "pluck $version: a release version, or one with its commit"
else
    fail "the archives' version $version is not of the form 1.2.3 or 1.2.3+g<12 hex digits>[.dirty]"
fi
if cmake -S "$source_dir" -B "$scratch/version-tree" -DPLUCK_TESTS=OFF >"$scratch/version-tree.log" 2>&1 &&
    tree_version=$(cat "$scratch/version-tree/pluck-version"); then
    if [[ $tree_version == "$version" ]]; then
        pass "pluck $version is this tree's version"
    else
        fail "the archives are of pluck $version, this tree is pluck $tree_version"
    fi
else
    fail "this tree does not configure: $(tail -5 "$scratch/version-tree.log")"
fi

# The examples, and a folder of 300 files: "k=1234567vNNN" in fNNN.txt,
# whose tails "67vNNN" come in name order.
cp -r examples "$scratch/examples"
mkdir "$scratch/many"
expected_many=""
for ((i = 0; i < 300; ++i)); do
    printf -v number '%03d' "$i"
    printf 'k=1234567v%s\n' "$number" >"$scratch/many/f$number.txt"
    expected_many+="67v$number"$'\n'
done

# expect_run WHAT DIR EXPECTED COMMAND...: COMMAND in DIR writes exactly
# EXPECTED, nothing on standard error, and exits 0.
expect_run() {
    local what=$1 dir=$2 expected=$3
    shift 3
    local out=$scratch/stdout err=$scratch/stderr status
    (cd "$dir" && "$@" >"$out" 2>"$err")
    status=$?
    if ((status == 0)) && [[ ! -s $err ]] && cmp -s "$out" <(printf '%s' "$expected"); then
        pass "$what"
    else
        fail "$what: status $status, standard error: $(head -c 300 "$err"), standard output: $(head -c 300 "$out" | od -c | head -5)"
    fi
}

# check_linux TARGET RUNNER...: the Linux archive of TARGET, its program run
# through RUNNER (nothing for a native run).
check_linux() {
    local target=$1
    shift
    local runner=("$@")
    local archive=pluck-$version-$target.tar.gz folder=pluck-$version-$target
    local unpacked=$scratch/$target
    mkdir "$unpacked"
    if ! tar -C "$unpacked" -xzf "$dist/$archive"; then
        fail "$archive does not unpack"
        return
    fi
    local members
    members=$(tar -tzf "$dist/$archive" | tr '\n' ' ')
    if [[ $members == "$folder/ $folder/README.md $folder/man/ $folder/man/pluck.1 $folder/pluck " ]]; then
        pass "$archive holds $folder/ with pluck, man/pluck.1 and README.md"
    else
        fail "$archive holds: $members"
    fi
    cmp -s "$unpacked/$folder/README.md" README.md || fail "$archive: README.md is not this tree's"
    # This tree's page, configured with the version that names the archive.
    local title
    title=$(head -1 "$unpacked/$folder/man/pluck.1")
    if [[ $title == ".TH PLUCK 1 "*" \"pluck $version\" "* ]]; then
        pass "$archive: man/pluck.1 shows pluck $version"
    else
        fail "$archive: man/pluck.1 begins $title, not with pluck $version"
    fi
    cmp -s "$unpacked/$folder/man/pluck.1" <(sed "s/@PLUCK_VERSION@/$version/g" man/pluck.1.in) \
        || fail "$archive: man/pluck.1 is not this tree's"
    local program=$unpacked/$folder/pluck
    [[ -x $program ]] || { fail "$archive: pluck is not executable"; return; }

    local headers dynamic
    headers=$(readelf -lW "$program" 2>&1)
    dynamic=$(readelf -dW "$program" 2>&1)
    if grep -q INTERP <<<"$headers" || grep -q NEEDED <<<"$dynamic"; then
        fail "$archive: pluck is not static: $(grep -E 'INTERP|NEEDED' <<<"$headers$dynamic")"
    else
        pass "$archive: pluck is static ($(file -b "$program" | cut -d, -f1-2))"
    fi
    # Whole outputs into grep: with pipefail, a grep -q that stops reading
    # early would fail the pipe.
    local symbols
    symbols=$(nm "$program" 2>/dev/null)
    if grep -qE ' T io_uring_queue_init_params$' <<<"$symbols"; then
        pass "$archive: io_uring's setup is linked in"
    else
        fail "$archive: no io_uring_queue_init_params in pluck: built without liburing"
    fi

    expect_run "$target: examples" "$scratch/examples" $'ready\nidle\n' \
        "${runner[@]}" "$program" status= '*.txt'
    if ((${#runner[@]} > 0)); then
        # qemu-user has no io_uring: the program takes its plain path.
        expect_run "$target: 300 files, under ${runner[0]}" "$scratch/many" "$expected_many" \
            "${runner[@]}" "$program" k= '*.txt'
        return
    fi
    local trace=$scratch/$target.trace
    expect_run "$target: 300 files" "$scratch/many" "$expected_many" \
        strace -f -qq -o "$trace" -e trace=io_uring_setup "$program" k= '*.txt'
    if grep -q 'io_uring_setup(' "$trace"; then
        pass "$target: reads through io_uring ($(grep -c 'io_uring_setup(.*= [0-9]' "$trace") rings set up)"
    else
        fail "$target: io_uring_setup was never called"
    fi
    expect_run "$target: 300 files, io_uring_setup refused" "$scratch/many" "$expected_many" \
        strace -f -qq -o /dev/null -e trace=io_uring_setup -e inject=io_uring_setup:error=ENOSYS \
        "$program" k= '*.txt'
}

check_linux x86_64-linux
check_linux i686-linux
check_linux aarch64-linux qemu-aarch64

# The Windows archive: pluck.exe and README.md, the .exe under Wine.
zip_archive=pluck-$version-x86_64-windows.zip
zip_folder=pluck-$version-x86_64-windows
mkdir "$scratch/windows"
if unzip -q "$dist/$zip_archive" -d "$scratch/windows"; then
    members=$(unzip -Z1 "$dist/$zip_archive" | tr '\n' ' ')
    if [[ $members == "$zip_folder/README.md $zip_folder/pluck.exe " ]]; then
        pass "$zip_archive holds $zip_folder/ with pluck.exe and README.md"
    else
        fail "$zip_archive holds: $members"
    fi
    cmp -s "$scratch/windows/$zip_folder/README.md" README.md || fail "$zip_archive: README.md is not this tree's"
    exe=$scratch/windows/$zip_folder/pluck.exe
    imports=$(x86_64-w64-mingw32-objdump -p "$exe" 2>&1 | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')
    # The runtime's DLLs (libstdc++-6, libgcc_s_seh-1, libwinpthread-1) are
    # the ones a Windows machine lacks.
    if [[ -n $imports && ! " $imports" =~ \ lib[^\ ]*\.dll ]]; then
        pass "$zip_archive: pluck.exe needs no DLL beside it (imports $imports)"
    else
        fail "$zip_archive: pluck.exe imports $imports"
    fi
    # The prefix is made on the first run; wine_run.sh makes a run again
    # that failed in Wine itself.
    export WINEPREFIX=$wineprefix
    expect_run "x86_64-windows: examples, under Wine" "$scratch/examples" \
        $'ready\r\nidle\r\n' bash "$source_dir/tests/windows/wine_run.sh" "$exe" status= '*.txt'
else
    fail "$zip_archive does not unpack"
fi

if ((failures > 0)); then
    echo "check-dist: $failures check(s) failed" >&2
    exit 1
fi
echo "check-dist: every archive checked"
