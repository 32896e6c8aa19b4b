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

# A tiles view that SQLite joins only by copying the tile data first: the packer's note is
# said once among the progress lines; serve passes it on in the event as it came.
mbtiles_view() {  # mbtiles_view <file> <view's FROM clause>
  sqlite3 "$1" "CREATE TABLE metadata (name text, value text);
    INSERT INTO metadata VALUES ('name', 'view'), ('format', 'png');
    CREATE TABLE map (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_id TEXT);
    CREATE TABLE images (tile_data blob, tile_id text);
    INSERT INTO images VALUES (X'89504E470D0A1A0A0000000D49484452', 'a');
    WITH RECURSIVE n(v) AS (SELECT 0 UNION ALL SELECT v + 1 FROM n WHERE v < 3)
    INSERT INTO map SELECT z.v, x.v, y.v, 'a' FROM n AS z, n AS x, n AS y WHERE z.v <= 2 AND x.v < 1 << z.v
      AND y.v < 1 << z.v;
    CREATE VIEW tiles AS $2;"
}
mbtiles_view "$work/slow_view.mbtiles" "SELECT m.zoom_level AS zoom_level, m.tile_column AS tile_column,
  m.tile_row AS tile_row, i.tile_data AS tile_data FROM map AS m JOIN images AS i USING (tile_id)"
mbtiles_view "$work/usual_view.mbtiles" "SELECT map.zoom_level AS zoom_level, map.tile_column AS tile_column,
  map.tile_row AS tile_row, images.tile_data AS tile_data FROM map JOIN images ON images.tile_id = map.tile_id"
note="This file's tiles view joins its tables without an index, so reading it takes longer than usual and needs temporary disk space about the size of the file."
check "a slow tiles view converts" "$cli" convert "$work/slow_view.mbtiles" "$work/usual_view.mbtiles" --to pmtiles \
  --out-dir "$work/views" >/dev/null 2>"$work/views.err" </dev/null
check "the note is said once, as a progress line" test "$(grep -cxF "  $note" "$work/views.err")" -eq 1
check "after the slow file's first progress line and before the next file" \
  bash -c 'sed -n "/^slow_view.mbtiles ->/,/^usual_view.mbtiles ->/p" "$1" | grep -qxF "  $2"' _ "$work/views.err" "$note"
check "both archives written" test -s "$work/views/slow_view.pmtiles" -a -s "$work/views/usual_view.pmtiles"
printf '%s\n' "{\"call\":1,\"cmd\":\"convert_file\",\"args\":{\"req\":{\"id\":\"v1\",\"inputPath\":\"$work/slow_view.mbtiles\",\"kind\":\"mbtiles\",\"outputFormat\":\"pmtiles\",\"outputDir\":\"$work/served\",\"reproject\":false}}}" |
  "$cli" serve >"$work/serve.out" 2>/dev/null
check "serve answers the conversion" grep -q '^{"call":1,"ok":true' "$work/serve.out"
check "serve sends the note in one event, after the three keys" \
  test "$(grep -cF ",\"stage\":\"Repacking to PMTiles\",\"note\":\"$note\"}" "$work/serve.out")" -eq 1

# Next to the input by default, COG, all good: exit 0.
check "cog next to the input" "$cli" convert "$work/small.tif" --to cog >/dev/null 2>&1 </dev/null
check "cog written" test -s "$work/small_cog.tif"
check "usage error" bash -c "! \"$cli\" convert \"$work/small.tif\" --to mbtiles 2>/dev/null"

# A zoom range: the archive holds just those levels; bad ranges are refused before anything runs.
check "zoom range converts" "$cli" convert "$work/small.tif" --to pmtiles --min-zoom 8 --max-zoom 10 \
  --out-dir "$work/zoomed" >/dev/null 2>&1 </dev/null
check "archive holds zoom 8 to 10" bash -c "\"$bin/binaries/pmtiles\" verify \"$work/zoomed/small.pmtiles\" | grep -q 'zoom 8 to 10$'"
for bad in "--min-zoom 9 --max-zoom 3" "--max-zoom 25" "--min-zoom x" "--max-zom 3"; do
  set +e
  # shellcheck disable=SC2086  # the flags are meant to split
  "$cli" convert "$work/small.tif" --to pmtiles $bad --out-dir "$work/never" >/dev/null 2>"$work/bad.err" </dev/null
  status=$?
  set -e
  check "refused: $bad" test "$status" -eq 2
  check "nothing made for: $bad" test ! -e "$work/never"
done
set +e
"$cli" convert "$work/small.tif" --to pmtiles --min-zoom 9 --max-zoom 3 >/dev/null 2>"$work/bad.err" </dev/null
set -e
check "a reversed range is named" grep -q "the zoom range z9–3 is empty" "$work/bad.err"

# Offered outputs are the inspection's, told in words; a raster of another world asked to go to
# Web Mercator is refused by its conversion, which says why.
cp "$data/mars_mercator.tif" "$work/mars.tif"
set +e
"$cli" convert "$work/mars.tif" --to pmtiles --out-dir "$work/out" >"$work/mars.out" 2>/dev/null </dev/null
"$cli" convert "$work/mars.tif" --to cog --reproject --out-dir "$work/out" >"$work/mars_cog.out" 2>/dev/null </dev/null
"$cli" convert "$work/out/small.pmtiles" --to cog >"$work/words.out" 2>/dev/null </dev/null
set -e
check "an output not offered is refused with those offered" grep -qxF "✗ mars.tif: “mars.tif” converts to COG only." "$work/mars.out"
check "another world refused in a sentence" grep -q "^✗ mars.tif: “mars.tif” is mapped on another world" "$work/mars_cog.out"
check "and nothing written for it" test ! -e "$work/out/mars.tif"
check "inspection lists outputs in words" bash -c "\"$cli\" inspect \"$work/small.tif\" | grep -q 'outputs:  COG and PMTiles'"

