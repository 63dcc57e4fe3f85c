#!/usr/bin/env bash
# The Windows build end to end under Wine: runs pluck.exe on a fixture
# directory and compares the exact bytes of standard output (CR LF line ends
# included), the exit status, and that nothing reached standard error.
#
#   tests/windows_e2e.sh [PLUCK_EXE]      (default: build/windows/pluck.exe)
#
# WINE names the wine64 loader (default /usr/lib/wine/wine64); WINEPREFIX
# defaults to wine-prefix beside the exe. Exits 0 when every case passed,
# 1 when any failed, 77 (skipped) when the exe or Wine is missing.
set -u

exe=${1:-build/windows/pluck.exe}
wine=${WINE:-/usr/lib/wine/wine64}
wineserver=${WINESERVER:-$(dirname "$wine")/wineserver}
if [[ ! -f $exe ]]; then
    echo "skipped: no $exe (build it with: make windows)"
    exit 77
fi
if [[ ! -x $wine || ! -x $wineserver ]]; then
    echo "skipped: no Wine at $wine"
    exit 77
fi
exe=$(realpath "$exe")

export WINEPREFIX=${WINEPREFIX:-$(dirname "$exe")/wine-prefix}
# Wine turns UTF-8 arguments and file names into wide strings.
export LC_ALL=C.UTF-8

