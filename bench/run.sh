#!/usr/bin/env bash
# `make bench`: times pluck against GNU grep, ripgrep and two floors (a plain
# read of the same bytes, and a memchr over the mapped file), on a generated
# corpus, and prints one Markdown table (also written to
# build/bench/results.md).
#
# Knobs:
#   BENCH_CASES   comma list, default all of
#                 rare,rare-2cpu,rare-1cpu,common,dense,words,rare-cold,many,many-2cpu,many-1cpu,many-cpu,
#                 many-no-uring,many-cold,empty,adversarial,memory,
#                 mid-1mib,mid-10mib,mid-100kib,mid-100mib,mid-mixed,mid-rotated,mid-sparse,mid-mixed-sparse,mid-2cpu,
#                 mid-1cpu,mid-no-uring,mid-cold,dense-floor,copy-offset,windows
#                 (words: the twelve common-words needles, one row each;
#                 mid-*: folders of mid-size logs against a folder floor;
#                 dense-floor: dense against a write floor;
#                 copy-offset: the folder floor reading into a buffer at
#                 +0, +16, +64 and +2,048 bytes past a page;
#                 windows: the Windows build under Wine, bench/windows.sh)
#   BENCH_RUNS    timed runs per command, default 5 (memory, many-cold,
#                 mid-cold and empty: at most 3)
#   BENCH_WARMUP  untimed runs per command first, default 1 (cold cases and
#                 empty: none)
#   BENCH_SMALL=1 tiny corpus (build/bench/corpus-small): a smoke run only
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

all_cases=(rare rare-2cpu rare-1cpu common dense words rare-cold many many-2cpu many-1cpu many-cpu many-no-uring many-cold
           empty adversarial memory mid-1mib mid-10mib mid-100kib mid-100mib mid-mixed mid-rotated mid-sparse mid-mixed-sparse mid-2cpu
           mid-1cpu mid-no-uring mid-cold dense-floor copy-offset windows)
IFS=',' read -r -a cases <<<"${BENCH_CASES:-$(IFS=,; echo "${all_cases[*]}")}"
runs=${BENCH_RUNS:-5}
warmup=${BENCH_WARMUP:-1}
# The memory case reads 2 GiB per run and grep holds it all as one line; a
# cold run over 50,000 files or 1,000 MiB of a folder and a run over
# 1,000,000 entries take seconds.
heavy_runs=$((runs < 3 ? runs : 3))
if [[ ${BENCH_SMALL:-0} == 1 ]]; then scale=small; else scale=full; fi

for name in "${cases[@]}"; do
    [[ " ${all_cases[*]} " == *" $name "* ]] || { echo "bench: no case '$name' (cases: ${all_cases[*]})" >&2; exit 2; }
done

# What a fresh Debian 12 lacks: ripgrep, hyperfine, /usr/bin/time, jq.
bash tools/install-packages.sh build bench

make build
pluck=$root/build/release/pluck
bench=$root/build/bench
corpus=$bench/corpus-$scale
generator=$bench/make_corpus
launcher=$bench/refuse_io_uring
mkdir -p "$bench"
if [[ ! -x $generator || bench/make_corpus.cpp -nt $generator ]]; then
    c++ -std=c++20 -O2 -Wall -Wextra -pthread -o "$generator" bench/make_corpus.cpp
fi
if [[ ! -x $launcher || tests/refuse_io_uring.cpp -nt $launcher ]]; then
    c++ -std=c++20 -O2 -Wall -Wextra -o "$launcher" tests/refuse_io_uring.cpp
fi

# The corpus part a case reads, and the case whose needle and expected
# output it shares.
part_of() {
    case $1 in
    rare | rare-?cpu | common | dense | dense-floor | words | rare-cold | windows) echo log ;;
    many-*) echo many ;;
    mid-sparse | mid-?cpu | mid-no-uring | mid-cold | copy-offset) echo mid-1mib ;;
    mid-mixed-sparse) echo mid-mixed ;;
    *) echo "$1" ;;
    esac
}
data_of() {
    case $1 in
    rare-cold | rare-?cpu) echo rare ;;
    many-*) echo many ;;
    mid-?cpu | mid-no-uring | mid-cold | copy-offset) echo mid-1mib ;;
    dense-floor) echo dense ;;
    *) echo "$1" ;;
    esac
}

