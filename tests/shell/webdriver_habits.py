"""What the window keeps between runs: the theme, the window's size and the last choices for a
kind of file come back after a restart in the same home folder, and Reset to defaults forgets them."""
import os
import shutil
import subprocess

import time

from webdriver_flow import _alive
from window_driver import Window

SET_SELECT = """
const card = document.querySelectorAll('.qitem')[arguments[0]];
const select = card && [...card.querySelectorAll('select')].find((s) => s.labels[0].textContent === arguments[1]);
if (!select) return false;
select.value = arguments[2];
select.dispatchEvent(new Event('change', { bubbles: true }));
return true;
"""

SELECT_VALUE = """
const card = document.querySelectorAll('.qitem')[arguments[0]];
const select = card && [...card.querySelectorAll('select')].find((s) => s.labels[0].textContent === arguments[1]);
return select ? select.value : null;
"""


def main(Session, check, wait_for, free_port, Failed, binary, helper, outdir, sample):
    s = Session()
    try:
        _run(s, check, wait_for, free_port, binary, helper, outdir, sample)
    finally:
        s.close()


def _close(s, win, check):
    s.run([win.helper, "close", str(win.window)])
    check(wait_for_exit(win.pid), "closing the window ends the program")


def _size(s, window):
    out = s.run(["xdotool", "getwindowgeometry", "--shell", str(window)]).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(values.get("WIDTH", 0)), int(values.get("HEIGHT", 0))


def wait_for_exit(pid, timeout=15):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if not _alive(pid):
            return True
        time.sleep(0.1)
    return False


def _run(s, check, wait_for, free_port, binary, helper, outdir, sample):
    folder = os.path.join(s.home, "maps")
    os.makedirs(folder)
    for name in ("first.tif", "second.tif", "third.tif"):
        shutil.copyfile(sample, os.path.join(folder, name))

    # --- First run: a theme, a size and a choice ---------------------------------------------------
    win = Window(s, check, wait_for, free_port, binary, helper)
    dark_at_start = win.script("return document.documentElement.classList.contains('dark')")
    win.drop([os.path.join(folder, "first.tif")], 1)
    win.settled(0)
    check(win.script(SET_SELECT, 0, "Output", "pmtiles"), "PMTiles is chosen for the GeoTIFF")
    toggle = win.script("return document.querySelector('button[aria-label=\"Toggle theme\"]')")
    win.click(list(toggle.values())[0], "the theme button")
    check(wait_for(lambda: win.script("return document.documentElement.classList.contains('dark')") != dark_at_start,
                   5), "the theme changed")
    s.run(["xdotool", "windowsize", str(win.window), "1100", "820"])
    check(wait_for(lambda: _size(s, win.window) == (1100, 820), 10), "the window was made 1100x820",
          str(_size(s, win.window)))
    _close(s, win, check)

    # --- Second run: all of it is back ---------------------------------------------------------------
    win = Window(s, check, wait_for, free_port, binary, helper)
    check(win.script("return document.documentElement.classList.contains('dark')") != dark_at_start,
          "the chosen theme is back after the restart")
    size = wait_for(lambda: _size(s, win.window) == (1100, 820), 10)
    check(bool(size), "the window comes back at 1100x820", str(_size(s, win.window)))
    win.drop([os.path.join(folder, "second.tif")], 1)
    win.settled(0)
    check(win.script(SELECT_VALUE, 0, "Output") == "pmtiles", "a new GeoTIFF starts at the last choice, PMTiles",
          str(win.script(SELECT_VALUE, 0, "Output")))
    shot = os.path.join(outdir, "habits-restarted.png")
    s.screenshot(shot, win.window)
    print(f"info screenshot {shot}", flush=True)
    win.press("?")
    win.press("Reset to defaults")
    check(wait_for(lambda: win.script("return [...document.querySelectorAll('[role=status]')].some("
                                      "(n) => n.textContent === 'Settings are back to their defaults.')"), 5),
          "the help says the settings are reset")
    check(wait_for(lambda: _size(s, win.window) == (900, 740), 10), "and the window is back at its first size",
          str(_size(s, win.window)))
    _close(s, win, check)

    # --- Third run: the defaults again ---------------------------------------------------------------
    win = Window(s, check, wait_for, free_port, binary, helper)
    check(win.script("return document.documentElement.classList.contains('dark')") == dark_at_start,
          "after Reset to defaults the theme follows the system again")
    check(_size(s, win.window) == (900, 740), "and the window opens at its first size", str(_size(s, win.window)))
    win.drop([os.path.join(folder, "third.tif")], 1)
    win.settled(0)
    check(win.script(SELECT_VALUE, 0, "Output") == "cog", "and a new GeoTIFF starts at COG",
          str(win.script(SELECT_VALUE, 0, "Output")))

    # --- A dropped folder adds the map files in it, and the file already queued once ---------------
    with open(os.path.join(folder, "notes.txt"), "w") as f:
        f.write("not a map\n")
    win.drop([folder], 3)
    names = [win.card(i)["name"] for i in range(3)]
    check(names == ["third.tif", "first.tif", "second.tif"], "the folder's map files came in name order, third.tif once",
          str(names))
    notice = win.script("const n = document.querySelector('.skipped > span'); return n ? n.textContent : null")
    check(notice == "Found 3 map files in “maps”; 1 other file left out. third.tif is already in the queue.",
          "the notice counts what the folder held and names the file already queued", str(notice))
    # --- Advanced options from the card reach the output; Details show what ran --------------------
    win.settled(0)
    win.press("▸ Advanced options", 0)
    check(win.script(SET_SELECT, 0, "Compression", "zstd"), "ZSTD is chosen on the first card")
    win.press("Apply to all", 0)
    check(win.script(SELECT_VALUE, 2, "Compression") == "zstd", "Apply to all gave the last card ZSTD too",
          str(win.script(SELECT_VALUE, 2, "Compression")))
    win.press("Convert all")
    for i in range(3):
        done = win.finished(i, 120)
        check(bool(done) and done["badge"] == "✓ Done", f"card {i + 1} is converted", str(done))
    layout = subprocess.run(["/usr/bin/gdalinfo", os.path.join(folder, "third_cog.tif")], capture_output=True,
                            text=True, timeout=30).stdout
    check("COMPRESSION=ZSTD" in layout, "the COG on disk is ZSTD-compressed", layout[-300:])
    win.press("▸ Details", 0)
    ran = win.script("const c = document.querySelectorAll('.qitem')[0];"
                     "return [...c.querySelectorAll('.qi-details code')].map((n) => n.textContent)")
    check(bool(ran) and any("COMPRESS=ZSTD" in line for line in ran), "the card's details show the tool line",
          str(ran))
    time.sleep(0.5)  # the opened details painted
    shot = os.path.join(outdir, "habits-folder.png")
    s.screenshot(shot, win.window)
    print(f"info screenshot {shot}", flush=True)
    _close(s, win, check)
