"""The queue in the real window: files it does not take, a .prj dropped after its raster, the replace
prompt, Show in folder against a file manager on a private session bus, and the window at its
minimum size."""
import os
import shutil
import subprocess
import threading
import time
import urllib.parse

from webdriver_flow import SessionLost, _alive, default_handler, lines_of
from window_driver import Window

UTM33N_WKT = (
    'PROJCS["WGS 84 / UTM zone 33N",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],'
    'PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],'
    'PARAMETER["latitude_of_origin",0],PARAMETER["central_meridian",15],PARAMETER["scale_factor",0.9996],'
    'PARAMETER["false_easting",500000],PARAMETER["false_northing",0],UNIT["metre",1],AUTHORITY["EPSG","32633"]]')

SKIPPED = "Skipped {n} file{s}: {names} — not a map file this program reads."


class FileManager:
    """The helper's stand-in file manager; its calls are collected as they arrive."""

    def __init__(self, s, helper):
        self.proc = s.start([helper, "file-manager"], stdout=subprocess.PIPE, text=True)
        self.ready = self.proc.stdout.readline().strip() == "ready"
        self.calls = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.calls.append(line.rstrip("\n").split("\t"))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


def file_uri(path):
    return "file://" + urllib.parse.quote(path, safe="/-_.~")


def main(Session, check, wait_for, free_port, Failed, binary, helper, outdir, sample, nocrs):
    s = Session()
    try:
        s.start_bus()
        err_path = os.path.join(s.home, "program.err")
        seen = {}
        with open(err_path, "wb") as err:
            try:
                _run(s, check, wait_for, free_port, binary, helper, outdir, sample, nocrs, err, seen)
            except (Failed, SessionLost):
                # Whether the program still runs, and what it and the driver said, tell a crash of
                # the program from a page WebKit gave up on.
                err.flush()
                with open(err_path, errors="replace") as f:
                    tail = f.read()[-4000:]
                if "pid" in seen:
                    print(f"info the program (pid {seen['pid']}) is "
                          f"{'still running' if _alive(seen['pid']) else 'gone'}", flush=True)
                print("info the program's and the driver's standard error, last part:\n" + tail, flush=True)
                raise
    finally:
        s.close()


