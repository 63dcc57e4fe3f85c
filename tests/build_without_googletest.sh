#!/usr/bin/env bash
# build_without_googletest.sh SOURCE SCRATCH: configures and builds the tool
# in SCRATCH as if GoogleTest were not installed, and runs it on the
# examples: the tool must need no more than a compiler and CMake.
set -euo pipefail
source=$1 scratch=$2
rm -rf "$scratch"
cmake -S "$source" -B "$scratch" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null
cmake --build "$scratch" -j 2 --target pluck >/dev/null
output=$(cd "$source/examples" && "$scratch/pluck" status= '*.txt')
rm -rf "$scratch"
if [[ $output != "$(printf 'ready\nidle')" ]]; then
    echo "built without GoogleTest, the tool wrote: $output" >&2
    exit 1
fi
