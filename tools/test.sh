#!/bin/sh
# Installs what is missing, builds everything (plain and sanitized), and runs
# every test through ctest.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-deps.sh"
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEV_WERROR=ON >/dev/null
cmake --build "$top/build" -j "$jobs"
cd "$top/build" && ctest --output-on-failure -j "$jobs"
