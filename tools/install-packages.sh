#!/usr/bin/env bash
# tools/install-packages.sh GROUP...: installs the Debian packages that the
# groups need and this machine lacks, and says nothing when none is missing.
# The one list of what the build and its tests need; `make`, `make test`,
# `make bench`, `make fuzz` and CI call it. Run as root, it installs with
# apt-get; run as another user, it stops with the command to run.
#
# Groups:
#   build  the tool itself: a compiler, CMake, and liburing for the reading
#          ahead through io_uring (linked statically; without it the tool
#          builds on its slower plain path)
#   test   every suite: GoogleTest and GoogleMock, strace; the Windows
#          cross-compiler and Wine, the arm64 cross-compiler and qemu-user,
#          the i686 cross-compiler (g++-multilib would conflict with the
#          arm64 one)
#   fuzz   clang and its runtimes, for libFuzzer
#   dist   `make dist` and its check: the cross-compilers, liburing's
#          static library for arm64 and i386 (Debian multiarch: the
#          architectures are added to dpkg first), zip, and qemu-user,
#          Wine, strace and file to run and inspect what was built
#   bench  ripgrep, hyperfine, time and jq, for `make bench`
set -euo pipefail

declare -A group_packages=(
    [build]="cmake make g++ liburing-dev"
    [test]="cmake make g++ liburing-dev libgtest-dev libgmock-dev strace
            g++-mingw-w64-x86-64-posix wine64 g++-aarch64-linux-gnu qemu-user g++-i686-linux-gnu"
    [fuzz]="clang libclang-rt-14-dev"
    [dist]="cmake make g++ liburing-dev g++-aarch64-linux-gnu liburing-dev:arm64 g++-i686-linux-gnu
            liburing-dev:i386 g++-mingw-w64-x86-64-posix zip unzip qemu-user wine64 strace file"
    [bench]="ripgrep hyperfine time jq"
)

if (($# == 0)); then
    echo "usage: tools/install-packages.sh GROUP... (groups: ${!group_packages[*]})" >&2
    exit 2
fi
wanted=()
for group in "$@"; do
    [[ -n ${group_packages[$group]:-} ]] || { echo "install-packages: no group '$group' (groups: ${!group_packages[*]})" >&2; exit 2; }
    read -r -a packages <<<"$(echo ${group_packages[$group]})"
    wanted+=("${packages[@]}")
done

if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "install-packages: not a Debian system (no dpkg-query); the $* packages are assumed present: ${wanted[*]}" >&2
    exit 0
fi
# A package is there when it is installed for the architecture it names
# (liburing-dev:arm64), or, named alone, for the machine's own or for all:
# liburing-dev:arm64, installed for the release archives, is not the
# liburing-dev that the machine's own build links.
native=$(dpkg --print-architecture)
# The query's lines are taken whole before they are looked at: grep -q
# would stop reading at the first match, and dpkg-query, cut off by SIGPIPE
# where a package has several architectures, would fail the pipeline.
installed() {
    local name=${1%%:*} architectures="$native|all" states
    [[ $1 == *:* ]] && architectures=${1##*:}
    states=$(dpkg-query -W -f='${Architecture} ${Status}\n' "$name" 2>/dev/null) || true
    grep -Eq "^($architectures) install ok installed\$" <<<"$states"
}
missing=()
for package in "${wanted[@]}"; do
    [[ " ${missing[*]} " == *" $package "* ]] && continue
    installed "$package" || missing+=("$package")
done
((${#missing[@]} == 0)) && exit 0

# A package of another architecture (liburing-dev:arm64) needs that
# architecture added to dpkg before apt-get can see it.
foreign=()
for package in "${missing[@]}"; do
    [[ $package == *:* ]] || continue
    architecture=${package##*:}
    [[ $architecture == "$native" ]] && continue
    dpkg --print-foreign-architectures | grep -qx "$architecture" && continue
    [[ " ${foreign[*]} " == *" $architecture "* ]] || foreign+=("$architecture")
done

if ((EUID != 0)); then
    echo "install-packages: this machine lacks ${missing[*]}; install them first with:" >&2
    for architecture in "${foreign[@]}"; do
        echo "    sudo dpkg --add-architecture $architecture" >&2
    done
    echo "    sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
for architecture in "${foreign[@]}"; do
    echo "install-packages: adding the architecture $architecture to dpkg" >&2
    dpkg --add-architecture "$architecture"
done
echo "install-packages: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Another apt-get at work (an unattended upgrade) is waited for, not failed on.
apt_options=(-o DPkg::Lock::Timeout=600 -qq)
apt-get "${apt_options[@]}" update
apt-get "${apt_options[@]}" install -y "${missing[@]}"
