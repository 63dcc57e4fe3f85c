#!/usr/bin/env bash
# tools/uninstall.sh TREE DESTDIR PREFIX: removes what the last `make install`
# from the build tree TREE installed, as `make uninstall` does, where that
# install went to the same DESTDIR and PREFIX.
#
# CMake lists every file it installed in TREE/install_manifest.txt, by its
# path under PREFIX (without DESTDIR), and `make install` writes beside it,
# in TREE/install_destination.txt, where the install went
# ($DESTDIR$PREFIX). Each file listed is removed from under DESTDIR, and
# then both lists; the directories the install made stay, as other files
# may lie in them. Nothing is removed, and the status is 1, where no
# install was recorded, where it went elsewhere (say, PREFIX differs), or
# where a file listed lies outside PREFIX (an install run by hand since,
# `cmake --install` with another prefix, rewrote the manifest).
set -euo pipefail

if (($# != 3)); then
    echo "usage: tools/uninstall.sh TREE DESTDIR PREFIX" >&2
    exit 2
fi
tree=$1
destdir=$2
prefix=$(realpath -m -s -- "$3")
manifest=$tree/install_manifest.txt
record=$tree/install_destination.txt
# As CMake puts them together: DESTDIR in front of the prefix.
destination=$(realpath -m -s -- "$destdir$prefix")

if [[ ! -f $manifest || ! -f $record ]]; then
    echo "make uninstall: no install recorded in $tree (make install writes $manifest" \
        "and $record)" >&2
    exit 1
fi
installed_to=$(realpath -m -s -- "$(<"$record")")
if [[ $installed_to != "$destination" ]]; then
    echo "make uninstall: the last make install went to $installed_to, not to $destination:" \
        "run make uninstall with the PREFIX and DESTDIR that make install had" >&2
    exit 1
fi

mapfile -t files <"$manifest"
for file in "${files[@]}"; do
    [[ -z $file ]] && continue
    if [[ $(realpath -m -s -- "$file") != "$prefix"/* ]]; then
        echo "make uninstall: $manifest lists $file, outside $prefix: it was rewritten by" \
            "another install since make install; nothing removed" >&2
        exit 1
    fi
done
for listed in "${files[@]}"; do
    [[ -z $listed ]] && continue
    file=$destdir$listed
    if [[ -e $file || -L $file ]]; then
        echo "-- Removing: $file"
        rm -f -- "$file"
    else
        echo "-- Already gone: $file"
    fi
done
rm -f -- "$manifest" "$record"
