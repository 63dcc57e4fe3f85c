#!/usr/bin/env bash
# run_if_built.sh PROGRAM COMMAND...: runs COMMAND where PROGRAM, the build
# that COMMAND tests, exists; otherwise exits 77, which CTest reports as
# skipped (SKIP_RETURN_CODE), so that `ctest` run by hand in a tree without
# the other builds neither fails nor pretends they passed.
set -u
if (($# < 2)); then
    echo "usage: run_if_built.sh PROGRAM COMMAND..." >&2
    exit 2
fi
if [[ ! -e $1 ]]; then
    echo "skipped: $1 is not built"
    exit 77
fi
shift
exec "$@"
