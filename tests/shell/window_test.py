#!/usr/bin/python3
"""Window tests of quillet-tile-converter in a real X server (Xvfb started here).

  window_test.py smoke BINARY HELPER OUTDIR      window, size, hints, a rendered page, close ends the process
  window_test.py nodisplay BINARY                without a display: its own fatal message, non-zero exit
  window_test.py webdriver BINARY HELPER OUTDIR  end to end through WebKitWebDriver
  window_test.py convert BINARY HELPER OUTDIR SAMPLE_TIF  real conversions, cancel and close mid-run
  window_test.py queue BINARY HELPER OUTDIR SAMPLE_TIF NOCRS_TIF  skipped files, a late .prj, the replace
                                                 prompt, Show in folder on a private bus, the minimum size
  window_test.py stress BINARY HELPER OUTDIR SAMPLE_TIF  a long busy session; no sanitizer report
  window_test.py recovery BINARY HELPER OUTDIR SAMPLE_TIF  the page's web process killed mid-run: the page is
                                                 loaded again and shows the run to its end, or cancels it
  window_test.py habits BINARY HELPER OUTDIR SAMPLE_TIF  theme, size and choices kept over restarts
  window_test.py map BINARY HELPER OUTDIR SAMPLE_TIF  a converted file's map: tiles drawn, range answers

Every check prints one line; the first failing one ends the run with exit status 1.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

TITLE = "Quillet Tile Converter"


class Failed(Exception):
    pass


def check(condition, what, detail=""):
    if not condition:
        raise Failed(f"FAIL {what}" + (f": {detail}" if detail else ""))
    print(f"ok   {what}", flush=True)


def wait_for(probe, timeout, interval=0.2):
    end = time.monotonic() + timeout
    while True:
        value = probe()
        if value or time.monotonic() > end:
            return value
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Session:
    """A private X server and home folder; everything started here is stopped at the end."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="quillet-window-")
        self.procs = []
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            raise Failed("FAIL Xvfb did not start")
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        env.update({
            "DISPLAY": ":" + number.decode().strip(),
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"),
        })
        for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(env[key], mode=0o700, exist_ok=True)
        self.env = env

    def start_bus(self):
        """A session bus of its own for everything started after this call. It starts no service on
        request, so no file manager or other desktop service of this machine joins in."""
        config = os.path.join(self.home, "bus.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    "<busconfig><type>session</type><auth>EXTERNAL</auth>"
                    f"<listen>unix:path={os.path.join(self.env['XDG_RUNTIME_DIR'], 'bus')}</listen>"
                    '<policy context="default"><allow send_destination="*"/><allow receive_sender="*"/>'
                    '<allow own="*"/></policy>'
                    "</busconfig>\n")
        bus = self.start(["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile", "--print-address=1"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        address = bus.stdout.readline().strip()
        if not address.startswith("unix:"):
            raise Failed("FAIL the private session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        # Nothing here uses the accessibility bus, so the toolkit need not look for one; settings
        # (the file dialog keeps some) stay in memory, as there is no settings service to start.
        self.env["NO_AT_BRIDGE"] = "1"
        self.env["GSETTINGS_BACKEND"] = "memory"

    def start(self, argv, **kw):
        proc = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, start_new_session=True, **kw)
        self.procs.append(proc)
        return proc

    def run(self, argv, timeout=20):
        return subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout)

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.home, ignore_errors=True)

    # --- X helpers ---

    def find_windows(self, name):
        out = self.run(["xdotool", "search", "--onlyvisible", "--name", name]).stdout.split()
        return [int(w) for w in out]

    def main_window(self, timeout=30):
        found = wait_for(lambda: self.find_windows(f"^{TITLE}$"), timeout)
        if not found:
            raise Failed("FAIL the window appeared")
        return found[0]

    def window_info(self, window):
        return self.run(["xwininfo", "-id", str(window), "-size", "-stats"]).stdout

    def screenshot(self, path, window=None):
        """Saves a PNG and answers the number of distinct colours in the window's area."""
        target = ["-window", str(window)] if window else ["-window", "root"]
        self.run(["import", *target, path])
        data = subprocess.run(["import", *target, "-depth", "8", "rgb:-"], env=self.env, capture_output=True,
                              timeout=20).stdout
        colours = {data[i:i + 3] for i in range(0, len(data) - 2, 3 * 7)}
        return len(colours)

    def pointer_drag(self, from_xy, to_xy):
        self.run(["xdotool", "mousemove", str(from_xy[0]), str(from_xy[1])])
        time.sleep(0.3)
        self.run(["xdotool", "mousedown", "1"])
        x, y = from_xy
        steps = 20
        for i in range(1, steps + 1):
            nx = from_xy[0] + (to_xy[0] - from_xy[0]) * i // steps
            ny = from_xy[1] + (to_xy[1] - from_xy[1]) * i // steps
            self.run(["xdotool", "mousemove", str(nx), str(ny)])
            time.sleep(0.05)
        time.sleep(0.5)
        self.run(["xdotool", "mousemove", str(to_xy[0] + 3), str(to_xy[1] + 3)])
        time.sleep(0.3)
        self.run(["xdotool", "mouseup", "1"])


