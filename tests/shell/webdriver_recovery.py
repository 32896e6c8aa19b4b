"""The window outlives its page: the page's web process is killed in the middle of a conversion, the
window loads the page again, and the page shows the run to its end; a second run is cancelled from the
page loaded again; a kill while idle, a minute later, is loaded again too; a page that then ends three
times within a minute is given up for a plain message.

WebKitWebDriver drops its session when the page's process ends, so the program is started here with
an inspector address of its own and each session attaches to it; after a kill a new session attaches
to the same window."""
import os
import signal
import subprocess
import time

from webdriver_convert import CARD, FORMAT_SELECT, PIPELINE_STAGES, leftovers, tool_processes
from webdriver_flow import SessionLost, WebDriver, _alive, _status_ok
from window_driver import PrivateProgram, Window

TITLE = "Quillet Tile Converter"
RELOADED = "the page was loaded again after its web process ended"
GAVE_UP = "the page is not loaded again"


def web_processes(pid):
    """The program's WebKit web processes (one per page process)."""
    found = []
    try:
        children = open(f"/proc/{pid}/task/{pid}/children").read().split()
    except OSError:
        return found
    for child in children:
        try:
            with open(f"/proc/{child}/cmdline", "rb") as f:
                if b"WebKitWebProcess" in f.read():
                    found.append(int(child))
        except OSError:
            continue
    return [p for p in found if _alive(p)]


def main(Session, check, wait_for, free_port, Failed, binary, helper, outdir, sample):
    s = Session()
    try:
        _run(s, check, wait_for, free_port, binary, helper, outdir, sample)
    finally:
        s.close()


