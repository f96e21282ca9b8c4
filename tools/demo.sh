#!/bin/sh
# Shows the map rebuild on a built-in sample: installs what is missing,
# writes a sample game into a fresh temporary directory, rebuilds its
# resource map there and lists the map one line per entry.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)

# The map rebuilder as users run it.
rebuild() { perl "$top/script/vostrel.pl" "$@"; }

"$top/tools/install-deps.sh"
game=$(mktemp -d "${TMPDIR:-/tmp}/vostrel-sample.XXXXXX")
trap 'rm -rf "$game"' EXIT
perl "$top/tools/make-sample.pl" "$game"
cd "$game"

echo "== sample game: $(ls | tr '\n' ' ')"
echo "== rebuilding: vostrel resource.map"
rebuild resource.map
echo "== the new resource.map, one line per entry:"
perl "$top/script/vostrel-list.pl" resource.map
