#!/usr/bin/env bash
# quillet-cli convert --dry-run and the space a run needs, as a user meets them: the plan of each
# file with nothing written, its JSON records, the refusal of a run that will not fit in a small
# file system (where this machine lets us mount one), and the batch's last line.
#   dry_run_test.sh <bin dir> <data dir>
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

cp "$data/utm18n_rgb_byte.tif" "$work/rgb.tif"
cp "$data/nogeoref_rgb.tif" "$work/plain.tif"

# A dry run plans both files and writes nothing, not even the missing output folder.
set +e
"$cli" convert "$work/rgb.tif" "$work/plain.tif" --to pmtiles --out-dir "$work/out" --dry-run \
  >"$work/dry.out" 2>"$work/dry.err" </dev/null
status=$?
set -e
check "a dry run with a failing file exits 1" test "$status" -eq 1
check "the plan names the output and its size" grep -q "^· $work/out/rgb.pmtiles: about .* KB, needs .* while it runs, .* free$" "$work/dry.out"
check "the failing file says why" grep -q "^✗ plain.tif: “plain.tif” has no coordinate system" "$work/dry.out"
check "the last line sums up the plan" grep -q "^2 files planned: about .* to write; nothing written$" "$work/dry.out"
check "nothing written" test ! -e "$work/out"

# --json: one record per file with the figures a script needs.
"$cli" convert "$work/rgb.tif" --to pmtiles --out-dir "$work" --max-zoom 11 --dry-run --json >"$work/dry.json" </dev/null
check "one JSON record" test "$(wc -l <"$work/dry.json")" -eq 1
check "the record has the figures" python3 -c '
import json, sys
r = json.loads(open(sys.argv[1]).read())
assert r["input"].endswith("rgb.tif") and r["output"].endswith("rgb.pmtiles"), r
assert r["estimatedBytes"] > 0 and r["neededBytes"] > r["estimatedBytes"] and r["freeBytes"] > 0, r
assert r["lowBytes"] <= r["estimatedBytes"] <= r["highBytes"] and r["fits"] is True, r
' "$work/dry.json"
check "--json without --dry-run is refused" bash -c '! "$0" convert "$1" --to pmtiles --json 2>/dev/null' "$cli" "$work/rgb.tif"

# A real run: the last line gives what became of each file.
set +e
"$cli" convert "$work/rgb.tif" "$work/plain.tif" --to pmtiles --out-dir "$work/real" >"$work/real.out" 2>"$work/real.err" </dev/null
set -e
check "the batch line" grep -q "^2 files: 1 done, 1 failed, 0 skipped · .* written in [0-9]*:[0-9][0-9]$" "$work/real.out"
check "plain progress lines say the time elapsed" grep -q "Packing PMTiles ([0-9]*:[0-9][0-9] elapsed" "$work/real.err"

# A file system of 100 KB: the raster's run needs more and is refused before it starts.
mkdir "$work/small"
if unshare -rm true 2>/dev/null; then
  set +e
  unshare -rm bash -c 'mount -t tmpfs -o size=100k tmpfs "$1" && "$2" convert "$3" --to pmtiles --out-dir "$1"; echo "exit $?"; ls -A "$1"' \
    _ "$work/small" "$cli" "$work/rgb.tif" >"$work/small.out" 2>"$work/small.err" </dev/null
  set -e
  check "the run that cannot fit is refused in our words" grep -q "^✗ rgb.tif: “rgb.tif” needs about .* KB of free space in “small”, 102 KB is free: choose a smaller zoom range or another folder.$" "$work/small.out"
  check "and exits 1" grep -qx "exit 1" "$work/small.out"
  check "nothing is left in the small folder" test "$(tail -n 1 "$work/small.out")" = "exit 1"
  check "no GDAL text reaches the user" bash -c '! grep -q "CHECK_DISK_FREE_SPACE\|Free disk space available\|ERROR" "$0" "$1"' "$work/small.out" "$work/small.err"

  # The back end's own conversion call refuses it the same way, before any of its tools run.
  mkdir "$work/small_invoke"
  req="{\"req\":{\"id\":\"i1\",\"inputPath\":\"$work/rgb.tif\",\"kind\":\"geotiff\",\"outputFormat\":\"pmtiles\",\"outputDir\":\"$work/small_invoke\",\"reproject\":false}}"
  set +e
  unshare -rm bash -c 'mount -t tmpfs -o size=100k tmpfs "$1" && "$2" invoke convert_file "$3"; echo "exit $?"; ls -A "$1"' \
    _ "$work/small_invoke" "$cli" "$req" >"$work/invoke.out" 2>"$work/invoke.err" </dev/null
  set -e
  check "invoke's convert_file is refused with the sentence" grep -q "^\"“rgb.tif” needs about .* KB of free space in “small_invoke”, 102 KB is free: choose a smaller zoom range or another folder.\"$" "$work/invoke.out"
  check "and nothing is left in its folder" test "$(tail -n 1 "$work/invoke.out")" = "exit 1"
  check "no stage of it ran" bash -c '! grep -q "convert:progress" "$0"' "$work/invoke.err"

  # Two runs sharing a folder of 1.5 MB, each fitting alone: the second is refused, by name,
  # before the first runs, and the first is written.
  cp "$work/rgb.tif" "$work/copy.tif"
  mkdir "$work/shared"
  set +e
  unshare -rm bash -c 'mount -t tmpfs -o size=1536k tmpfs "$1" && "$2" convert "$3" "$4" --to cog --out-dir "$1"; echo "exit $?"; ls -A "$1"' \
    _ "$work/shared" "$cli" "$work/rgb.tif" "$work/copy.tif" >"$work/shared.out" 2>"$work/shared.err" </dev/null
  set -e
  check "the run that does not fit beside the other is named" grep -q "^✗ copy.tif: “copy.tif” needs about .* KB of free space in “shared”, .* KB is free: free some space or choose another folder.$" "$work/shared.out"
  check "before the first run" bash -c 'test "$(grep -n "^✗ copy.tif" "$0" | cut -d: -f1)" -lt "$(grep -n "^✓ " "$0" | cut -d: -f1)"' "$work/shared.out"
  check "the one that fits is written" grep -qx "rgb_cog.tif" "$work/shared.out"
  check "the batch line counts the refused one" grep -q "^2 files: 1 done, 1 failed, 0 skipped" "$work/shared.out"
  check "and the batch exits 1" grep -qx "exit 1" "$work/shared.out"
else
  echo "skipped: this machine lets us mount no small file system"
fi

echo "$passes passed, $failures failed"
test "$failures" -eq 0
