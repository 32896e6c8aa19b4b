#!/usr/bin/env bash
# quillet-cli convert as a user runs it: results, failures, exit status, Ctrl-C, and a locale
# with decimal commas.   convert_test.sh <bin dir> <data dir>
set -euo pipefail
bin=$1
data=$2
cli="$bin/quillet-cli"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passes=0
failures=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
    passes=$((passes + 1))
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}

cp "$data/utm11n_nad27_byte_20x20.tif" "$work/small.tif"
cp "$data/nogeoref_rgb.tif" "$work/plain.tif"
mkdir "$work/out"

# Two files, one of which can't be placed on a map: the good one converts, the bad one fails.
set +e
LC_ALL=de_DE.UTF-8 "$cli" convert "$work/small.tif" "$work/plain.tif" --to pmtiles --out-dir "$work/out" \
  >"$work/stdout" 2>"$work/stderr" </dev/null
status=$?
set -e
check "exit status 1 when a file failed" test "$status" -eq 1
check "summary names the archive" grep -q "^✓ $work/out/small.pmtiles (" "$work/stdout"
check "summary gives the verdict of the bad file" grep -q "^✗ plain.tif: “plain.tif” has no coordinate system" "$work/stdout"
check "plain progress lines without a terminal" grep -q "Packing PMTiles" "$work/stderr"
check "archive written" test -s "$work/out/small.pmtiles"
check "archive verifies" "$bin/binaries/pmtiles" verify "$work/out/small.pmtiles"
check "nothing else in the output folder" test "$(ls "$work/out")" = "small.pmtiles"

# Next to the input by default, COG, all good: exit 0.
check "cog next to the input" "$cli" convert "$work/small.tif" --to cog >/dev/null 2>&1 </dev/null
check "cog written" test -s "$work/small_cog.tif"
check "usage error" bash -c "! \"$cli\" convert \"$work/small.tif\" --to mbtiles 2>/dev/null"

# Ctrl-C during a slow conversion cancels it and leaves nothing behind.
/usr/bin/gdal_translate -q -outsize 6000 6000 -r bilinear "$data/utm11n_nad27_byte_20x20.tif" "$work/big.tif"
mkdir "$work/slow"
"$cli" convert "$work/big.tif" --to pmtiles --out-dir "$work/slow" >"$work/slow.out" 2>"$work/slow.err" </dev/null &
pid=$!
for _ in $(seq 1 200); do
  grep -q "Reprojecting" "$work/slow.err" 2>/dev/null && break
  sleep 0.05
done
kill -INT "$pid"
set +e
wait "$pid"
status=$?
set -e
check "interrupted run exits 130" test "$status" -eq 130
check "interrupted run says cancelled" grep -q "^✗ big.tif: cancelled" "$work/slow.out"
check "interrupted run leaves no file" test -z "$(ls -A "$work/slow")"

echo "$passes passed, $failures failed"
exit $((failures > 0))
