"""The map in the real window: a raster dropped, converted to PMTiles, and its map opened; the page
reads the output in byte ranges from the shell, WebGL draws its tiles, and a screenshot shows them.
The shell's answers to range requests are checked from the page too, and the COG's map after that."""
import os
import shutil
import subprocess

from webdriver_flow import SessionLost, _alive
from window_driver import Window

# The share of the map canvas's pixels that differ from its plain background (#e8edf2).
DRAWN_SHARE = """
const gl = document.querySelector('.maplibregl-canvas');
if (!gl) return -1;
const copy = document.createElement('canvas');
copy.width = gl.width; copy.height = gl.height;
const g = copy.getContext('2d');
g.drawImage(gl, 0, 0);
const { data } = g.getImageData(0, 0, copy.width, copy.height);
let drawn = 0;
for (let i = 0; i < data.length; i += 4) {
  if (Math.abs(data[i] - 0xe8) + Math.abs(data[i + 1] - 0xed) + Math.abs(data[i + 2] - 0xf2) > 40) drawn += 1;
}
return drawn / (data.length / 4);
"""

# One fetch of a file URL with an optional Range header: status and the headers that matter.
FETCH = """
const done = arguments[arguments.length - 1];
const headers = arguments[1] ? { Range: arguments[1] } : {};
fetch(arguments[0], { headers, cache: 'no-store' }).then(async (r) => done({
  status: r.status, range: r.headers.get('Content-Range'), length: r.headers.get('Content-Length'),
  bytes: (await r.arrayBuffer()).byteLength }), (e) => done({ error: String(e) }));
"""

FORMAT_SELECT = """
const card = document.querySelectorAll('.qitem')[arguments[0]];
const label = [...card.querySelectorAll('.ctl label')].find((l) => l.textContent === 'Output');
const select = label ? card.querySelector('#' + CSS.escape(label.htmlFor)) : null;
"""


def main(Session, check, wait_for, free_port, Failed, binary, helper, outdir, sample):
    s = Session()
    try:
        err_path = os.path.join(s.home, "program.err")
        with open(err_path, "wb") as err:
            try:
                _run(s, check, wait_for, free_port, binary, helper, outdir, sample, err)
            except (Failed, SessionLost):
                err.flush()
                with open(err_path, errors="replace") as f:
                    print("info the program's and the driver's standard error, last part:\n" + f.read()[-4000:],
                          flush=True)
                raise
    finally:
        s.close()


def _open_map(w, check, wait_for, index, name):
    w.press("Map", index)
    state = wait_for(lambda: (lambda v: v if v in ("idle", "failed") else None)(
        w.script("const m = document.querySelector('[data-testid=map]'); return m ? m.dataset.state : null")), 60)
    problem = w.script("const p = document.querySelector('.mapview [role=alert]'); return p ? p.textContent : ''")
    check(state == "idle", f"the map of {name} has drawn", f"{state} {problem}")
    return w.script("return document.querySelector('.mapview-facts').textContent")


