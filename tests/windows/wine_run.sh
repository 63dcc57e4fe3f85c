#!/usr/bin/env bash
# wine_run.sh PROGRAM ARG...: runs a Windows PROGRAM under Wine as a command
# prefix for tests that run the tool as a native command: the same bytes on
# standard output and error, and PROGRAM's exit status.
#
# A run that failed in Wine itself (wine_faults.sh), and only such a run,
# is made again. So that a run made again leaves no trace, standard output
# and error are held until the run is over: a test of writes to a full
# device must run Wine itself.
#
# WINE names the wine64 loader (default /usr/lib/wine/wine64); WINEPREFIX
# defaults to wine-prefix beside PROGRAM, as in windows_e2e.sh.
set -u

if (($# < 1)); then
    echo "usage: wine_run.sh PROGRAM ARG..." >&2
    exit 2
fi
wine=${WINE:-/usr/lib/wine/wine64}
wineserver=${WINESERVER:-$(dirname "$wine")/wineserver}
export WINEPREFIX=${WINEPREFIX:-$(cd "$(dirname "$1")" && pwd)/wine-prefix}
# Wine turns UTF-8 arguments and file names into wide strings.
export LC_ALL=C.UTF-8

source "$(dirname "$0")/wine_faults.sh"

held=$(mktemp -d)
trap 'rm -rf "$held"' EXIT
# Wine (Debian's) makes its server's directory, wine-XXXXXX/server-DEV-INODE
# with the socket and a lock, under TMPDIR, names it in the prefix's file
# `wineserver`, and leaves it when the server ends. It is kept inside the
# prefix: a run leaves nothing in /tmp, and every run with this prefix
# finds the server, whatever TMPDIR its caller had (ctest gives each run a
# scratch TMPDIR of its own). Whoever stops the server (wineserver -k) sets
# the same TMPDIR.
export TMPDIR=$WINEPREFIX/tmp
mkdir -p "$TMPDIR"

# A new prefix takes many seconds to start and talks on standard error while
# it does; a server kept up for a minute spares the next runs their start.
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    mkdir -p "$WINEPREFIX"
    "$wine" cmd /c exit 0 >/dev/null 2>&1
fi
"$wineserver" -p60 >/dev/null 2>&1

for ((attempt = 1; attempt <= WINE_RUN_ATTEMPTS; ++attempt)); do
    "$wine" "$@" >"$held/stdout" 2>"$held/stderr"
    status=$?
    wine_fault "$status" "$held/stderr" || break
done
cat "$held/stdout"
cat "$held/stderr" >&2
exit "$status"
