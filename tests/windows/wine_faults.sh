# Sourced by the scripts that run a Windows program under Wine. Wine itself
# fails now and then, whatever the program does; a run that failed in one
# of these known ways, and only such a run, is made again.
#
# - At exit, Wine sometimes dies in the dynamic loader: status 127 and
#   "Inconsistency detected by ld.so: dl-fini.c".
# - At start, the address that Wine needs for the shared user data is now
#   and then already taken by a mapping that address-space randomisation
#   put there: status 1 before the program's first instruction, and Wine
#   says so only on its err channel of `virtual`, which stays on for it.
#   Seen here about once in 2,000 starts under load.

export WINEDEBUG=-all,err+virtual
readonly WINE_RUN_ATTEMPTS=5

# wine_fault STATUS STDERR_FILE: true when the run with this status and
# standard error failed in Wine itself.
wine_fault() {
    local status=$1 stderr=$2
    if ((status == 127)) && grep -qF 'Inconsistency detected by ld.so: dl-fini.c' "$stderr"; then
        return 0
    fi
    ((status == 1)) && grep -qF 'failed to map the shared user data' "$stderr"
}