# The cold cases drop the page cache before every run, which needs root and
# a /proc/sys that may be written; io_uring is refused through a seccomp
# filter, which the kernel may not allow.
drop_caches='sync; echo 3 > /proc/sys/vm/drop_caches'
cold_refusal=
if ((EUID != 0)); then
    cold_refusal="not running as root"
elif ! (eval "$drop_caches") 2>/dev/null; then
    cold_refusal="writing /proc/sys/vm/drop_caches failed"
fi
launcher_refusal=
if ! "$launcher" true 2>/dev/null; then
    launcher_refusal="refuse_io_uring could not install its seccomp filter"
fi

echo "bench: corpus in $corpus"
declare -A parts_done=()
for name in "${cases[@]}"; do
    part=$(part_of "$name")
    [[ -n ${parts_done[$part]:-} ]] && continue
    "$generator" ensure "$corpus" "$part" "$scale"
    parts_done[$part]=1
done

# The table's columns: the hyperfine names of the commands, in order.
columns=(pluck pluck-1cpu grep rg-single rg floor in-place in-place-threads)
# The threaded in-place floor: this many threads each map and search their
# share of the file.
floor_threads=${BENCH_FLOOR_THREADS:-8}
# The workers that scan the ranges of one large file: as many as the
# process may use CPUs, at most 14, none on one CPU (read_entry.h).
cpus=$(nproc)
workers=$((cpus < 14 ? cpus : 14))
((workers >= 2)) || workers=0

started=$SECONDS
results=()  # one table row per case
copy_offset_row=  # the copy-offset case's table row
notes=()    # one corpus line per case
skipped=()
warnings=()