def _run(s, check, wait_for, free_port, binary, helper, outdir, sample, err):
    w = Window(s, check, wait_for, free_port, binary, helper, stderr=err)
    folder = os.path.join(s.home, "maps")
    os.makedirs(folder)
    tif = os.path.join(folder, "elev.tif")
    shutil.copyfile(sample, tif)
    w.drop([tif], 1)
    w.settled(0)

    # Before converting: where the input lies.
    facts = _open_map(w, check, wait_for, 0, "the input")
    check("Where the input lies" in facts, "the input's map shows its footprint", facts)
    # The sample lies in Montana: west of Greenwich, north of the equator.
    check("113.2" in facts and "° W, 46.0" in facts and "° N" in facts, "and names where its middle is", facts)
    check(w.script(DRAWN_SHARE) > 0.02, "its footprint is drawn on the canvas", str(w.script(DRAWN_SHARE)))
    w.press("← Back to queue")

    # To PMTiles, then its map.
    option = w.script(FORMAT_SELECT + "select.scrollIntoView({ block: 'center' });"
                      "return [...select.options].find((o) => o.value === 'pmtiles') || null", 0)
    check(bool(option), "the card offers PMTiles")
    w.click(list(option.values())[0], "the PMTiles option")
    w.press("Convert all")
    done = w.finished(0, 180)
    check(done and done["badge"] == "✓ Done", "the conversion to PMTiles ends done", str(done))
    output = os.path.join(folder, "elev.pmtiles")
    check(os.path.exists(output), "the archive is written", output)

    facts = _open_map(w, check, wait_for, 0, "the archive")
    check("Zoom range" in facts and "Tile format" in facts and "Tiles" in facts,
          "beside the map: the archive's zoom range, tile format and tile count", facts)
    share = wait_for(lambda: (lambda v: v if v > 0.05 else None)(w.script(DRAWN_SHARE)), 20)
    check(bool(share), "the archive's tiles are drawn on the canvas (pixels read back)", str(w.script(DRAWN_SHARE)))
    shot = os.path.join(outdir, "window-map-pmtiles.png")
    s.screenshot(shot, w.window)
    check(os.path.getsize(shot) > 0, "a screenshot of the map is taken", shot)
    zoom = w.script("return document.querySelector('[aria-label=\"Current zoom\"]').textContent")
    check(zoom and float(zoom) > 3, "the map zoomed to the data", str(zoom))

    # The shell's answers, asked from the page as the archive reader asks them.
    url = w.script("return location.origin + '/@file/' + encodeURIComponent(arguments[0])", output)
    size = os.path.getsize(output)
    cases = [
        ("first bytes", "bytes=0-126", 206, f"bytes 0-126/{size}", 127),
        ("the last byte", f"bytes={size - 1}-{size - 1}", 206, f"bytes {size - 1}-{size - 1}/{size}", 1),
        ("past the end", f"bytes={size}-{size + 10}", 416, f"bytes */{size}", None),
        ("two ranges", "bytes=0-1,4-5", 416, f"bytes */{size}", None),
        ("a malformed range", "bytes=x-1", 400, None, None),
    ]
    for what, header, status, content_range, length in cases:
        got = w.wd.async_script(FETCH, url, header)
        ok = got.get("status") == status and got.get("range") == content_range and (
            length is None or (got.get("bytes") == length and got.get("length") == str(length)))
        check(ok, f"a range request for {what} is answered {status}", str(got))
    other = w.script("return location.origin + '/@file/' + encodeURIComponent(arguments[0])", sample)
    got = w.wd.async_script(FETCH, other, "bytes=0-9")
    check(got.get("status") == 404, "a file neither written nor inspected in this run is not served", str(got))
    with open(output, "ab") as f:
        f.write(b"\0")
    got = w.wd.async_script(FETCH, url, "bytes=0-9")
    check(got.get("status") == 409, "an output that changed since it was written is refused", str(got))
    w.press("← Back to queue")

    # A COG: shown by the picture the engine draws of it, placed by its corners.
    second = os.path.join(folder, "relief.tif")
    shutil.copyfile(sample, second)
    w.drop([second], 2)
    w.settled(1)
    # The window keeps the last output chosen for a GeoTIFF (PMTiles, above): choose COG again.
    option = w.script(FORMAT_SELECT + "select.scrollIntoView({ block: 'center' });"
                      "return [...select.options].find((o) => o.value === 'cog') || null", 1)
    check(bool(option), "the second card offers COG")
    w.click(list(option.values())[0], "the COG option")
    w.press("Convert all")
    done = w.finished(1, 180)
    check(done and done["badge"] == "✓ Done", "the conversion to COG ends done", str(done))
    facts = _open_map(w, check, wait_for, 1, "the COG")
    check("Cloud-Optimized GeoTIFF" in facts and "Zoom range" not in facts,
          "beside the map: the COG's format, and no zoom range", facts)
    share = wait_for(lambda: (lambda v: v if v > 0.05 else None)(w.script(DRAWN_SHARE)), 20)
    check(bool(share), "the COG's picture is drawn on the canvas (pixels read back)", str(w.script(DRAWN_SHARE)))
    s.screenshot(os.path.join(outdir, "window-map-cog.png"), w.window)
    w.press("← Back to queue")

    # The archive written above, dropped in as an input: web-ready, and its map reads it.
    archive = os.path.join(folder, "again.pmtiles")
    with open(archive, "wb") as out, open(output, "rb") as src:
        out.write(src.read()[:-1])  # without the byte added above
    w.drop([archive], 3)
    info = w.settled(2)
    check(info["badge"] == "✓ Ready" and "Already a PMTiles archive" in info["text"],
          "a dropped archive is ready as it is", info["text"])
    check("PMTiles" in info["meta"] and "webp tiles" in info["meta"], "its card names its kind and tiles", info["meta"])
    _open_map(w, check, wait_for, 2, "the dropped archive")
    share = wait_for(lambda: (lambda v: v if v > 0.05 else None)(w.script(DRAWN_SHARE)), 20)
    check(bool(share), "the dropped archive's tiles are drawn", str(w.script(DRAWN_SHARE)))
    w.press("← Back to queue")
    check(_alive(w.pid), "the program still runs")
