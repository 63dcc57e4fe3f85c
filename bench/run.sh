#!/usr/bin/env bash
# `make bench`: times pluck against GNU grep, ripgrep and a plain read of the
# same bytes, on a generated corpus, and prints one Markdown table (also
# written to build/bench/results.md).
#
# Knobs:
#   BENCH_CASES   comma list, default rare,common,dense,many,adversarial,memory
#   BENCH_RUNS    timed runs per command, default 5 (memory: at most 3)
#   BENCH_WARMUP  untimed runs per command first, default 1
#   BENCH_SMALL=1 tiny corpus (build/bench/corpus-small): a smoke run only
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

all_cases=(rare common dense many adversarial memory)
IFS=',' read -r -a cases <<<"${BENCH_CASES:-$(IFS=,; echo "${all_cases[*]}")}"
runs=${BENCH_RUNS:-5}
warmup=${BENCH_WARMUP:-1}
# The memory case reads 2 GiB per run and grep holds it all as one line.
memory_runs=$((runs < 3 ? runs : 3))
if [[ ${BENCH_SMALL:-0} == 1 ]]; then scale=small; else scale=full; fi

for name in "${cases[@]}"; do
    [[ " ${all_cases[*]} " == *" $name "* ]] || { echo "bench: no case '$name' (cases: ${all_cases[*]})" >&2; exit 2; }
done

# What a fresh Debian 12 lacks: /usr/bin/time is the package "time".
packages=(ripgrep hyperfine time jq)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
        || missing+=("$package")
