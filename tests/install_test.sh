#!/usr/bin/env bash
# tests/install_test.sh MAKE SCRATCH: make install and make uninstall, each
# by the Makefile's own recipe (install without rebuilding: `-o build`, the
# release tree being built already), into SCRATCH, made anew and removed
# once every check passed. For each destination, a PREFIX alone and a
# PREFIX under a DESTDIR:
#
# - every file that the install lists in build/release/install_manifest.txt
#   lies under the destination, the program installed there runs on the
#   examples, and the manual page there carries the tree's version in its
#   title line;
# - make uninstall with another PREFIX (one that holds the install's too)
#   or another DESTDIR, or after an install by hand to another prefix has
#   rewritten the manifest, fails and removes nothing;
# - make uninstall with the same PREFIX and DESTDIR removes every file the
#   install listed and nothing else (files put beside them beforehand
#   stay), and forgets the install: a second one fails.
#
# The release tree's manifest of an install made before the test is put
# back at the end. Exits 0 when every check passed, 1 otherwise.
set -uo pipefail

if (($# != 2)); then
    echo "usage: tests/install_test.sh MAKE SCRATCH" >&2
    exit 2
fi
make_command=$1
scratch=$2
cd "$(dirname "$0")/.."
root=$(pwd -P)
tree=$root/build/release
manifest=$tree/install_manifest.txt
record=$tree/install_destination.txt
version=$(<"$tree/pluck-version")

failures=0
fail() {
    echo "install-test: FAILED: $*" >&2
    failures=$((failures + 1))
}
pass() {
    echo "install-test: ok: $*"
}

rm -rf "$scratch"
mkdir -p "$scratch/kept"
# What an earlier make install left is the user's: put back at the end.
for file in "$manifest" "$record"; do
    [[ -f $file ]] && cp -p "$file" "$scratch/kept/"
done
put_back() {
    rm -f "$manifest" "$record"
    for file in "$scratch"/kept/*; do
        [[ -f $file ]] && cp -p "$file" "$tree/"
    done
}
trap put_back EXIT

run_make() {
    "$make_command" --no-print-directory -C "$root" "$@"
}

# Every file of `files` (absolute paths): present or not, as $1 says.
expect_files() {
    local want=$1 what=$2 file missing=() present=()
    shift 2
    for file in "$@"; do
        if [[ -e $file || -L $file ]]; then present+=("$file"); else missing+=("$file"); fi
    done
    if [[ $want == present && ${#missing[@]} -eq 0 ]] || [[ $want == gone && ${#present[@]} -eq 0 ]]; then
        pass "$what"
    elif [[ $want == present ]]; then
        fail "$what: missing ${missing[*]}"
    else
        fail "$what: still there: ${present[*]}"
    fi
}

# The destinations: a name, DESTDIR, PREFIX and where the files land. The
# PREFIX under a DESTDIR is one that no machine has, so that an install or
# an uninstall that ignored DESTDIR would touch nothing of the machine's.
cases=(
    "prefix||$scratch/prefix/usr|$scratch/prefix/usr"
    "destdir|$scratch/stage|/pluck-install-check/usr|$scratch/stage/pluck-install-check/usr"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name destdir prefix destination <<<"$entry"
    # Another package's files where the install goes, which must stay.
    bystanders=("$destination/bin/other-tool" "$destination/share/man/man1/other-tool.1")
    for file in "${bystanders[@]}"; do
        mkdir -p "$(dirname "$file")" && echo other >"$file"
    done

    if ! run_make -o build install DESTDIR="$destdir" PREFIX="$prefix" >"$scratch/$name-install.log" 2>&1; then
        fail "$name: make install failed: $(tail -5 "$scratch/$name-install.log")"
        continue
    fi
    if [[ ! -s $manifest ]]; then
        fail "$name: make install wrote no $manifest"
        continue
    fi
    # CMake lists each file by its path under PREFIX, without DESTDIR.
    mapfile -t listed <"$manifest"
    installed=() outside=()
    for file in "${listed[@]}"; do
        [[ $file == "$prefix"/* ]] || outside+=("$file")
        installed+=("$destdir$file")
    done
    if ((${#outside[@]} == 0)); then
        pass "$name: the ${#listed[@]} files listed lie under $prefix"
    else
        fail "$name: listed outside $prefix: ${outside[*]}"
    fi
    expect_files present "$name: every file listed is installed under $destination" "${installed[@]}"
    [[ -e /pluck-install-check ]] && fail "$name: the install made /pluck-install-check, outside DESTDIR"
    expect_files present "$name: bin/pluck and share/man/man1/pluck.1 are among them" \
        "$destination/bin/pluck" "$destination/share/man/man1/pluck.1"
    if [[ $(cd examples && "$destination/bin/pluck" status= '*.txt') == $'ready\nidle' ]]; then
        pass "$name: the installed program runs on the examples"
    else
        fail "$name: the installed program does not write ready, idle on the examples"
    fi
    if grep -qF "\"pluck $version\"" "$destination/share/man/man1/pluck.1" 2>/dev/null; then
        pass "$name: the installed manual page shows pluck $version"
    else
        fail "$name: the installed manual page does not show pluck $version"
    fi

    # Elsewhere: refused, nothing removed. A PREFIX that holds the
    # install's (/usr for /usr/local) holds its files too, but is not
    # where it went.
    other_destdir=$scratch/elsewhere
    [[ -n $destdir ]] && other_destdir=""
    elsewhere=(
        "another PREFIX|$destdir|$prefix-other"
        "a PREFIX that holds the install's|$destdir|$(dirname "$prefix")"
        "another DESTDIR|$other_destdir|$prefix"
    )
    for other in "${elsewhere[@]}"; do
        IFS='|' read -r what other_destdir other_prefix <<<"$other"
        if run_make uninstall DESTDIR="$other_destdir" PREFIX="$other_prefix" >"$scratch/$name-other.log" 2>&1; then
            fail "$name: make uninstall with $what succeeded"
        else
            pass "$name: make uninstall with $what fails"
        fi
        expect_files present "$name: ... and removes nothing" "${installed[@]}"
    done

    # An install by hand to another prefix rewrites the manifest: refused,
    # nothing removed from either place.
    cp -p "$manifest" "$scratch/$name-manifest"
    cmake --install "$tree" --prefix "$scratch/by-hand" >/dev/null 2>&1
    mapfile -t by_hand <"$manifest"
    ((${#by_hand[@]} > 0)) || fail "$name: the install by hand listed nothing"
    if run_make uninstall DESTDIR="$destdir" PREFIX="$prefix" >"$scratch/$name-by-hand.log" 2>&1; then
        fail "$name: make uninstall took a manifest rewritten by an install by hand elsewhere"
    else
        pass "$name: make uninstall after an install by hand elsewhere fails"
    fi
    expect_files present "$name: ... and removes nothing" "${installed[@]}" "${by_hand[@]}"
    rm -rf "$scratch/by-hand"
    cp -p "$scratch/$name-manifest" "$manifest"

    # The same PREFIX and DESTDIR: the files listed go, nothing else.
    if run_make uninstall DESTDIR="$destdir" PREFIX="$prefix" >"$scratch/$name-uninstall.log" 2>&1; then
        pass "$name: make uninstall"
    else
        fail "$name: make uninstall failed: $(tail -5 "$scratch/$name-uninstall.log")"
    fi
    expect_files gone "$name: every file installed is removed" "${installed[@]}"
    expect_files present "$name: the files beside them stay" "${bystanders[@]}"
    if run_make uninstall DESTDIR="$destdir" PREFIX="$prefix" >"$scratch/$name-again.log" 2>&1; then
        fail "$name: a second make uninstall succeeded: the install was not forgotten"
    else
        pass "$name: a second make uninstall fails: nothing is recorded"
    fi
done

if ((failures > 0)); then
    echo "install-test: $failures check(s) failed; what they left is in $scratch" >&2
    trap - EXIT
    put_back
    exit 1
fi
put_back
trap - EXIT
rm -rf "$scratch"
echo "install-test: every check passed"
