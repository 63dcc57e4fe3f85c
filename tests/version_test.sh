#!/usr/bin/env bash
# version_test.sh SOURCE VERSION: the version that configuring a tree gives
# (CMakeLists.txt), in a scratch git repository that holds a copy of the
# tracked files of SOURCE; VERSION is the project's. Only configures: the
# build tree's pluck-version file is read after each change. Exactly VERSION
# on a clean work tree at the tag vVERSION; VERSION+g and the commit's first
# 12 hex digits on any other commit; .dirty added where tracked files
# changed. Exits 77 (skipped) where git or make is missing.
set -euo pipefail
source_dir=$1
version=$2
for tool in git make; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is not installed"
        exit 77
    fi
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Nothing of the caller's git reaches the scratch repositories: no
# repository named by the environment, no configuration but their own, and
# no repository found above the scratch directory (the suites' TMPDIR may be
# inside this work tree).
unset $(git rev-parse --local-env-vars)
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_CEILING_DIRECTORIES=$scratch
export GIT_AUTHOR_NAME=pluck GIT_AUTHOR_EMAIL=pluck@example.invalid
export GIT_COMMITTER_NAME=pluck GIT_COMMITTER_EMAIL=pluck@example.invalid
export GIT_ADVICE=0

# A copy of the source's files: those git tracks where it is a work tree
# (as they are now, edits included), else all but build/.
copy_source() {
    local to=$1
    mkdir -p "$to"
    if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$source_dir" && git ls-files -z | tar --null --no-recursion --ignore-failed-read -T - -cf - 2>/dev/null) |
            tar -xf - -C "$to"
    else
        (cd "$source_dir" && tar --exclude=./build --exclude=./.git -cf - .) | tar -xf - -C "$to"
    fi
}

# File times go by the kernel's clock tick: a change that the build must see
# as newer than its last configure waits for the next tick first.
next_tick() {
    sleep 0.05
}

failures=0
# Configures SOURCE into BUILD (again, where BUILD is configured already).
configure() {
    local source=$1 build=$2
    if ! cmake -S "$source" -B "$build" -G "Unix Makefiles" -DPLUCK_TESTS=OFF >"$scratch/configure.log" 2>&1; then
        echo "FAIL: $source does not configure:"
        tail -20 "$scratch/configure.log"
        exit 1
    fi
}
# What a build runs first: the tree is configured again where what it
# depends on (the git files of CMakeLists.txt among them) changed.
check_build_system() {
    make -s -C "$1" cmake_check_build_system >"$scratch/check.log" 2>&1 ||
        { echo "FAIL: the build's check of $1 failed:"; tail -20 "$scratch/check.log"; exit 1; }
}
# BUILD's pluck-version holds EXPECTED.
expect() {
    local what=$1 build=$2 expected=$3 got
    got=$(cat "$build/pluck-version" 2>/dev/null || echo "(no pluck-version)")
    if [[ $got != "$expected" ]]; then
        echo "FAIL: $what: version '$got', expected '$expected'"
        failures=$((failures + 1))
    else
        echo "ok: $what: $got"
    fi
}

repo=$scratch/repo
build=$scratch/repo-build
copy_source "$repo"
git -C "$repo" init -q -b main
git -C "$repo" add -A
git -C "$repo" commit -q -m "the release"
git -C "$repo" tag -a "v$version" -m "pluck $version"
release=$(git -C "$repo" rev-parse HEAD)

configure "$repo" "$build"
expect "a clean tree at the tag v$version" "$build" "$version"

echo "notes" >"$repo/notes.txt"
configure "$repo" "$build"
expect "at the tag, an untracked file added" "$build" "$version"
rm "$repo/notes.txt"

# An edit changes no file that the build tree depends on: it keeps the
# version of its last configure until it is configured again.
echo "An edit." >>"$repo/README.md"
check_build_system "$build"
expect "at the tag, a tracked file changed, not configured again" "$build" "$version"
configure "$repo" "$build"
expect "at the tag, a tracked file changed" "$build" "$version+g${release:0:12}.dirty"
# The index rewritten: the build configures the tree again.
next_tick
git -C "$repo" reset -q --hard
check_build_system "$build"
expect "the change undone, configured again by the build" "$build" "$version"

echo "A change staged." >>"$repo/README.md"
git -C "$repo" add README.md
configure "$repo" "$build"
expect "at the tag, a change staged" "$build" "$version+g${release:0:12}.dirty"
git -C "$repo" reset -q --hard

echo "The next change." >>"$repo/README.md"
next_tick
git -C "$repo" commit -q -am "past the release"
next=$(git -C "$repo" rev-parse HEAD)
check_build_system "$build"
expect "one commit past the tag, configured again by the build" "$build" "$version+g${next:0:12}"
configure "$repo" "$build"
expect "one commit past the tag" "$build" "$version+g${next:0:12}"
# A commit that changes no file moves the branch alone (neither HEAD nor
# the index is written): the build configures the tree again.
next_tick
git -C "$repo" commit -q --allow-empty -m "no change"
next=$(git -C "$repo" rev-parse HEAD)
check_build_system "$build"
expect "an empty commit on top, configured again by the build" "$build" "$version+g${next:0:12}"

echo "An edit." >>"$repo/src/pluck.cpp"
configure "$repo" "$build"
expect "past the tag, a tracked file changed" "$build" "$version+g${next:0:12}.dirty"
git -C "$repo" reset -q --hard

git -C "$repo" tag "v$version-rc1"
git -C "$repo" tag "v$version.1"
configure "$repo" "$build"
expect "past the tag, at tags of other names" "$build" "$version+g${next:0:12}"

git -C "$repo" checkout -q "v$version"
configure "$repo" "$build"
expect "the tag checked out (a detached HEAD), clean" "$build" "$version"
git -C "$repo" checkout -q main

# A source that is not a work tree of its own: inside another repository's
# work tree (here past the tag), or in none.
copy_source "$repo/vendor/pluck"
configure "$repo/vendor/pluck" "$scratch/vendor-build"
expect "a copy inside another repository's work tree" "$scratch/vendor-build" "$version"
copy_source "$scratch/plain"
configure "$scratch/plain" "$scratch/plain-build"
expect "a copy in no git work tree" "$scratch/plain-build" "$version"

((failures == 0)) && echo "every case passed" || exit 1