done
if ((${#missing[@]})); then
    echo "bench: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}"
fi

make build
pluck=$root/build/release/pluck
bench=$root/build/bench
corpus=$bench/corpus-$scale
generator=$bench/make_corpus
mkdir -p "$bench"
if [[ ! -x $generator || bench/make_corpus.cpp -nt $generator ]]; then
    c++ -std=c++20 -O2 -Wall -Wextra -o "$generator" bench/make_corpus.cpp
fi

part_of() {
    case $1 in
    rare | common | dense) echo log ;;
    *) echo "$1" ;;
    esac
}

echo "bench: corpus in $corpus"
declare -A parts_done=()
for name in "${cases[@]}"; do
    part=$(part_of "$name")
    [[ -n ${parts_done[$part]:-} ]] && continue
    "$generator" ensure "$corpus" "$part" "$scale"
    parts_done[$part]=1
done

started=$SECONDS
results=()  # one table row per case
notes=()    # one corpus line per case
warnings=()
for name in "${cases[@]}"; do
    needle=$(<"$corpus/$name.needle")
    quoted_needle=$(printf '%q' "$needle")
    case_runs=$runs
    [[ $name == memory ]] && case_runs=$memory_runs
    if [[ $name == many ]]; then
        directory=$corpus/many
        pluck_command="$(printf '%q' "$pluck") $quoted_needle '*.log'"
        grep_command="grep -rF --include='*.log' $quoted_needle ."
        rg_single_command="rg -F --no-mmap -j1 $quoted_needle -g '*.log'"
        rg_command="rg -F $quoted_needle -g '*.log'"
        # Not cat: it maps and unmaps a 128 KiB buffer for every file, which
        # on 50,000 files costs more than pluck's whole run.
        floor_command="find . -name '*.log' -print0 | xargs -0 $(printf '%q' "$generator") copy >/dev/null"
    else
        directory=$corpus
        file=$(printf '%q' "$corpus/$(part_of "$name").log")
        pluck_command="$(printf '%q' "$pluck") $quoted_needle $file"
        grep_command="grep -F $quoted_needle $file"
        rg_single_command="rg -F --no-mmap -j1 $quoted_needle $file"
        rg_command="rg -F $quoted_needle $file"
        if [[ $name == dense ]]; then
            floor_command="cat $file"
        else
            floor_command="dd if=$file of=/dev/null bs=256K status=none"
        fi
    fi

    # Once, untimed: the output must be what the generator worked out, and
    # the run brings the corpus into the page cache.
    expected=$(<"$corpus/$name.expected")
    actual=$(cd "$directory" && eval "$pluck_command" | "$generator" digest)
    if [[ $actual == "$expected" ]]; then
        verdict=ok
    else
        verdict="**WRONG**"
        warnings+=("- WARNING: $name: pluck's output digest is '$actual', expected '$expected' (bytes lines line-hash-sum); its times measure a wrong result.")
    fi

    # Peak resident memory of one run, output through a pipe as when timed.
    (cd "$directory" && eval "/usr/bin/time -v -o $(printf '%q' "$bench/$name.time") $pluck_command" | cat >/dev/null)
    rss_kib=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$bench/$name.time")

    echo "bench: $name: 5 commands, $warmup warm-up and $case_runs timed runs each"
    case_started=$SECONDS
    (cd "$directory" && hyperfine --style basic --warmup "$warmup" --runs "$case_runs" --output=pipe \
        --export-json "$bench/$name.json" \
        -n pluck "$pluck_command" \
        -n grep "$grep_command" \
        -n rg-single "$rg_single_command" \
        -n rg "$rg_command" \
        -n floor "$floor_command") >"$bench/$name.hyperfine.txt" 2>&1 \
        || { cat "$bench/$name.hyperfine.txt" >&2; exit 1; }
    echo "bench: $name: $((SECONDS - case_started)) s"

    mapfile -t medians < <(jq -r '.results[].median' "$bench/$name.json")
    row=$(awk -v name="$name" -v medians="${medians[*]}" -v rss="$rss_kib" -v verdict="$verdict" \
        'BEGIN {
            split(medians, m, " ")
            row = sprintf("| %s | %.3f s |", name, m[1])
            for (i = 2; i <= 5; ++i) row = row sprintf(" %.3f s (%.2f×) |", m[i], m[i] / m[1])
            printf "%s %.1f MiB | %s |", row, rss / 1024, verdict
        }')
    results+=("$row")
    shown_needle=$needle
    if ((${#needle} > 24)); then shown_needle="'a' × 200 + 'b'"; fi
    notes+=("- $name: needle \`$shown_needle\`; $(<"$corpus/$name.info")")
done

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
pluck_version=$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src CMakeLists.txt || echo "+changes")
grep_version=$(grep --version | head -n 1 | sed 's/.* //')
rg_version=$(rg --version | sed -n '1s/^ripgrep //p')
hyperfine_version=$(hyperfine --version | sed 's/^hyperfine //')
{
    echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC'), nproc $(nproc), $cpu;" \
        "pluck $pluck_version, GNU grep $grep_version, ripgrep $rg_version, hyperfine $hyperfine_version." \
        "Median of $runs runs (memory: $memory_runs) after $warmup warm-up, files in the page cache," \
        "output through a pipe. Each peer's time is followed by its ratio to pluck's (below 1: faster than pluck)."
    if [[ $scale == small ]]; then
        echo
        echo "**Small corpus (BENCH_SMALL=1): a smoke run, not a measurement.**"
    fi
    echo
    echo "| case | pluck | grep -F | rg -F --no-mmap -j1 | rg -F | floor | pluck max RSS | output |"
    echo "|---|---|---|---|---|---|---|---|"
    printf '%s\n' "${results[@]}"
    echo
    printf '%s\n' "${notes[@]}"
    echo "- floor: \`dd bs=256K\` to /dev/null; dense: \`cat\` through the same pipe; many: \`find -name '*.log' -print0 | xargs -0 make_corpus copy >/dev/null\` (each file read through one 256 KiB buffer; \`cat\` maps a fresh buffer per file and is slower than pluck here)."
    echo "- many: pluck \`NEEDLE '*.log'\`, grep \`-rF --include='*.log' NEEDLE .\`, rg \`-F NEEDLE -g '*.log'\`, each in the directory."
    echo "- output: pluck's output digest (bytes, lines, sum of line hashes) against the one the generator worked out."
    if ((${#warnings[@]})); then
        echo
        printf '%s\n' "${warnings[@]}"
    fi
} >"$bench/results.md"
echo "bench: timing took $((SECONDS - started)) s"
echo
cat "$bench/results.md"