def _run(s, check, wait_for, free_port, binary, helper, outdir, sample, nocrs, err, seen):
    fm = FileManager(s, helper)
    check(fm.ready, "the stand-in file manager owns its name on the private bus")
    win = Window(s, check, wait_for, free_port, binary, helper, stderr=err)
    seen["pid"] = win.pid

    # A space in the folder: the URI handed to the file manager must be escaped.
    folder = os.path.join(s.home, "my maps")
    os.makedirs(folder)
    for name in ("a.tif", "b.tif"):
        shutil.copyfile(sample, os.path.join(folder, name))
    for name in ("a_cog.tif", "b_cog.tif"):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"an earlier result")
    shutil.copyfile(nocrs, os.path.join(folder, "scan.tif"))
    for name in ("scan.png", "mosaic.vrt", "ortho.jp2", "other.prj"):
        with open(os.path.join(folder, name), "w") as f:
            f.write("not a raster this program takes\n")
    path = lambda name: os.path.join(folder, name)  # noqa: E731

    def notice():
        return win.script("const n = document.querySelector('.skipped > span'); return n ? n.textContent : null")

    # --- Files it does not take are named, once, under the drop row ------------------------------
    win.drop([path("a.tif"), path("scan.png"), path("b.tif"), path("mosaic.vrt"), path("ortho.jp2"),
              path("scan.tif")], 3)
    shown = wait_for(notice, 5)
    check(shown == SKIPPED.format(n=3, s="s", names="scan.png, mosaic.vrt, ortho.jp2"),
          "the skipped files are named in the notice", str(shown))
    place = win.script("const z = document.querySelector('.dropzone'); const n = document.querySelector('.skipped');"
                       "return [z.nextElementSibling === n, n.getBoundingClientRect().top >= "
                       "z.getBoundingClientRect().bottom]")
    check(place == [True, True], "the notice sits under the drop row", str(place))
    names = [win.card(i)["name"] for i in range(3)]
    check(names == ["a.tif", "b.tif", "scan.tif"], "only the rasters became cards, in the order dropped", str(names))

    # --- A .prj dropped after its raster ----------------------------------------------------------
    scan = win.settled(2)
    check(scan["error"] is not None and "drop it in too" in scan["error"],
          "the raster without a system asks for its .prj", str(scan))
    check(win.script("return !!document.querySelectorAll('.qitem')[2].querySelector('.qi-assign')"),
          "and offers to assign a system")
    with open(path("scan.prj"), "w") as f:
        f.write(UTM33N_WKT + "\n")
    win.drop([path("scan.prj")], 3)
    scan = wait_for(lambda: (lambda c: c if c["meta"] and "coordinate system from" in c["meta"] else None)(
        win.card(2)), 20)
    check(bool(scan), "the dropped .prj re-inspects its raster", str(win.card(2)))
    check("coordinate system from scan.prj" in scan["meta"] and "UTM zone 33N" in scan["meta"],
          "the card names the system and the .prj it came from", scan["meta"])
    check(scan["error"] is None and scan["formats"], "the raster can now be converted", str(scan))
    check(win.count() == 3, "the .prj made no card of its own", str(win.count()))
    check(notice() is None, "and is not skipped: the drop's notice is empty, the earlier one gone", str(notice()))
    win.drop([path("other.prj")], 3)
    shown = wait_for(notice, 5)
    check(shown == SKIPPED.format(n=1, s="", names="other.prj"),
          "a .prj with no raster in the queue is skipped, in the notice of its own drop", str(notice()))
    dismiss = win.script("return document.querySelector('.skipped button[aria-label=Dismiss]')")
    check(bool(dismiss), "the notice can be dismissed")
    win.click(list(dismiss.values())[0], "Dismiss")
    check(wait_for(lambda: notice() is None, 5), "the notice is dismissed")

    # --- The replace prompt -----------------------------------------------------------------------
    for i in range(3):
        win.settled(i)
    check(win.primary() == "Convert all (3)", "three files are queued", str(win.primary()))
    win.press("Convert all")
    prompt = wait_for(lambda: win.script(
        "const p = document.querySelector('.prompt[role=alertdialog]');"
        "return p ? [p.querySelector('h2').textContent, [...p.querySelectorAll('li')].map((l) => l.textContent),"
        " document.activeElement.textContent] : null"), 20)
    check(bool(prompt) and prompt[0] == "Replace 2 existing files?", "the page asks once before replacing",
          str(prompt))
    check(prompt[1] == ["a_cog.tif", "b_cog.tif"], "naming the files", str(prompt[1]))
    check(prompt[2] == "No", "No has the focus", str(prompt[2]))
    win.press("No")
    done = win.finished(2, 60)
    check(done and done["badge"] == "✓ Done", "the file that replaces nothing is converted", str(done))
    states = [(win.card(i)["badge"], win.card(i)["formats"] != []) for i in range(2)]
    check(states == [(None, True), (None, True)], "No leaves the other two queued, with their choices", str(states))
    for name in ("a_cog.tif", "b_cog.tif"):
        with open(path(name), "rb") as f:
            check(f.read() == b"an earlier result", f"{name} is left as it was")
    check(win.primary() == "Convert all (2)", "the button counts the two still queued", str(win.primary()))
    win.press("Convert all")
    check(wait_for(lambda: win.script("return (document.querySelector('.prompt h2') || {}).textContent"), 20)
          == "Replace 2 existing files?", "asked again on the next run")
    win.press("Replace")
    for i in range(2):
        done = win.finished(i, 60)
        check(done and done["badge"] == "✓ Done", f"card {i + 1} is converted after Replace", str(done))
    for name in ("a_cog.tif", "b_cog.tif"):
        with open(path(name), "rb") as f:
            check(f.read(4) in (b"II*\0", b"MM\0*"), f"{name} is replaced by a TIFF")
    check(sorted(os.listdir(folder)) == sorted(["a.tif", "b.tif", "scan.tif", "scan.prj", "scan.png", "mosaic.vrt",
                                                "ortho.jp2", "other.prj", "a_cog.tif", "b_cog.tif", "scan_cog.tif"]),
          "nothing else is left in the folder", str(sorted(os.listdir(folder))))

    # --- Show in folder ---------------------------------------------------------------------------
    output = path("scan_cog.tif")
    win.press("Show in folder", 2)
    calls = wait_for(lambda: list(fm.calls), 10)
    check(calls == [["ShowItems", file_uri(output)]], "the file manager is asked to show the output, selected",
          str(calls))
    check(win.card(2)["error"] is None and not win.script(
        "return !!document.querySelectorAll('.qitem')[2].querySelector('.qi-note')"), "the card shows no failure")
    for what, refused in (("an input", path("a.tif")), ("a file that was there before the run", path("scan.png")),
                          ("the output's folder", folder), ("a system file", "/etc/passwd"),
                          ("a file that does not exist", path("never.tif")),
                          ("a spelling that walks out of the folder", path("../my maps/../../etc/passwd"))):
        r = win.invoke("reveal_path", {"path": refused})
        expected = f"“{os.path.basename(os.path.normpath(refused))}” was not written by a conversion of this run."
        check(not r.get("ok") and r.get("error") == expected, f"reveal of {what} is refused", str(r))
    r = win.invoke("reveal_path", {"path": os.path.join(folder, ".", "scan_cog.tif")})
    check(r.get("ok"), "another spelling of the output is shown", str(r))
    calls = wait_for(lambda: (lambda c: c if len(c) >= 2 else None)(list(fm.calls)), 10)
    check(calls == [["ShowItems", file_uri(output)]] * 2, "and only the output ever reached the file manager",
          str(fm.calls))

    # Without a file manager on the bus the folder opens with the default handler for folders.
    fm.stop()
    opened = default_handler(s, "folders", ["inode/directory"])
    win.press("Show in folder", 0)
    got = wait_for(lambda: lines_of(opened), 15)
    # The launcher hands a local folder over as its path or its URI, as it sees fit.
    check(got in ([folder], [file_uri(folder)]), "without a file manager the output's folder is opened instead",
          str(got))

    # --- The minimum window size ------------------------------------------------------------------
    s.run(["xdotool", "windowsize", str(win.window), "400", "300"])

    def size():
        info = s.window_info(win.window)
        values = dict(l.strip().split(": ", 1) for l in info.splitlines() if ": " in l)
        return [int(values.get("Width", 0)), int(values.get("Height", 0))]
    check(wait_for(lambda: size() == [720, 560], 10), "the window shrinks no further than 720x560", str(size()))
    view = wait_for(lambda: (lambda v: v if v[0] <= 720 and v[1] <= 560 else None)(
        win.script("return [window.innerWidth, window.innerHeight]")), 10)
    check(bool(view), "and the page is laid out for that size", str(view))
    time.sleep(1.0)
    shot = os.path.join(outdir, "window-min-size.png")
    s.screenshot(shot, win.window)
    geometry = s.run(["identify", "-format", "%w %h", shot]).stdout
    check(geometry == "720 560", f"the screenshot is the whole window ({shot})", geometry)
    layout = win.script(
        "const h = window.innerHeight, w = window.innerWidth;"
        "const bar = document.querySelector('.actionbar').getBoundingClientRect();"
        "const inside = (r) => r.top >= 0 && r.bottom <= h && r.left >= 0 && r.right <= w;"
        "const cards = [...document.querySelectorAll('.qitem')].map((c) => c.getBoundingClientRect());"
        "const items = [...document.querySelectorAll('.actionbar button, .actionbar select')]"
        "  .map((b) => b.getBoundingClientRect()).filter((r) => r.width > 0);"
        "return { view: [w, h], bar: [bar.top, bar.bottom], barInView: inside(bar),"
        "  cards: cards.map((r) => [Math.round(r.top), Math.round(r.bottom)]),"
        "  visible: cards.filter((r) => inside(r) && r.bottom <= bar.top + 1).length,"
        "  items: items.length, lines: new Set(items.map((r) => Math.round(r.top + r.height / 2))).size };")
    print(f"info layout at the minimum size: {layout}", flush=True)
    check(layout["visible"] >= 2, "at the minimum size at least two cards are fully in view above the action bar",
          str(layout))
    check(layout["barInView"] and layout["items"] >= 2 and layout["lines"] == 1,
          "the action bar is in view with its controls on one line", str(layout))