# A missing output folder is made, parents and all.
check "missing output folder is made" "$cli" convert "$work/small.tif" --to cog --out-dir "$work/new/deeper" \
  >/dev/null 2>&1 </dev/null
check "output in the new folder" test -s "$work/new/deeper/small_cog.tif"
touch "$work/afile"
set +e
"$cli" convert "$work/small.tif" --to cog --out-dir "$work/afile/sub" >"$work/folder.out" 2>/dev/null </dev/null
set -e
check "an impossible folder is refused by name" grep -q "^✗ small.tif: the output folder “$work/afile/sub” could not be created" "$work/folder.out"
# An output that is already there is kept unless --overwrite is given.
touch -d '2001-01-01' "$work/small_cog.tif"
set +e
"$cli" convert "$work/small.tif" --to cog >"$work/again.out" 2>/dev/null </dev/null
status=$?
set -e
check "an existing output fails the file" test "$status" -eq 1
check "and says how to replace it" \
  grep -qx "✗ small.tif: “small_cog.tif” already exists; pass --overwrite to replace it." "$work/again.out"
check "the existing output is untouched" test "$(stat -c %Y "$work/small_cog.tif")" -lt 1000000000
check "--overwrite replaces it" "$cli" convert "$work/small.tif" --to cog --overwrite >/dev/null 2>&1 </dev/null
check "with a new file" test "$(stat -c %Y "$work/small_cog.tif")" -gt 1000000000

# A raster without a coordinate system gets an assigned one; an unknown code is refused.
cp "$data/rotated_nocrs.tif" "$work/scan.tif"
check "--assign-crs converts a raster without a system" \
  "$cli" convert "$work/scan.tif" --to cog --assign-crs EPSG:32633 >/dev/null 2>&1 </dev/null
check "the output carries it" bash -c "/usr/bin/gdalinfo '$work/scan_cog.tif' | grep -q 'UTM zone 33N'"
set +e
"$cli" convert "$work/scan.tif" --to pmtiles --assign-crs EPSG:99999 >"$work/bad.out" 2>/dev/null </dev/null
status=$?
set -e
check "an unknown code fails the file" test "$status" -eq 1
check "naming the code" grep -q "^✗ scan.tif: EPSG:99999 is not a coordinate system this program knows" "$work/bad.out"
check "a malformed code is a usage error" \
  bash -c "\"$cli\" convert \"$work/scan.tif\" --to cog --assign-crs 32633 2>/dev/null; test \$? -eq 2"

# A DEM's PMTiles as terrain tiles: the archive names its encoding; a word it doesn't know is a
# usage error.
cp "$data/elev_float32_geog_odd_datum.tif" "$work/dem.tif"
check "--tiles terrarium converts a DEM" \
  "$cli" convert "$work/dem.tif" --to pmtiles --tiles terrarium >/dev/null 2>&1 </dev/null
check "its archive names the encoding" \
  bash -c "'$bin/binaries/pmtiles' show '$work/dem.pmtiles' | grep -q '\"encoding\": \"terrarium\"'"
check "an unknown --tiles word is a usage error" \
  bash -c "\"$cli\" convert \"$work/dem.tif\" --to pmtiles --tiles hillshade 2>/dev/null; test \$? -eq 2"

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

# Ctrl-C while the call waits on a tool that never answers (a raster on a dead share): the
# tool is ended, the run says cancelled and leaves nothing. Stand-in engine trees: a gdalinfo
# that hangs at once (the inspection), and one that answers the inspection and hangs later
# (the conversion's own report).
for when in inspection conversion; do
  tree="$work/hang-$when/binaries/gdal/Library/bin"
  mkdir -p "$tree" "$work/hang-$when/out"
  {
    echo '#!/bin/sh'
    if [ "$when" = conversion ]; then
      echo "if [ ! -e '$work/hang-$when/seen' ]; then : > '$work/hang-$when/seen'; unset PROJ_DATA PROJ_LIB GDAL_DATA; exec /usr/bin/gdalinfo \"\$@\"; fi"
    fi
    echo "echo \$\$ > '$work/hang-$when/pid'"
    echo 'exec sleep 120'
  } >"$tree/gdalinfo"
  chmod +x "$tree/gdalinfo"
  "$cli" --resource-dir "$work/hang-$when" convert "$work/small.tif" --to cog --out-dir "$work/hang-$when/out" \
    >"$work/hang-$when/stdout" 2>/dev/null </dev/null &
  pid=$!
  for _ in $(seq 1 400); do
    test -s "$work/hang-$when/pid" && break
    sleep 0.05
  done
  check "the stand-in gdalinfo hangs in the $when" test -s "$work/hang-$when/pid"
  kill -INT "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  check "Ctrl-C ends a run hung in the $when within 5 s" bash -c "! kill -0 $pid 2>/dev/null"
  kill -KILL "$pid" 2>/dev/null || true
  set +e
  wait "$pid"
  status=$?
  set -e
  check "run hung in the $when exits 130" test "$status" -eq 130
  check "run hung in the $when says cancelled" grep -qx "✗ small.tif: cancelled" "$work/hang-$when/stdout"
  check "the hung gdalinfo of the $when is ended" \
    bash -c "test -s '$work/hang-$when/pid' && ! kill -0 \$(cat '$work/hang-$when/pid') 2>/dev/null"
  check "run hung in the $when leaves no file" test -z "$(ls -A "$work/hang-$when/out")"
done

echo "$passes passed, $failures failed"
exit $((failures > 0))