# WINEDEBUG, and the runs that failed in Wine itself and are made again.
source "$(dirname "$0")/windows/wine_faults.sh"
readonly RUN_SECONDS=60  # a run that waits for ever fails instead of hanging the suite

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Wine (Debian's) makes its server's directory, wine-XXXXXX/server-DEV-INODE
# with the socket and a lock, under TMPDIR, names it in the prefix's file
# `wineserver`, and leaves it when the server ends. It is kept inside the
# prefix: a run leaves nothing in /tmp, and every run with this prefix
# finds the server, whatever TMPDIR its caller had (ctest gives each run a
# scratch TMPDIR of its own). Whoever stops the server (wineserver -k) sets
# the same TMPDIR.
export TMPDIR=$WINEPREFIX/tmp
mkdir -p "$TMPDIR"
fixture=$work/fixture
mkdir -p "$fixture"
# Standard input of every run: a scan that reads it shows up in the output.
printf 'status=stdin\n' >"$work/stdin"

# The first start of a new prefix takes many seconds and talks on standard
# error; the server then stays up 60 seconds past its last client, so the
# runs below do not each pay for a start.
mkdir -p "$WINEPREFIX"
"$wineserver" -p60 >/dev/null 2>&1
"$wine" cmd /c exit 0 >/dev/null 2>&1

# run DIR PROGRAM ARG...: runs PROGRAM under Wine in DIR, standard output to
# $stdout_target (default $work/stdout; `pipe`: through a pipe into
# $work/stdout; `closed`: closed; `early-close`: a pipe whose reader takes
# 100 bytes and exits), standard error to $work/stderr; sets `status`.
# With $cpu_list set, Wine runs on those CPUs alone (taskset -c), which the
# tool sees as its process's affinity.
run() {
    local dir=$1
    shift
    local target=${stdout_target:-$work/stdout}
    local attempt
    local wine=("$wine")
    [[ -n ${cpu_list:-} ]] && wine=(taskset -c "$cpu_list" "${wine[@]}")
    for ((attempt = 1; attempt <= WINE_RUN_ATTEMPTS; ++attempt)); do
        if [[ $target == pipe ]]; then
            (cd "$dir" && timeout "$RUN_SECONDS" "${wine[@]}" "$@" <"$work/stdin" 2>"$work/stderr" |
                cat >"$work/stdout"; exit "${PIPESTATUS[0]}")
        elif [[ $target == early-close ]]; then
            (cd "$dir" && timeout "$RUN_SECONDS" "${wine[@]}" "$@" <"$work/stdin" 2>"$work/stderr" |
                head -c 100 >/dev/null; exit "${PIPESTATUS[0]}")
        elif [[ $target == closed ]]; then
            (cd "$dir" && timeout "$RUN_SECONDS" "${wine[@]}" "$@" <"$work/stdin" >&- 2>"$work/stderr")
        else
            (cd "$dir" && timeout "$RUN_SECONDS" "${wine[@]}" "$@" <"$work/stdin" >"$target" 2>"$work/stderr")
        fi
        status=$?
        wine_fault "$status" "$work/stderr" || return
    done
}

failures=0
cases=0

# check NAME WANT_STATUS WANT_STDOUT DIR PROGRAM ARG...: WANT_STDOUT is
# given with printf %b escapes (\r, \n, \xHH). With $stdout_target a
# device, standard output cannot be read back and WANT_STDOUT must be empty.
check() {
    local name=$1 want_status=$2 want=$3
    shift 3
    ((++cases))
    local compared=yes
    [[ -n ${stdout_target:-} && $stdout_target != pipe ]] && compared=
    run "$@"
    printf '%b' "$want" >"$work/want"
    local problems=()
    [[ -z $compared && -n $want ]] && problems+=("standard output $stdout_target cannot be compared")
    [[ $status -eq $want_status ]] || problems+=("exit status $status, want $want_status")
    if [[ -n $compared ]] && ! cmp -s "$work/want" "$work/stdout"; then
        problems+=("standard output differs")
    fi
    [[ -s $work/stderr ]] && problems+=("standard error not empty")
    if ((${#problems[@]} == 0)); then
        echo "ok   $name"
        return
    fi
    ((++failures))
    echo "FAIL $name: ${problems[*]}"
    echo "  want:"; od -An -c "$work/want" | head -20
    if [[ -n $compared ]]; then
        echo "  got:"; od -An -c "$work/stdout" | head -20
    fi
    echo "  standard error:"; head -5 "$work/stderr"
}

# repeat CHAR COUNT: CHAR written COUNT times.
repeat() {
    local spaces
    printf -v spaces '%*s' "$2" ''
    printf '%s' "${spaces// /$1}"
}

# The tool under the names that the usage cases invoke it by.
mkdir -p "$fixture/bin"
cp "$exe" "$fixture/bin/pluck.exe"
cp "$exe" "$fixture/bin/plé-ÿ-Ā-Ω.exe"
tool=$fixture/bin/pluck.exe
tool_windows_path="Z:${tool//\//\\}"  # Wine maps the Unix root to Z:
usage_tail=' seach_string target_file\r\n'

echo "# usage"
check "no argument" 1 "Usage: ${tool_windows_path//\\/\\\\}$usage_tail" "$fixture" "$tool"
check "one argument" 1 "Usage: ${tool_windows_path//\\/\\\\}$usage_tail" "$fixture" "$tool" status=
check "three arguments" 1 "Usage: ${tool_windows_path//\\/\\\\}$usage_tail" "$fixture" "$tool" a '*.txt' c
# Through cmd the name is the first word as typed; é and ÿ are the bytes of
# the same value, a character above 255 becomes '?'.
check "name as typed, directory part included" 1 "Usage: bin\\\\pluck.exe$usage_tail" \
    "$fixture" cmd /c 'bin\pluck.exe'
check "name with characters above 127 and above 255" 1 "Usage: pl\xe9-\xff-?-?$usage_tail" \
    "$fixture/bin" cmd /c 'plé-ÿ-Ā-Ω'

echo "# the road of one run"
mkdir -p "$fixture/road"
printf 'status=ready\nmode=fast\n' >"$fixture/road/a.txt"
printf 'old status=idle\n' >"$fixture/road/b.txt"
check "status= in *.txt" 0 'ready\r\nidle\r\n' "$fixture/road" "$tool" status= '*.txt'
check "file named without wildcards" 0 'idle\r\n' "$fixture/road" "$tool" status= b.txt
check "no occurrence" 0 '' "$fixture/road" "$tool" absent '*.txt'
check "search string is case-sensitive" 0 '' "$fixture/road" "$tool" STATUS= '*.txt'
check "pattern matching nothing" 0 '' "$fixture/road" "$tool" status= '*.none'
check "missing directory" 0 '' "$fixture/road" "$tool" status= 'nowhere\*.txt'
check "empty pattern" 0 '' "$fixture/road" "$tool" status= ''

echo "# text mode on input"
mkdir -p "$fixture/text"
printf 'status=crlf\r\nstatus=two\r\n' >"$fixture/text/crlf.txt"
printf 'status=a\rb\nstatus=end\r' >"$fixture/text/cr.txt"
printf 'status=before\x1aafter\nstatus=never\n' >"$fixture/text/ctrlz.txt"
printf 'status=\xe9\xff\x80\x01\n' >"$fixture/text/high.txt"
printf 'status=ab\0cd status=ef\n' >"$fixture/text/zero.txt"
printf 'short\nlonger line\n' >"$fixture/text/empty_search.txt"
check "CR LF reads as LF, written back as CR LF" 0 'crlf\r\ntwo\r\n' "$fixture/text" "$tool" status= crlf.txt
check "a lone CR stays, also at the end" 0 'a\rb\r\nend\r' "$fixture/text" "$tool" status= cr.txt
check "byte 26 ends the stream" 0 'before' "$fixture/text" "$tool" status= ctrlz.txt
check "bytes above 127 pass unchanged" 0 '\xe9\xff\x80\x01\r\n' "$fixture/text" "$tool" status= high.txt
check "a NUL ends the piece's text" 0 'ab' "$fixture/text" "$tool" status= zero.txt
check "empty search string" 0 'line\r\n' "$fixture/text" "$tool" '' empty_search.txt

echo "# text mode across the edges of the reads"
# The first read of 256 KiB ends on a CR whose LF starts the second; a 26 in
# the second ends the file.
edge_line='k=12345edge'
{
    head -c $((256 * 1024 - ${#edge_line} - 2)) /dev/zero | tr '\0' .; printf '\n%s\r\nk=12345next\r\n' "$edge_line"
    printf 'k=12345stop\x1ak=12345never\r\n'
} >"$fixture/text/blocks.txt"
check "CR LF split by a read, 26 in a later read" 0 'edge\r\nnext\r\nstop' "$fixture/text" "$tool" k= blocks.txt

echo "# pieces of 511 characters, counted after CR LF reads as LF"
# 7 + 503 + LF = 511: one piece. Were the CR counted, the piece would end on
# it and the LF come alone.
{ printf 'status=%s\r\n' "$(repeat b 503)"; } >"$fixture/text/fits.txt"
# 7 + 504 + LF = 512: the LF is a piece of its own, so no line end is written.
{ printf 'status=%s\r\n' "$(repeat c 504)"; } >"$fixture/text/spills.txt"
# An occurrence across characters 511 and 512 is not found; one wholly in the
# second piece is.
{ printf '%sstatus=gone\r\n' "$(repeat d 508)"; printf '%sstatus=tail\r\n' "$(repeat e 520)"; } \
    >"$fixture/text/second_piece.txt"
check "line of 511 with CR LF is one piece" 0 "$(repeat b 503)\r\n" "$fixture/text" "$tool" status= fits.txt
check "line of 512 with CR LF is two pieces" 0 "$(repeat c 504)" "$fixture/text" "$tool" status= spills.txt
check "occurrence in the second piece" 0 'tail\r\n' "$fixture/text" "$tool" status= second_piece.txt

echo "# search string"
mkdir -p "$fixture/search"
printf 'a=123456tail\n\xe9=23456high\n' >"$fixture/search/bytes.txt"
printf '%s\n' "$(repeat a 1000)" >"$fixture/search/long.txt"
# š is U+0161: its low byte is 'a', which a truncating conversion would find.
check "character above 255 occurs nowhere" 0 '' "$fixture/search" "$tool" 'š=' bytes.txt
check "character above 127 is its byte" 0 'high\r\n' "$fixture/search" "$tool" 'é=' bytes.txt
check "search string of 511 characters" 0 "$(repeat a 504)" "$fixture/search" "$tool" "$(repeat a 511)" long.txt
check "search string of 512 characters occurs nowhere" 0 '' "$fixture/search" "$tool" "$(repeat a 512)" long.txt

echo "# the pattern's directory part"
mkdir -p "$fixture/dir/sub" "$fixture/dir/sub/nested.txt"
printf 'status=outer\n' >"$fixture/dir/x.txt"
printf 'status=inner\n' >"$fixture/dir/sub/x.txt"
printf 'status=only\n' >"$fixture/dir/sub/y.txt"
dir_windows_path="Z:${fixture//\//\\}\\dir"
check "backslash: entries opened inside the directory" 0 'inner\r\nonly\r\n' "$fixture/dir" "$tool" status= 'sub\*.txt'
check "slash" 0 'inner\r\nonly\r\n' "$fixture/dir" "$tool" status= 'sub/*.txt'
check "absolute path" 0 'inner\r\nonly\r\n' "$fixture" "$tool" status= "$dir_windows_path\\sub\\*.txt"
# Z: stays in sub while the working directory moves to C:, so Z:x.txt is
# sub's x.txt and x.txt alone would not open.
check "drive-relative pattern" 0 'inner\r\n' "$fixture/dir" \
    cmd /c "cd sub & cd /d C:\\ & $tool_windows_path status= Z:x*.txt"
check "named file in a directory" 0 'only\r\n' "$fixture/dir" "$tool" status= 'sub\y.txt'
check "'.', '..' and directories yield nothing" 0 'inner\r\nonly\r\n' "$fixture/dir" "$tool" status= 'sub\*'
check "pattern matching only a directory" 0 '' "$fixture/dir" "$tool" status= 'sub\nested.*'

echo "# paths past MAX_PATH"
# Windows opens and searches a path of 260 characters or more only in its
# \\?\ form, which the tool builds; Wine has no such limit of its own, but
# it takes the \\?\ form as it stands, so a form that does not name the
# path (a relative part, a /, a ..) finds or opens nothing. Directories of
# 100 characters nest until the entry's full path has 560. (Wine cannot
# start a program in a current directory past MAX_PATH, so a short pattern
# in a long current directory is left to Windows.)
long_dir=$fixture/long
long_file_chars=560
long_entry=entry.txt
long_rest=$((long_file_chars - 2 - ${#long_dir} - 1 - ${#long_entry}))  # Z:, the separator, the name
while ((long_rest > 0)); do
    if ((long_rest > 101)); then
        long_name_chars=$((long_rest - 101 >= 2 ? 100 : 98))
    else
        long_name_chars=$((long_rest - 1))
    fi
    long_dir+=/$(repeat l "$long_name_chars")
    long_rest=$((long_rest - 1 - long_name_chars))
done
mkdir -p "$long_dir"
printf 'status=long\n' >"$long_dir/$long_entry"
printf 'status=not matched\n' >"$long_dir/entry.log"
long_windows_dir="Z:${long_dir//\//\\}"
long_relative_dir=${long_dir#"$fixture/"}
long_windows_file=$long_windows_dir\\$long_entry
if ((${#long_windows_file} != long_file_chars)); then
    ((++cases, ++failures))
    echo "FAIL the entry's path has ${#long_windows_file} characters, want $long_file_chars"
fi
check "wildcard in a long absolute pattern" 0 'long\r\n' "$fixture" "$tool" status= "$long_windows_dir\\*.txt"
check "exact name at a long absolute path" 0 'long\r\n' "$fixture" "$tool" status= "$long_windows_file"
check "long relative pattern" 0 'long\r\n' "$fixture" "$tool" status= "${long_relative_dir//\//\\}\\*.txt"
check "long relative pattern, forward slashes" 0 'long\r\n' "$fixture" "$tool" status= "$long_relative_dir/*.txt"
check "long pattern with . and .." 0 'long\r\n' "$fixture" "$tool" status= \
    "$long_windows_dir\\.\\..\\${long_dir##*/}\\*.txt"

echo "# entries named like devices"
mkdir -p "$fixture/devices"
for name in aux.txt com1.txt con.txt nul.txt prn.txt plain.txt; do
    printf 'status=%s\n' "$name" >"$fixture/devices/$name"
done
check "a device's name opens no device" 0 'plain.txt\r\n' "$fixture/devices" "$tool" status= '*.txt'

echo "# an entry held open for writing"
mkdir -p "$fixture/held"
printf 'status=held\n' >"$fixture/held/a.txt"
printf 'status=free\n' >"$fixture/held/b.txt"
mingw_cxx=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
if "$mingw_cxx" -municode -static -O1 -o "$work/hold_open.exe" \
    "$(dirname "$0")/windows/hold_open.cpp" 2>"$work/compile"; then
    check "is skipped, the others scanned" 0 'free\r\n' "$fixture/held" \
        "$work/hold_open.exe" a.txt "$tool_windows_path" status= '*.txt'
else
    echo "skipped: $mingw_cxx cannot build hold_open.exe"
    cat "$work/compile"
fi

echo "# the same entries among enough others that readers open them ahead"
# 300 entries that hold no needle: with more than one CPU the whole listing
# is read first and reader threads open and read ahead of the walk, and
# devices, directories and a file held open for writing are still skipped.
pad() {
    local i
    for ((i = 0; i < 300; ++i)); do
        printf 'nothing here\r\n' >"$1/pad$i.txt"
    done
}
mkdir -p "$fixture/devices-many" "$fixture/held-many/sub.txt"
cp "$fixture/devices/"* "$fixture/devices-many/"
pad "$fixture/devices-many"
check "readers: a device's name opens no device" 0 'plain.txt\r\n' "$fixture/devices-many" "$tool" status= '*.txt'
printf 'status=held\n' >"$fixture/held-many/a.txt"
printf 'status=free\n' >"$fixture/held-many/b.txt"
pad "$fixture/held-many"
if [[ -x $work/hold_open.exe ]]; then
    check "readers: held for writing and a directory are skipped" 0 'free\r\n' "$fixture/held-many" \
        "$work/hold_open.exe" a.txt "$tool_windows_path" status= '*.txt'
fi

echo "# files larger than a slot, read and scanned by readers"
# A folder of a few files of one to twelve reads of 256 KiB: with more than
# one CPU, readers read each whole, translate and scan it, and hand over
# its tails. Each read's last byte is a CR whose LF starts the next read;
# one file's tails pass what a reader holds and go back to the walk; one
# ends at a byte 26 in its second read; one fits a slot.
mkdir -p "$fixture/mid"
mid_want=$work/mid_want
: >"$mid_want"
# mid_file NAME READS KIND: writes mid/NAME of READS reads (KIND sparse:
# two tails a read; dense: 3,000 more in the first; stop: a 26 after the
# second read's two tails), and appends to mid_want what the tool writes
# for it.
mid_file() {
    local name=$1 reads=$2 kind=$3 r size edge stopped=
    local file=$fixture/mid/$name block=$work/mid_block
    : >"$file"
    for ((r = 1; r <= reads; ++r)); do
        {
            ((r > 1)) && printf '\n'
            printf 'k=12345s%d.1\r\nfiller k=12345s%d.2\r\n' "$r" "$r"
            [[ $kind == dense && $r == 1 ]] && printf 'k=12345dense tail %d\r\n' $(seq 3000)
            [[ $kind == stop && $r == 2 ]] && printf 'k=12345stop\x1ak=12345never\r\n'
        } >"$block"
        if [[ -z $stopped ]]; then
            ((r > 1)) && printf 'e%d\r\n' $((r - 1)) >>"$mid_want"
            printf 's%d.1\r\ns%d.2\r\n' "$r" "$r" >>"$mid_want"
            [[ $kind == dense && $r == 1 ]] && printf 'dense tail %d\r\n' $(seq 3000) >>"$mid_want"
            [[ $kind == stop && $r == 2 ]] && { printf 'stop' >>"$mid_want"; stopped=yes; }
        fi
        size=$(stat -c %s "$block")
        edge=k=12345e$r
        cat "$block" >>"$file"
        # Dots to the read's end, less the filler's CR LF and the edge
        # line, whose CR is the read's last byte.
        { head -c $((256 * 1024 - size - 2 - ${#edge} - 1)) /dev/zero | tr '\0' .; printf '\r\n%s\r' "$edge"; } >>"$file"
    done
    printf '\nk=12345last\r\n' >>"$file"
    [[ -z $stopped ]] && printf 'e%d\r\nlast\r\n' "$reads" >>"$mid_want"
    return 0
}
mid_file a.txt 3 sparse
mid_file b.txt 1 sparse
mid_file c.txt 2 dense
mid_file d.txt 3 stop
mid_file e.txt 8 sparse
printf 'k=12345small\r\n' >"$fixture/mid/f.txt"
printf 'small\r\n' >>"$mid_want"
mid_file g.txt 12 sparse
mid_file h.txt 4 dense
mid_expected=$(od -An -v -tx1 "$mid_want" | tr -d ' \n' | sed 's/../\\x&/g')  # as check takes it
for cpu_list in "" 0 0,1; do
    check "mid-size files on ${cpu_list:-every} CPU" 0 "$mid_expected" "$fixture/mid" "$tool" k=12345 '*.txt'
done
stdout_target=pipe
check "mid-size files through a pipe" 0 "$mid_expected" "$fixture/mid" "$tool" k=12345 '*.txt'
unset stdout_target cpu_list

echo "# the application manifest"
# Read as the loader reads it: malformed, or the setting out of its
# namespace, and the loader would not take it.
if "$mingw_cxx" -municode -static -O1 -o "$work/manifest_setting.exe" \
    "$(dirname "$0")/windows/manifest_setting.cpp" 2>"$work/compile"; then
    check "declares the tool long-path aware" 0 'true\r\n' "$fixture" "$work/manifest_setting.exe" \
        "$tool_windows_path" http://schemas.microsoft.com/SMI/2016/WindowsSettings longPathAware
else
    echo "skipped: $mingw_cxx cannot build manifest_setting.exe"
    cat "$work/compile"
fi

echo "# wildcards and names are the file system's"
mkdir -p "$fixture/case"
printf 'status=upper\n' >"$fixture/case/Upper.TXT"
printf 'status=omega\n' >"$fixture/case/Ωmega.log"
check "wildcard matching ignores case" 0 'upper\r\n' "$fixture/case" "$tool" status= '*.txt'
check "name matching ignores case" 0 'upper\r\n' "$fixture/case" "$tool" status= 'uPPER.txt'
check "entry with a name above 255 opens" 0 'omega\r\n' "$fixture/case" "$tool" status= '*.log'

echo "# output that cannot be written"
if [[ -w /dev/full ]]; then
    stdout_target=/dev/full
    check "tails to a full device: status 1" 1 '' "$fixture/road" "$tool" status= '*.txt'
    # A full device keeps no bytes to compare, and the status is 1 for the
    # argument count alone: this run shows that a failed usage write ends
    # the tool quietly, and the same usage through a pipe pins its bytes.
    check "usage to a full device: ends, nothing on standard error" 1 '' "$fixture/road" "$tool"
    unset stdout_target
else
    echo "skipped: no /dev/full"
fi
stdout_target=closed
check "tails to a closed standard output: status 1" 1 '' "$fixture/road" "$tool" status= '*.txt'
unset stdout_target
# The same while readers run ahead: 400 entries of 60 tails each, far more
# than a pipe holds. The walk stops at the failed write and the tool ends
# with status 1, no reader left to hold it up.
mkdir -p "$fixture/tails-many"
for ((i = 0; i < 400; ++i)); do
    for ((j = 0; j < 60; ++j)); do
        printf 'status=entry %d line %d\r\n' "$i" "$j"
    done >"$fixture/tails-many/t$i.txt"
done
for stdout_target in /dev/full closed early-close; do
    [[ $stdout_target == /dev/full && ! -w /dev/full ]] && continue
    check "readers: tails to $stdout_target: status 1" 1 '' "$fixture/tails-many" "$tool" status= '*.txt'
done
stdout_target=pipe
check "usage through a pipe: its exact bytes" 1 "Usage: ${tool_windows_path//\\/\\\\}$usage_tail" \
    "$fixture/road" "$tool"
check "tails through a pipe: CR LF" 0 'ready\r\nidle\r\n' "$fixture/road" "$tool" status= '*.txt'
unset stdout_target

echo "$((cases - failures)) of $cases cases passed"
((failures == 0))
