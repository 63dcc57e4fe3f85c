#!/usr/bin/env bash
# ctest_leaving_nothing.sh SCRATCH CTEST-ARGUMENT...: runs ctest with TMPDIR
# at SCRATCH, a fresh empty directory, and fails when the suites leave
# anything behind there; SCRATCH is removed either way.
set -u
if (($# < 1)); then
    echo "usage: ctest_leaving_nothing.sh SCRATCH CTEST-ARGUMENT..." >&2
    exit 2
fi
scratch=$1
shift
rm -rf "$scratch"
mkdir -p "$scratch"
TMPDIR=$scratch ctest "$@"
status=$?
if [[ -n $(ls -A "$scratch") ]]; then
    echo "*** the suites left this behind in $scratch:"
    ls -lA "$scratch"
    status=1
fi
rm -rf "$scratch"
exit "$status"