# measure ROW DATA DIRECTORY RUNS WARMUP PREPARE LAUNCHER [METRIC]
# Times the commands in the associative array `commands` (by column; a
# column left out shows as a dash) in DIRECTORY, with PREPARE run before
# every timed run when it is not empty and the whole of hyperfine run under
# LAUNCHER when that is not empty. DATA names the needle and the expected
# output. METRIC is `time` (the median wall time, the default) or `cpu`
# (the mean user + system time). Adds the table row and the note.
measure() {
    local row=$1 data=$2 directory=$3 case_runs=$4 case_warmup=$5 prepare=$6 metric=${8:-time}
    local wrapper=() prefix=
    if [[ -n $7 ]]; then
        wrapper=("$7")
        prefix=$(printf '%q' "$7")
    fi
    local needle expected actual verdict rss_kib shown_needle
    needle=$(<"$corpus/$data.needle")

    # The case's files put out of the page cache and read back in order, so
    # that every case starts from the cache a read from the disk leaves,
    # whatever a reclaim or another case's mapping made of it since.
    [[ -n $settle_path ]] && "$generator" settle "$settle_path"

    # Once, untimed: the output must be what the generator worked out, and
    # the run brings the corpus into the page cache.
    expected=$(<"$corpus/$data.expected")
    actual=$(cd "$directory" && eval "$prefix ${commands[pluck]}" | "$generator" digest)
    if [[ $actual == "$expected" ]]; then
        verdict=ok
    else
        verdict="**WRONG**"
        warnings+=("- WARNING: $row: pluck's output digest is '$actual', expected '$expected' (bytes lines line-hash-sum); its times measure a wrong result.")
    fi

    # Peak resident memory of one run, output through a pipe as when timed.
    (cd "$directory" && eval "/usr/bin/time -v -o $(printf '%q' "$bench/$row.time") $prefix ${commands[pluck]}" | cat >/dev/null)
    rss_kib=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$bench/$row.time")

    local arguments=(--style basic --warmup "$case_warmup" --runs "$case_runs" --output=pipe
                     --export-json "$bench/$row.json")
    [[ -n $prepare ]] && arguments+=(--prepare "$prepare")
    # grep and rg end with status 1 when nothing matches.
    [[ $data == empty ]] && arguments+=(--ignore-failure)
    local column count=0
    for column in "${columns[@]}"; do
        [[ -n ${commands[$column]:-} ]] || continue
        arguments+=(-n "$column" "${commands[$column]}")
        count=$((count + 1))
    done
    echo "bench: $row: $count commands, $case_warmup warm-up and $case_runs timed runs each${prepare:+, page cache dropped before each}"
    local case_started=$SECONDS
    (cd "$directory" && "${wrapper[@]}" hyperfine "${arguments[@]}") >"$bench/$row.hyperfine.txt" 2>&1 \
        || { cat "$bench/$row.hyperfine.txt" >&2; exit 1; }
    echo "bench: $row: $((SECONDS - case_started)) s"

    local medians
    if [[ $metric == cpu ]]; then
        medians=$(jq -r '.results[] | "\(.command)=\(.user + .system)"' "$bench/$row.json" | tr '\n' ' ')
    else
        medians=$(jq -r '.results[] | "\(.command)=\(.median)"' "$bench/$row.json" | tr '\n' ' ')
    fi
    shown_needle=$needle
    if ((${#needle} > 24)); then shown_needle="'a' × 200 + 'b'"; fi
    local label=$row
    [[ $row == words-* ]] && label="$row \`$needle\`"
    results+=("$(awk -v label="$label" -v medians="$medians" -v columns="${columns[*]}" -v rss="$rss_kib" \
        -v verdict="$verdict" \
        'BEGIN {
            count = split(medians, pairs, " ")
            for (i = 1; i <= count; ++i) { split(pairs[i], pair, "="); median[pair[1]] = pair[2] }
            split(columns, column, " ")
            row = sprintf("| %s | %.3f s |", label, median["pluck"])
            for (i = 2; i in column; ++i) {
                if (column[i] in median)
                    row = row sprintf(" %.3f s (%.2f×) |", median[column[i]], median[column[i]] / median["pluck"])
                else
                    row = row " — |"
            }
            printf "%s %.1f MiB | %s |", row, rss / 1024, verdict
        }')")
    # rare-cold and the many-* and mid-* rows read what rare, many and
    # mid-1mib read; dense-floor is dense against another floor.
    [[ $row == "$data" || $row == words-* || $row == dense-floor ]] && notes+=("- $row: needle \`$shown_needle\`; $(<"$corpus/$data.info")")
    return 0
}

for name in "${cases[@]}"; do
    if [[ $name == windows ]]; then
        bench/windows.sh "$corpus" "$bench/windows.md"
        continue
    fi
    data=$(data_of "$name")
    prepare=
    prefix=
    case_runs=$runs
    case_warmup=$warmup
    if [[ $name == *-cold ]]; then
        if [[ -n $cold_refusal ]]; then
            skipped+=("- $name: skipped, the page cache cannot be dropped: $cold_refusal.")
            echo "bench: $name: skipped, the page cache cannot be dropped: $cold_refusal"
            continue
        fi
        prepare=$drop_caches
        case_warmup=0
    fi
    if [[ $name == *-no-uring ]]; then
        if [[ -n $launcher_refusal ]]; then
            skipped+=("- $name: skipped, $launcher_refusal.")
            echo "bench: $name: skipped, $launcher_refusal"
            continue
        fi
        prefix=$launcher
    fi
    [[ $name == memory || $name == many-cold || $name == mid-cold || $name == empty ]] && case_runs=$heavy_runs
    declare -A commands=()
    settle_path=
    case $name in
    many | many-*)
        directory=$corpus/many
        settle_path=$directory
        quoted_needle=$(printf '%q' "$(<"$corpus/$data.needle")")
        # On 2 CPUs and on 1, every command is pinned to the same CPUs.
        pin=
        [[ $name == many-2cpu ]] && pin="taskset -c 0,1 "
        [[ $name == many-1cpu ]] && pin="taskset -c 0 "
        commands[pluck]="$pin$(printf '%q' "$pluck") $quoted_needle '*.log'"
        commands[grep]="grep -rF --include='*.log' $quoted_needle ."
        commands[rg-single]="${pin}rg -F --no-mmap -j1 $quoted_needle -g '*.log'"
        commands[rg]="${pin}rg -F $quoted_needle -g '*.log'"
        # Not cat: it maps and unmaps a 128 KiB buffer for every file, which
        # on 50,000 files costs more than pluck's whole run.
        commands[floor]="find . -name '*.log' -print0 | xargs -0 $(printf '%q' "$generator") copy >/dev/null"
        commands[in-place]="find . -name '*.log' -print0 | xargs -0 $(printf '%q' "$generator") memchr"
        # With io_uring refused, the peers and floors read as in the warm
        # case; cold, grep is left out as the slowest peer.
        [[ $name == many-no-uring || $name == many-?cpu || $name == many-cpu ]] &&
            unset 'commands[grep]' 'commands[floor]' 'commands[in-place]'
        [[ $name == many-cold ]] && unset 'commands[grep]'
        metric=time
        [[ $name == many-cpu ]] && metric=cpu
        measure "$name" "$data" "$directory" "$case_runs" "$case_warmup" "$prepare" "$prefix" "$metric"
        ;;
    mid-*)
        directory=$corpus/$(part_of "$name")
        settle_path=$directory
        quoted_needle=$(printf '%q' "$(<"$corpus/$data.needle")")
        # On 2 CPUs every command is pinned to the same two; on 1, pluck
        # against ripgrep on one thread, pinned too.
        pin=
        [[ $name == mid-2cpu ]] && pin="taskset -c 0,1 "
        [[ $name == mid-1cpu ]] && pin="taskset -c 0 "
        commands[pluck]="$pin$(printf '%q' "$pluck") $quoted_needle '*.log'"
        if [[ $name == mid-1cpu ]]; then
            commands[rg-single]="${pin}rg -F --no-mmap -j1 $quoted_needle -g '*.log'"
        else
            commands[rg]="${pin}rg -F $quoted_needle -g '*.log'"
        fi
        # As many threads as the command may use CPUs, each reading whole
        # files through its own 256 KiB buffer.
        commands[floor]="$pin$(printf '%q' "$generator") folder-floor ."
        measure "$name" "$data" "$directory" "$case_runs" "$case_warmup" "$prepare" "$prefix"
        ;;
    copy-offset)
        # The machine's copy out of the page cache into a destination at
        # another offset within its page than the source's: the folder
        # floor on mid-1mib at four offsets, a table of its own.
        directory=$corpus/$(part_of "$name")
        "$generator" settle "$directory"
        case_runs=$((runs * 3))  # the differences looked for are a tenth or more, the noise as large
        echo "bench: $name: 4 commands, $case_warmup warm-up and $case_runs timed runs each"
        (cd "$directory" && hyperfine --style basic --warmup "$case_warmup" --runs "$case_runs" -N \
            --export-json "$bench/$name.json" \
            -n +0 "$generator folder-floor . 0" -n +16 "$generator folder-floor . 16" \
            -n +64 "$generator folder-floor . 64" -n +2048 "$generator folder-floor . 2048") \
            >"$bench/$name.hyperfine.txt" 2>&1 || { cat "$bench/$name.hyperfine.txt" >&2; exit 1; }
        copy_offset_row=$(jq -r '.results[] | "\(.command)=\(.median)"' "$bench/$name.json" | tr '\n' ' ' |
            awk '{ for (i = 1; i <= NF; ++i) { split($i, pair, "="); median[pair[1]] = pair[2] }
                   printf "| folder floor, mid-1mib | %.1f ms |", median["+0"] * 1000
                   for (i = 1; i <= 3; ++i) {
                       offset = i == 1 ? "+16" : i == 2 ? "+64" : "+2048"
                       printf " %.1f ms (%.2f×) |", median[offset] * 1000, median[offset] / median["+0"]
                   } }')
        ;;
    dense-floor)
        directory=$corpus
        file=$(printf '%q' "$corpus/log.log")
        settle_path=$corpus/log.log
        quoted_needle=$(printf '%q' "$(<"$corpus/$data.needle")")
        # pluck's output, saved once: the floor writes these bytes from a
        # mapping through the same pipe.
        saved=$bench/dense-floor.out
        "$pluck" "$(<"$corpus/$data.needle")" "$corpus/log.log" >"$saved"
        if [[ $("$generator" digest <"$saved") != "$(<"$corpus/$data.expected")" ]]; then
            warnings+=("- WARNING: $name: the saved output that the write floor writes is not the expected output.")
        fi
        commands[pluck]="$(printf '%q' "$pluck") $quoted_needle $file"
        commands[rg]="rg -F $quoted_needle $file"
        commands[floor]="$(printf '%q' "$generator") write $(printf '%q' "$saved")"
        measure "$name" "$data" "$directory" "$case_runs" "$case_warmup" "$prepare" "$prefix"
        rm -f "$saved"
        ;;
    empty)
        directory=$corpus/empty
        quoted_needle=$(printf '%q' "$(<"$corpus/$data.needle")")
        commands[pluck]="$(printf '%q' "$pluck") $quoted_needle '*'"
        commands[grep]="grep -rF $quoted_needle ."
        commands[rg-single]="rg -F --no-mmap -j1 $quoted_needle"
        commands[rg]="rg -F $quoted_needle"
        # The untimed check before the timing brings the entries into the
        # inode cache.
        measure "$name" "$data" "$directory" "$case_runs" 0 "$prepare" "$prefix"
        ;;
    *)
        directory=$corpus
        file=$(printf '%q' "$corpus/$(part_of "$name").log")
        settle_path=$corpus/$(part_of "$name").log
        rows=("$data")
        [[ $name == words ]] && mapfile -t rows <"$corpus/words.cases"
        for row in "${rows[@]}"; do
            commands=()
            quoted_needle=$(printf '%q' "$(<"$corpus/$row.needle")")
            commands[pluck]="$(printf '%q' "$pluck") $quoted_needle $file"
            commands[grep]="grep -F $quoted_needle $file"
            commands[rg-single]="rg -F --no-mmap -j1 $quoted_needle $file"
            commands[rg]="rg -F $quoted_needle $file"
            if [[ $name == dense ]]; then
                commands[floor]="cat $file"
            else
                commands[floor]="dd if=$file of=/dev/null bs=256K status=none"
            fi
            commands[in-place]="$(printf '%q' "$generator") memchr $file"
            commands[in-place-threads]="$(printf '%q' "$generator") memchr-threads $floor_threads $file"
            # One large file against pluck's own time on one CPU.
            if [[ $name == memory || $name == adversarial || $name == rare ]]; then
                commands[pluck-1cpu]="taskset -c 0 ${commands[pluck]}"
            fi
            # The common-words needles are compared with ripgrep alone; the
            # floors are those of rare, on the same file.
            [[ $name == words ]] && unset 'commands[grep]' 'commands[floor]' 'commands[in-place]' 'commands[in-place-threads]'
            [[ $name == rare-cold ]] && unset 'commands[grep]'
            # On 2 CPUs and on 1, pluck and ripgrep pinned to the same CPUs.
            if [[ $name == rare-?cpu ]]; then
                pin="taskset -c 0,1 "
                [[ $name == rare-1cpu ]] && pin="taskset -c 0 "
                commands[pluck]="$pin${commands[pluck]}"
                commands[rg]="$pin${commands[rg]}"
                unset 'commands[grep]' 'commands[floor]' 'commands[in-place]' 'commands[in-place-threads]' \
                    'commands[rg-single]'
            fi
            measure "$([[ $name == words ]] && echo "$row" || echo "$name")" "$row" "$directory" \
                "$case_runs" "$case_warmup" "$prepare" "$prefix"
        done
        ;;
    esac
    unset commands
