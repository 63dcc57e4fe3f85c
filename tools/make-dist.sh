#!/usr/bin/env bash
# tools/make-dist.sh: builds the release archives into build/dist/, each
# target in a fresh build tree of its own under build/dist/trees/:
#
#   pluck-VERSION-x86_64-linux.tar.gz    pluck, man/pluck.1, README.md
#   pluck-VERSION-aarch64-linux.tar.gz   the same, for 64-bit Arm
#   pluck-VERSION-i686-linux.tar.gz      the same, for 32-bit x86
#   pluck-VERSION-x86_64-windows.zip     pluck.exe, README.md
#   SHA256SUMS
#
# each archive holding one folder, pluck-VERSION-TARGET/. The Linux programs
# are static (no dynamic loader, no library to load) and read through
# io_uring, whose static library must be there for each architecture
# (tools/install-packages.sh dist). VERSION is the one that CMake works
# out for the tree (CMakeLists.txt: the project's version, with the commit
# added where the tree is not that release, 1.0.0+g0123456789ab, and
# .dirty where tracked files changed), read from each build tree's
# pluck-version file; the manual page in the archives, man/pluck.1, is the
# one configured there from man/pluck.1.in, with the same version in its
# title line.
#
# The same commit gives the same bytes wherever it is built: the time of the
# last commit stands for every time (SOURCE_DATE_EPOCH), the source and
# build folders are mapped out of what the compiler writes, the archives
# list their members in name order with fixed owners, modes and times, gzip
# writes no name or time, zip no extra fields, and the PE file no link time.
#
# JOBS: parallel build jobs (default: the CPU count).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd -P)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
dist=$source_dir/build/dist

# (A source tree unpacked inside another repository's work tree is not
# that repository's.)
if [[ $(git rev-parse --show-toplevel 2>/dev/null) == "$source_dir" ]] &&
    commit_time=$(git log -1 --format=%ct 2>/dev/null); then
    SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$commit_time}
else
    SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(stat -c %Y CMakeLists.txt)}
fi
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
echo "make-dist: times set to $(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S UTC')"

# Nothing of an earlier run is reused.
rm -rf "$dist"
mkdir -p "$dist/trees" "$dist/stage"

# build_target NAME TOOLCHAIN_FILE: the program of one target, built in
# build/dist/trees/NAME without its suites; prints the program's path.
build_target() {
    local name=$1 toolchain=$2 tree=$dist/trees/$1
    # Both folders mapped to fixed names; the build folder, inside the
    # source folder, is named first so that its own map wins.
    local maps="-ffile-prefix-map=$tree=/build/pluck-$name -ffile-prefix-map=$source_dir=/source/pluck"
    local link=""
    [[ $name == *windows ]] && link="-Wl,--no-insert-timestamp"
    local options=(-S "$source_dir" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DPLUCK_TESTS=OFF)
    [[ -n $toolchain ]] && options+=("-DCMAKE_TOOLCHAIN_FILE=$source_dir/$toolchain")
    [[ $name == *linux ]] && options+=(-DPLUCK_STATIC=ON)
    # A warning here (liburing not found: the plain path only) fails the
    # build: a release is read through io_uring.
    local log=$tree.configure.log
    # Through the environment, so that they add to the toolchain file's
    # own flags (the Windows build's -static) rather than replace them.
    if ! CXXFLAGS=$maps LDFLAGS=$link cmake "${options[@]}" >"$log" 2>&1; then
        cat "$log" >&2
        return 1
    fi
    if [[ $name == *linux ]] && grep -q 'liburing (static) not found' "$log"; then
        cat "$log" >&2
        echo "make-dist: $name: liburing's static library is missing (tools/install-packages.sh dist)" >&2
        return 1
    fi
    cmake --build "$tree" -j "$jobs" --target pluck >"$tree.build.log" 2>&1 \
        || { cat "$tree.build.log" >&2; return 1; }
}

# tree_version NAME: the version that the configure of target NAME's tree
# worked out.
tree_version() {
    local file=$dist/trees/$1/pluck-version
    [[ -s $file ]] || { echo "make-dist: $1: no $file" >&2; return 1; }
    cat "$file"
}

# pack_tar NAME PROGRAM: the Linux archive of target NAME.
pack_tar() {
    local name=$1 program=$2 folder=pluck-$version-$1
    mkdir -p "$dist/stage/$folder/man"
    cp "$program" "$dist/stage/$folder/pluck"
    cp "$dist/trees/$name/man/pluck.1" "$dist/stage/$folder/man/pluck.1"
    cp README.md "$dist/stage/$folder/README.md"
    tar -C "$dist/stage" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
        --mode='u=rwX,go=rX' --mtime="@$SOURCE_DATE_EPOCH" -cf - "$folder" \
        | gzip -n -9 >"$dist/$folder.tar.gz"
}

# pack_zip NAME PROGRAM: the Windows archive of target NAME.
pack_zip() {
    local name=$1 program=$2 folder=pluck-$version-$1
    mkdir -p "$dist/stage/$folder"
    cp "$program" "$dist/stage/$folder/pluck.exe"
    cp README.md "$dist/stage/$folder/README.md"
    chmod 0755 "$dist/stage/$folder/pluck.exe"
    chmod 0644 "$dist/stage/$folder/README.md"
    touch -d "@$SOURCE_DATE_EPOCH" "$dist/stage/$folder/pluck.exe" "$dist/stage/$folder/README.md"
    # Members in name order, no folder entries (-D), no extra fields (-X):
    # zip keeps a member's time in local time, here UTC.
    (cd "$dist/stage" && zip -q -X -D -9 "$dist/$folder.zip" "$folder/README.md" "$folder/pluck.exe")
}

targets=(
    "x86_64-linux::"
    "aarch64-linux:cmake/aarch64-linux-gnu.cmake:"
    "i686-linux:cmake/i686-linux-gnu.cmake:"
    "x86_64-windows:cmake/mingw-w64-x86_64.cmake:.exe"
)
version=""
for target in "${targets[@]}"; do
    IFS=: read -r name toolchain suffix <<<"$target"
    echo "make-dist: building $name"
    build_target "$name" "$toolchain"
    # Every tree is configured from the same source: one version.
    tree=$(tree_version "$name")
    if [[ -z $version ]]; then
        version=$tree
        echo "make-dist: pluck $version"
    elif [[ $tree != "$version" ]]; then
        echo "make-dist: $name was configured as pluck $tree, the trees before as $version" >&2
        exit 1
    fi
    program=$dist/trees/$name/pluck$suffix
    if [[ $name == *linux ]]; then
        pack_tar "$name" "$program"
    else
        pack_zip "$name" "$program"
    fi
done

(cd "$dist" && sha256sum -- *.tar.gz *.zip >SHA256SUMS)
rm -rf "$dist/stage"
echo "make-dist: in build/dist:"
sed 's/^/    /' "$dist/SHA256SUMS"
