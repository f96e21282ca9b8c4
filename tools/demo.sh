#!/bin/sh
# Shows the map rebuild on a built-in sample: installs what is missing,
# builds the packed vostrel (one self-contained executable) and its map
# listing tool, writes a sample game into a fresh temporary directory,
# rebuilds its resource map there with the packed vostrel and lists the map
# one line per entry.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"

"$top/tools/install-deps.sh"
jobs=$(nproc 2>/dev/null || echo 2)
echo "== building vostrel"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target vostrel-program vostrel-list-program >/dev/null

game=$(mktemp -d "${TMPDIR:-/tmp}/vostrel-sample.XXXXXX")
trap 'rm -rf "$game"' EXIT
perl "$top/tools/make-sample.pl" "$game"
cd "$game"

echo "== sample game: $(ls | tr '\n' ' ')"
echo "== rebuilding: $build/vostrel resource.map"
"$build/vostrel" resource.map
echo "== the new resource.map, one line per entry:"
"$build/vostrel-list" resource.map