def parse_info(info):
    values = {}
    for line in info.splitlines():
        line = line.strip()
        if ":" in line:
            key, _, value = line.partition(":")
            values[key.strip()] = value.strip()
    return values


def smoke(binary, helper, outdir):
    s = Session()
    try:
        app = s.start([binary], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        window = s.main_window()
        info = s.window_info(window)
        values = parse_info(info)
        check(values.get("Width") == "900" and values.get("Height") == "740", "the window is 900x740",
              f"{values.get('Width')}x{values.get('Height')}")
        check("Program supplied minimum size: 720 by 560" in info, "the window asks for a minimum of 720x560", info)
        check(values.get("Map State") == "IsViewable", "the window is shown")
        check(len(s.find_windows(f"^{TITLE}$")) == 1, "there is exactly one window")
        shot = os.path.join(outdir, "window.png")
        colours = wait_for(lambda: (lambda n: n if n >= 8 else 0)(s.screenshot(shot, window)), 30, 0.5)
        check(colours >= 8, f"the page is rendered, not blank ({colours} colours; {shot})")
        icon_expected = os.environ.get("QUILLET_ICON_EXPECTED") == "1"
        icon = s.run(["xprop", "-id", str(window), "_NET_WM_ICON"]).stdout
        has_icon = "not found" not in icon and "_NET_WM_ICON" in icon
        check(has_icon == icon_expected, f"the window icon is {'set' if icon_expected else 'absent'} as built",
              icon[:120])
        s.run([helper, "close", str(window)])
        try:
            code = app.wait(15)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "closing the window ends the process with status 0", str(code))
    finally:
        s.close()


def nodisplay(binary):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    start = time.monotonic()
    proc = subprocess.run([binary], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    check(proc.returncode != 0, "without a display the program exits non-zero", str(proc.returncode))
    check(time.monotonic() - start < 10, "it fails fast")
    check(proc.stderr.startswith("error: running the application failed: "),
          "its message says that running the application failed, then the cause", proc.stderr)
    check("Gtk-WARNING" not in proc.stderr, "no bare toolkit warning", proc.stderr)


# The scenarios driven through WebKitWebDriver: their module, and how many arguments they take.
SCENARIOS = {"webdriver": ("webdriver_flow", 3), "convert": ("webdriver_convert", 4), "queue": ("webdriver_queue", 5),
             "stress": ("webdriver_stress", 4), "recovery": ("webdriver_recovery", 4),
             "habits": ("webdriver_habits", 4),
             "map": ("webdriver_map", 4)}


if __name__ == "__main__":
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    try:
        if mode == "smoke":
            smoke(*sys.argv[2:5])
        elif mode == "nodisplay":
            nodisplay(sys.argv[2])
        elif mode in SCENARIOS:
            import importlib
            from webdriver_flow import SessionLost
            module, count = SCENARIOS[mode]
            scenario = importlib.import_module(module).main
            # WebKit now and then ends the page's web process on a busy machine, and WebKitWebDriver
            # then drops the session ("session deleted because of page crash or hang"). While the
            # program itself still runs that says nothing of it: the scenario runs once more from
            # the start, and only a second loss fails it. A program that ended fails at once.
            for attempt in (1, 2):
                try:
                    scenario(Session, check, wait_for, free_port, Failed, *sys.argv[2:2 + count])
                    break
                except SessionLost as lost:
                    if not lost.program_alive:
                        raise Failed(f"FAIL the program ended during the scenario: {lost}")
                    if attempt == 2:
                        raise Failed(f"FAIL WebKitWebDriver lost the page twice: {lost}")
                    print(f"info WebKitWebDriver lost the page ({lost}); the scenario runs once more", flush=True)
        else:
            print(__doc__)
            sys.exit(2)
    except Failed as failure:
        print(failure, flush=True)
        sys.exit(1)