done

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
pluck_version=$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src CMakeLists.txt || echo "+changes")
grep_version=$(grep --version | head -n 1 | sed 's/.* //')
rg_version=$(rg --version | sed -n '1s/^ripgrep //p')
hyperfine_version=$(hyperfine --version | sed 's/^hyperfine //')
{
    echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC'), nproc $(nproc), $cpu;" \
        "pluck $pluck_version, GNU grep $grep_version, ripgrep $rg_version, hyperfine $hyperfine_version." \
        "Kernel $(uname -r); one large file is scanned in ranges by $workers workers (as many as the CPUs, at most 14, at most 4 where its output is dense; none on one CPU)." \
        "Median of $runs runs (memory, many-cold, mid-cold, empty: $heavy_runs) after $warmup warm-up (cold cases, empty: none)," \
        "files in the page cache unless the case is cold, output through a pipe." \
        "Each peer's time is followed by its ratio to pluck's (below 1: faster than pluck); a dash: not run in that case."
    if [[ $scale == small ]]; then
        echo
        echo "**Small corpus (BENCH_SMALL=1): a smoke run, not a measurement.**"
    fi
    echo
    echo "| case | pluck | pluck on 1 CPU | grep -F | rg -F --no-mmap -j1 | rg -F | read floor | in-place floor | in-place floor, $floor_threads threads | pluck max RSS | output |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|"
    printf '%s\n' "${results[@]}"
    echo
    printf '%s\n' "${notes[@]}"
    if ((${#skipped[@]})); then printf '%s\n' "${skipped[@]}"; fi
    if [[ -n $copy_offset_row ]]; then
        echo
        echo "The machine's copy out of the page cache, by where the read lands (median; ratio to +0):"
        echo
        echo "| reads into a buffer | +0 bytes past a page | +16 | +64 | +2,048 |"
        echo "|---|---|---|---|---|"
        echo "$copy_offset_row"
    fi
    echo "- read floor: \`dd bs=256K\` to /dev/null; dense: \`cat\` through the same pipe; many: \`find -name '*.log' -print0 | xargs -0 make_corpus copy >/dev/null\` (each file read through one 256 KiB buffer; \`cat\` maps a fresh buffer per file and is slower than pluck here)."
    echo "- in-place floor: \`make_corpus memchr FILE...\`, each file mapped whole (read-only, private) and searched with memchr for a byte it does not hold; many: through the same \`find | xargs\`."
    echo "- in-place floor, $floor_threads threads: \`make_corpus memchr-threads $floor_threads FILE\`, each thread mapping its share of the file (at 2 MiB boundaries) and searching it with memchr."
    echo "- pluck on 1 CPU: the same command under \`taskset -c 0\` (one thread: the file is not split)."
    echo "- rare-2cpu, rare-1cpu: as rare, pluck and rg pinned with \`taskset -c 0,1\` or \`taskset -c 0\`."
    echo "- many: pluck \`NEEDLE '*.log'\`, grep \`-rF --include='*.log' NEEDLE .\`, rg \`-F NEEDLE -g '*.log'\`, each in the directory; empty: pluck \`NEEDLE '*'\`, grep \`-rF NEEDLE .\`, rg \`-F NEEDLE\`. On a directory rg reads without mapping whatever the flags."
    echo "- words-NN: two or three words of one of the log's repeated phrases, or a key and its \`=\`, drawn by make_corpus with a fixed seed; compared with ripgrep only."
    echo "- rare-cold, many-cold: as rare and many, with \`$drop_caches\` before every run (hyperfine --prepare), so that the programs' own files are read from the disk too."
    echo "- many-2cpu, many-1cpu: as many, every command pinned with \`taskset -c 0,1\` or \`taskset -c 0\` (rg with its defaults then runs as many threads as it may use CPUs)."
    echo "- many-cpu: as many, and the figure is the mean CPU time (user + system) of a run, not its wall time."
    echo "- many-no-uring: as many, with hyperfine and every command under \`refuse_io_uring\` (a seccomp filter: io_uring_setup, io_uring_enter and io_uring_register fail with ENOSYS), so that the filter's cost on each system call falls on all of them."
    echo "- mid-1mib, mid-10mib, mid-100kib, mid-100mib, mid-mixed, mid-rotated: pluck \`NEEDLE '*.log'\` and rg \`-F NEEDLE -g '*.log'\` in a folder of mid-size logs; mid-sparse, mid-mixed-sparse: mid-1mib's and mid-mixed's folders, a needle in about 1% of lines."
    echo "- read floor of the mid-* rows: \`make_corpus folder-floor .\`, as many threads as the process may use CPUs, each taking the next *.log file, reading it with read(2) in 256 KiB blocks into a page-aligned buffer of its own and searching each block with memchr for a byte it does not hold (no order, no output). copy-offset: the same on mid-1mib with each read landing 0, 16, 64 or 2,048 bytes past a page."
    echo "- Before each case its files are put out of the page cache and read back in order (\`make_corpus settle\`), as a read from the disk leaves them."
    echo "- mid-2cpu: as mid-1mib, every command pinned with \`taskset -c 0,1\`; mid-1cpu: pluck, \`rg -F --no-mmap -j1\` and the floor pinned with \`taskset -c 0\` (the floor then runs one thread); mid-no-uring: as mid-1mib under \`refuse_io_uring\`, as many-no-uring; mid-cold: as mid-1mib with the page cache dropped before every run, as many-cold."
    echo "- dense-floor: dense, its read floor a write floor: \`make_corpus write OUT\`, pluck's output saved once to OUT, mapped and written to the same pipe."
    echo "- output: pluck's output digest (bytes, lines, sum of line hashes) against the one the generator worked out."
    if ((${#warnings[@]})); then
        echo
        printf '%s\n' "${warnings[@]}"
    fi
    if [[ " ${cases[*]} " == *" windows "* ]]; then
        echo
        cat "$bench/windows.md"
    fi
} >"$bench/results.md"
echo "bench: timing took $((SECONDS - started)) s"
echo
cat "$bench/results.md"
