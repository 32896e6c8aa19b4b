#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, unpacks it into a scratch root
# and runs the program from there: control fields, layout, desktop integration, and an
# inspection plus one COG and one PMTiles conversion through the packaged engine tree.
#
# usage: test-package.sh BUILD_DIR VERSION DATA_DIR [CPACK]
set -euo pipefail

build_dir=$1
version=$2
data_dir=$3
cpack=${4:-cpack}
app=quillet-tile-converter
app_id=org.quillet.TileConverter

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() { # description command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Its own package folder, so a `make package` in the same build tree cannot collide with it.
echo "== building the package"
"$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
}
deb="$tmp/pkg/${app}_${version}_$(dpkg --print-architecture).deb"
if [[ ! -f "$deb" ]]; then
  echo "FAIL: expected $(basename "$deb"), cpack wrote: $(cd "$tmp/pkg" && ls ./*.deb 2>/dev/null)" >&2
  exit 1
fi

echo "== control fields"
field() { dpkg-deb --field "$deb" "$1"; }
check "Package is $app" test "$(field Package)" = "$app"
check "Version is $version" test "$(field Version)" = "$version"
# Depends as bare package names, one per line.
depends=$(field Depends | tr ',' '\n' | sed -e 's/(.*)//' -e 's/|.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
has_dep() { grep -qx "$1" <<<"$depends"; }
check "Depends names gdal-bin (the tools are run, not linked)" has_dep gdal-bin
check "Recommends the colour emoji font" grep -qw fonts-noto-color-emoji <<<"$(field Recommends)"

root="$tmp/root"
dpkg-deb -x "$deb" "$root"
appdir="$root/usr/lib/$app"

# Every library an executable links must come from a package named in Depends.
linked=0
for exe in "$appdir"/*; do
  [[ -f "$exe" && ! -L "$exe" ]] || continue
  file -b "$exe" | grep -q '^ELF' || continue
  while read -r lib; do
    path=$(ldd "$exe" | awk -v l="$lib" '$1 == l { print $3 }')
    if [[ -z "$path" || ! -e "$path" ]]; then
      fail "$(basename "$exe"): $lib is not found on this system"
      continue
    fi
    # With merged /usr the library may be registered under /lib or /usr/lib.
    pkg=""
    for candidate in "$path" "$(realpath "$path")" "${path#/usr}" "/usr${path}"; do
      pkg=$(dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1) && [[ -n "$pkg" ]] && break
    done
    if [[ -z "$pkg" ]]; then
      fail "$(basename "$exe"): no Debian package owns $path ($lib)"
    elif ! has_dep "$pkg"; then
      fail "$(basename "$exe") links $lib from $pkg, which Depends does not name"
    else
      linked=$((linked + 1))
    fi
  done < <(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done
# The window alone links a dozen libraries; far fewer means the scan itself went wrong.
check "Depends covers the $linked linked libraries of the executables" test "$linked" -ge 12

echo "== layout"
for program in quillet-cli quillet-tile-converter pmtiles quillet-gdaladdo lerc-decode; do
  check "$program is an executable in the program folder" test -x "$appdir/$program" -a ! -L "$appdir/$program"
done
# On PATH through relative links, which resolve inside any unpacked root.
for program in quillet-cli quillet-tile-converter; do
  link="$root/usr/bin/$program"
  check "usr/bin/$program is a relative link" bash -c '[[ -L "$1" && "$(readlink "$1")" != /* ]]' _ "$link"
  check "usr/bin/$program resolves to the program folder" test "$(realpath "$link")" = "$(realpath "$appdir/$program")"
done
engine="$appdir/binaries"
for tool in gdalinfo gdal_translate gdalwarp gdaladdo; do
  check "engine tool $tool runs" test -x "$engine/gdal/Library/bin/$tool"
done
check "engine gdaladdo is our launcher" test "$(realpath "$engine/gdal/Library/bin/gdaladdo")" = "$(realpath "$appdir/quillet-gdaladdo")"
check "engine gdalinfo is the system's" test "$(realpath "$engine/gdal/Library/bin/gdalinfo")" = "$(realpath "$(command -v gdalinfo)")"
check "engine pmtiles is our packer" test "$(realpath "$engine/pmtiles")" = "$(realpath "$appdir/pmtiles")"
check "engine lerc-decode is our LERC decoder" test "$(realpath "$engine/lerc-decode")" = "$(realpath "$appdir/lerc-decode")"
check "engine GDAL data is there" test -f "$engine/gdal/Library/share/gdal/gdalvrt.xsd"
check "engine PROJ database is there" test -f "$engine/gdal/Library/share/proj/proj.db"
check "the window program starts far enough to tell its version" \
  grep -q "0.2.0" <<<"$("$appdir/quillet-tile-converter" --version 2>&1 || true)"

echo "== desktop integration"
desktop="$root/usr/share/applications/$app_id.desktop"
check "desktop entry exists" test -f "$desktop"
if command -v desktop-file-validate >/dev/null; then
  check "desktop entry validates" desktop-file-validate "$desktop"
fi
entry() { sed -n "s/^$1=//p" "$desktop" | head -n1; }
exec_name=$(entry Exec | awk '{ print $1 }')
check "Exec ($exec_name) is on PATH in the package" test -x "$root/usr/bin/$exec_name"
check "Icon is the app id" test "$(entry Icon)" = "$app_id"
for size in 32 128 256; do
  png="$root/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
  check "hicolor ${size}x${size} icon is a ${size} x ${size} PNG" grep -q "PNG image data, $size x $size," <<<"$(file -b "$png" 2>&1)"
done
# A MIME database of the system's types plus the package's; every type the entry claims must
# exist in it, and the tile extensions must map to the package's types.
mime="$tmp/mime"
mkdir -p "$mime/packages"
cp /usr/share/mime/packages/freedesktop.org.xml "$root/usr/share/mime/packages/"*.xml "$mime/packages/"
update-mime-database "$mime" >/dev/null 2>&1 || fail "update-mime-database refused the MIME package"
IFS=';' read -r -a claimed <<<"$(entry MimeType)"
for type in "${claimed[@]}"; do
  [[ -n "$type" ]] || continue
  check "MIME type $type is defined" grep -qx "$type" "$mime/types"
done
for pair in image/tiff:tif image/tiff:tiff application/x-mbtiles:mbtiles application/x-esri-tpk:tpk application/x-esri-tpkx:tpkx \
  application/vnd.pmtiles:pmtiles; do
  type=${pair%%:*}
  ext=${pair#*:}
  check "*.$ext is $type" grep -q ":$type:\*\.$ext$" "$mime/globs2"
  check "the desktop entry claims $type" grep -qx "$type" <(printf '%s\n' "${claimed[@]}")
done

echo "== running from the unpacked root"
work="$tmp/work"
mkdir -p "$work/out"
cp "$data_dir/utm11n_nad27_byte_20x20.tif" "$work/map.tif"
cli="$appdir/quillet-cli"
json=$("$cli" inspect --json "$work/map.tif" 2>"$tmp/inspect.err") || {
  cat "$tmp/inspect.err" >&2
  fail "quillet-cli inspect exited non-zero"
}
check "inspect reports a georeferenced GeoTIFF with both outputs" python3 -c '
import json, sys
r = json.loads(sys.argv[1])
sys.exit(not (r["kind"] == "geotiff" and r["validation"]["code"] == "ok" and r["epsg"] == 26711
              and sorted(r["outputs"]) == ["cog", "pmtiles"]))' "$json"
# The same through the PATH link: the program must find binaries/ beside its real file.
check "inspect through usr/bin/quillet-cli works" bash -c '"$1" inspect --json "$2" | grep -q "\"code\":\"ok\""' _ \
  "$root/usr/bin/quillet-cli" "$work/map.tif"

if "$cli" convert "$work/map.tif" --to cog --out-dir "$work/out" >"$tmp/cog.log" 2>&1; then
  check "COG output is a cloud-optimized GeoTIFF" python3 -c '
import json, subprocess, sys
d = json.loads(subprocess.run(["gdalinfo", "-json", sys.argv[1]], check=True, capture_output=True).stdout)
sys.exit(d["metadata"].get("IMAGE_STRUCTURE", {}).get("LAYOUT") != "COG")' "$work/out/map_cog.tif"
else
  cat "$tmp/cog.log" >&2
  fail "conversion to COG from the package"
fi

if "$cli" convert "$work/map.tif" --to pmtiles --out-dir "$work/out" >"$tmp/pmtiles.log" 2>&1; then
  check "PMTiles output verifies" "$appdir/pmtiles" verify "$work/out/map.pmtiles"
else
  cat "$tmp/pmtiles.log" >&2
  fail "conversion to PMTiles from the package"
fi
check "no scratch files are left" test -z "$(find "$work" -name '*__tmp*')"

# The packaged window, started through its PATH link on a virtual display: it opens, carries
# the application icon, and its window class is the one the desktop entry names.
if command -v xvfb-run >/dev/null && command -v xdotool >/dev/null && command -v xprop >/dev/null; then
  echo "== the window from the unpacked root"
  cat >"$tmp/window.sh" <<'EOF'
#!/usr/bin/env bash
"$1" >"$2" 2>&1 &
pid=$!
for _ in $(seq 60); do
  wid=$(xdotool search --all --pid "$pid" --name '^Quillet Tile Converter$' 2>/dev/null | head -n1)
  [[ -n "$wid" ]] && break
  sleep 0.5
done
if [[ -n "$wid" ]]; then
  xprop -id "$wid" WM_CLASS
  xprop -id "$wid" _NET_WM_ICON | head -n2
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null || true
EOF
  props=$(timeout 90 xvfb-run -a bash "$tmp/window.sh" "$root/usr/bin/quillet-tile-converter" "$tmp/window.log" || true)
  check "the window opens with a 128 x 128 icon" grep -q "Icon (128 x 128)" <<<"$props"
  wm_class=$(entry StartupWMClass)
  check "its window class matches StartupWMClass ($wm_class)" grep -q "WM_CLASS.*\"$wm_class\"" <<<"$props"
  ((failures == 0)) || sed -n 1,20p "$tmp/window.log" >&2
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package test passed"