def _run(s, check, wait_for, free_port, binary, helper, outdir, sample):
    program = PrivateProgram(s.home, binary, held=("gdalwarp",))
    inspector = f"127.0.0.1:{free_port()}"
    log_path = os.path.join(s.home, "program.log")
    log = open(log_path, "w")
    s.env["WEBKIT_INSPECTOR_SERVER"] = inspector
    app = s.start([program.binary, "--automation"], stdout=subprocess.DEVNULL, stderr=log)
    del s.env["WEBKIT_INSPECTOR_SERVER"]
    pid = app.pid
    port = free_port()
    s.start(["WebKitWebDriver", f"--port={port}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    probe = WebDriver(port)
    check(wait_for(lambda: _status_ok(probe), 20), "WebKitWebDriver is ready")

    def logged(text):
        with open(log_path, errors="replace") as f:
            return f.read().count(text)

    def attach(what):
        """A new session on the program's one window, once its page is up."""
        wd = WebDriver(port)
        wd.pid = pid
        created = wait_for(lambda: (lambda c: c if (c.get("value") or {}).get("sessionId") else None)(
            wd.request("POST", "/session", {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"targetAddress": inspector}}}}, timeout=60)), 20, 0.5)
        check(bool(created), f"a WebDriver session attaches to the window {what}", str(created)[:300])
        wd.session = created["value"]["sessionId"]
        window = Window.__new__(Window)
        window.s, window.check, window.wait_for, window.helper, window.wd = s, check, wait_for, helper, wd
        window.drops = attach.drops
        window.window = s.main_window()
        window.pid = pid
        page = wait_for(lambda: wd.script("return document.readyState === 'complete' && "
                                          "!!document.querySelector('.dropzone')"), 60)
        check(page, f"the page is shown {what}")
        counted = wd.async_script(
            "const done = arguments[arguments.length - 1]; window.__drops = 0;"
            "window.__QUILLET_IPC__.listen('drag-drop', (e) => { if (e.payload.type === 'drop') window.__drops++; })"
            ".then(() => done(true), (e) => done(String(e)));")
        check(counted is True, "the test counts the drops", str(counted))
        return window
    attach.drops = 0

    def choose_pmtiles(w, index):
        option = w.script(FORMAT_SELECT + "const select = formatSelect(document.querySelectorAll('.qitem')[arguments[0]]);"
                          "select.scrollIntoView({ block: 'center' });"
                          "return [...select.options].find((o) => o.value === 'pmtiles') || null", index)
        check(bool(option), f"card {index + 1} offers PMTiles")
        w.click(list(option.values())[0], "the PMTiles option")
        check(w.wait_for(lambda: w.card(index)["format"] == "pmtiles", 5), f"PMTiles is chosen on card {index + 1}")

    def start_held(w, index):
        """Converts the card's file to PMTiles and waits until the reprojection is held mid-write."""
        program.hold("gdalwarp")
        w.press("Convert all")
        # The top zoom's bands are warped from the input as they are rendered.
        held = wait_for(lambda: program.held("gdalwarp") and (lambda c: c if c and c["progress"] and
                        c["progress"][0] in PIPELINE_STAGES[:2] else None)(w.card(index)), 90, 0.05)
        check(held, f"card {index + 1} converts and its reprojection is held", str(w.card(index)))
        return held

    def kill_page(w, what):
        """Kills the page's web process and waits for the window to load the page again."""
        before = logged(RELOADED)
        pages = web_processes(pid)
        check(len(pages) == 1, f"the page has its one web process {what}", str(pages))
        os.kill(pages[0], signal.SIGKILL)
        killed = time.monotonic()
        kills.append(killed)
        reloaded = wait_for(lambda: logged(RELOADED) > before, 10, 0.05)
        took = time.monotonic() - killed
        check(reloaded and took < 2.5, f"the window loads the page again {took:.1f} s after the kill {what}")
        check(logged(RELOADED) == before + 1, "and says so once")
        try:
            w.script("return 1")
            lost = False
        except SessionLost:
            lost = True
        check(lost, "the driver's old session went with the page")
        check(_alive(pid), "the program itself runs on")

    kills = []  # when each page was killed
    folder = os.path.join(s.home, "maps")
    os.makedirs(folder)
    big = os.path.join(folder, "big.tif")
    made = subprocess.run(["/usr/bin/gdal_translate", "-q", "-outsize", "1500", "1500", "-r", "bilinear", sample, big],
                          capture_output=True, text=True, timeout=60)
    check(made.returncode == 0 and os.path.isfile(big), "a 1500x1500 raster is made", made.stderr)

    # --- 1. Killed mid-conversion: the page loaded again shows the run to its end ---------------
    w = attach("at start")
    w.drop([big], 1)
    w.settled(0)
    choose_pmtiles(w, 0)
    start_held(w, 0)
    kill_page(w, "in the middle of a conversion")
    attach.drops = w.drops
    w = attach("after the first reload")
    card = wait_for(lambda: (lambda c: c if c and c["progress"] else None)(w.card(0)), 15)
    check(card and card["name"] == "big.tif" and w.count() == 1, "the page loaded again shows the running conversion's card",
          str(card))
    check(card["progress"][0] in PIPELINE_STAGES[:2] and card["progress"][1].endswith("%"),
          "with the stage and percentage it had reached", str(card["progress"]))
    notice = w.script("return [...document.querySelectorAll('[role=status]')].map((n) => n.textContent).join(' | ')")
    check("The window reloaded its page." in notice, "and says once that the page was loaded again", notice)
    shot = os.path.join(outdir, "recovery-reloaded.png")
    colours = wait_for(lambda: (lambda n: n if n >= 8 else 0)(s.screenshot(shot, w.window)), 20, 0.5)
    check(colours >= 8, f"the page loaded again is painted, not blank ({colours} colours; {shot})")
    check(w.find_button("Cancel", 0) is not None, "the running card offers Cancel")
    program.release("gdalwarp")
    done = w.finished(0, 180)
    check(done and done["badge"] == "✓ Done", "the conversion is seen to its end: ✓ Done", str(done))
    output = os.path.join(folder, "big.pmtiles")
    check(done["saved"] and done["saved"][0] == f"Saved → {output}", "the card says where it was saved",
          str(done["saved"]))
    with open(output, "rb") as f:
        check(f.read(7) == b"PMTiles", "the archive is on disk")
    check(leftovers(folder, ["big.tif", "big.pmtiles"]) == [], "no scratch file is left", str(os.listdir(folder)))
    check(_alive(pid), "the reply meant for the ended page was dropped without harm: the program runs on")

    # --- 2. Killed mid-conversion, then cancelled from the page loaded again --------------------
    second = os.path.join(folder, "second.tif")
    os.link(big, second)
    w.drop([second], 2)
    w.settled(1)
    choose_pmtiles(w, 1)
    tool = start_held(w, 1)
    kill_page(w, "in the middle of a second conversion")
    attach.drops = w.drops
    w = attach("after the second reload")
    card = wait_for(lambda: (lambda c: c if c and c["progress"] else None)(w.card(1)), 15)
    check(card and w.count() == 2 and w.card(0)["badge"] == "✓ Done",
          "the page shows the finished run and the running one", str([w.card(0), card]))
    w.press("Cancel", 1)
    done = w.finished(1, 20)
    check(done and done["badge"] == "Cancelled", "Cancel on the rebuilt card ends the conversion: Cancelled", str(done))
    check(wait_for(lambda: not tool_processes(folder), 5), "no tool is left running", str(tool_processes(folder)))
    check(leftovers(folder, ["big.tif", "big.pmtiles", "second.tif"]) == [], "no output or scratch file of it is left",
          str(os.listdir(folder)))
    program.release("gdalwarp")

    # --- 3. Killed while idle, once the earlier kills are a minute old: loaded again as before ---
    wait = kills[-1] + 61 - time.monotonic()
    if wait > 0:
        print(f"info waiting {wait:.0f} s until the earlier kills are a minute old", flush=True)
        time.sleep(wait)
    kill_page(w, "while idle")
    attach.drops = w.drops
    w = attach("after the idle reload")
    shown = wait_for(lambda: (lambda a, b: [a["badge"], b["badge"]] if a and b else None)(w.card(0), w.card(1)), 15)
    check(shown == ["✓ Done", "Cancelled"], "the page shows both ended runs as they ended", str(shown))
    check(w.card(0)["saved"] and w.card(0)["saved"][0] == f"Saved → {output}", "the done one with where it was saved",
          str(w.card(0)))

    # --- 4. A page that keeps ending is given up for a plain message ----------------------------
    kill_page(w, "once more, the second end within a minute")
    # The last kill waits for the page to be up: WebKit itself aborts the program when a web
    # process dies in the instant it starts ("readPIDFromPeer: Unexpected short read").
    w = attach("before the last kill")
    pages = web_processes(pid)
    check(len(pages) == 1, "the page has its one web process before the last kill", str(pages))
    os.kill(pages[0], signal.SIGKILL)
    gave_up = wait_for(lambda: logged(GAVE_UP), 5, 0.05)
    if not gave_up:
        with open(log_path, errors="replace") as f:
            print("info the program's standard error:\n" + f.read()[-3000:], flush=True)
    check(gave_up == 1, "at the third end within a minute the window stops loading the page")
    check(logged(RELOADED) == 4, "and loads it no more", str(logged(RELOADED)))
    time.sleep(2)
    check(web_processes(pid) == [], "no page is started again")
    check(_alive(pid) and s.find_windows(f"^{TITLE}$"), "the window stays, with its program")
    shot = os.path.join(outdir, "recovery-gave-up.png")
    colours = s.screenshot(shot, s.main_window())
    print(f"info the window after giving up ({colours} colours): {shot}", flush=True)
    check(colours >= 2, "the window shows its message, not a blank", str(colours))
    s.run([helper, "close", str(s.main_window())])
    try:
        code = app.wait(15)
    except subprocess.TimeoutExpired:
        code = None
    log.close()
    if code != 0:
        with open(log_path, errors="replace") as f:
            print("info the program's standard error:\n" + f.read()[-6000:], flush=True)
    check(code == 0, "closing the window still ends the program with status 0", str(code))
