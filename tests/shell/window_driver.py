"""The real window driven through WebKitWebDriver as a user drives it: drops from another X client,
clicks on the page's own buttons, the cards as the page shows them."""
import os
import shutil
import subprocess

from webdriver_flow import WebDriver, _alive, _geometry, _status_ok
from webdriver_convert import CARD

TITLE = "Quillet Tile Converter"


class Window:
    def __init__(self, s, check, wait_for, free_port, binary, helper, stderr=subprocess.DEVNULL):
        # The program inherits the driver's standard error: stderr receives the program's too.
        self.s, self.check, self.wait_for, self.helper = s, check, wait_for, helper
        self.drops = 0
        port = free_port()
        s.start(["WebKitWebDriver", f"--port={port}"], stdout=subprocess.DEVNULL, stderr=stderr)
        self.wd = WebDriver(port)
        check(wait_for(lambda: _status_ok(self.wd), 20), "WebKitWebDriver is ready")
        created = self.wd.request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}, timeout=90)
        self.wd.session = (created.get("value") or {}).get("sessionId")
        check(self.wd.session is not None, "a WebDriver session drives the program", str(created)[:300])
        window = wait_for(lambda: s.find_windows(f"^{TITLE}$"), 30)
        check(bool(window), "the program's window is up")
        self.window = window[0]
        self.pid = int(s.run(["xdotool", "getwindowpid", str(self.window)]).stdout.strip() or 0)
        self.wd.pid = self.pid
        check(self.pid > 0 and _alive(self.pid), "the window belongs to a live process", str(self.pid))
        page = wait_for(lambda: self.wd.script("return document.readyState === 'complete' && "
                                               "!!document.querySelector('.dropzone')"), 60)
        check(page, "the page is shown")
        # Counts the drops the page was told of, so a drag source is kept until its drop arrived.
        counted = self.wd.async_script(
            "const done = arguments[arguments.length - 1]; window.__drops = 0;"
            "window.__QUILLET_IPC__.listen('drag-drop', (e) => { if (e.payload.type === 'drop') window.__drops++; })"
            ".then(() => done(true), (e) => done(String(e)));")
        check(counted is True, "the test counts the drops", str(counted))

    def script(self, source, *args):
        return self.wd.script(source, *args)

    def count(self):
        return self.script("return document.querySelectorAll('.qitem').length")

    def drop(self, paths, expect_cards, at=(450, 420)):
        """Drags the files from another X client onto the window, in one drag."""
        self.drops += 1
        title = f"drag-source-{self.drops}"
        source = self.s.start([self.helper, "drag-source", title, "1200", "100", *paths], stdout=subprocess.PIPE)
        source.stdout.readline()
        src_win = self.wait_for(lambda: self.s.find_windows(f"^{title}$"), 10)
        self.check(bool(src_win), f"drag source {self.drops} is up")
        geo = _geometry(self.s, src_win[0])
        before = self.script("return window.__drops")
        self.s.pointer_drag((geo[0] + 80, geo[1] + 80), at)
        arrived = self.wait_for(lambda: self.script("return window.__drops") > before, 15)
        self.check(arrived, f"drop {self.drops} reaches the page")
        count = self.wait_for(lambda: (lambda n: n if n >= expect_cards else 0)(self.count()), 15)
        source.terminate()
        source.wait(5)
        names = ", ".join(os.path.basename(os.fsdecode(p)) for p in paths)
        self.check(count == expect_cards, f"after the drop of {names} the queue has {expect_cards} cards",
                   str(self.count()))

    def card(self, index):
        value = self.script(CARD, index)
        if isinstance(value, dict) and "badge" not in value:
            # A WebDriver error (a script timeout on a page busy under the sanitizer, say): no card
            # this time; the callers poll again.
            print(f"info the card script was not answered: {str(value)[:300]}", flush=True)
            return None
        return value

    def settled(self, index, timeout=30):
        """The card once inspection answered: anything but "Inspecting…"."""
        info = self.wait_for(lambda: (lambda c: c if c and c["meta"] != "Inspecting…" else None)(self.card(index)),
                             timeout)
        self.check(bool(info), f"card {index + 1} is inspected", str(self.card(index)))
        return info

    def finished(self, index, timeout=60):
        return self.wait_for(lambda: (lambda c: c if c and c["badge"] in ("✓ Done", "Failed", "Cancelled") else None)(
            self.card(index)), timeout)

    def find_button(self, text, index=None):
        found = self.script(
            "const root = arguments[1] === null ? document : document.querySelectorAll('.qitem')[arguments[1]];"
            "return root ? [...root.querySelectorAll('button')].find((b) => b.textContent.trim().startsWith("
            "arguments[0])) || null : null;", text, index)
        return list(found.values())[0] if found else None

    def button(self, text, index=None):
        found = self.find_button(text, index)
        self.check(bool(found), f"the page has a {text!r} button" + ("" if index is None else f" on card {index + 1}"))
        return found

    def click(self, element, what):
        r = self.wd.cmd("POST", f"/element/{element}/click", {})
        self.check(r is None, f"the click on {what} is performed", str(r))

    def press(self, text, index=None):
        self.click(self.button(text, index), repr(text) + ("" if index is None else f" on card {index + 1}"))

    def primary(self):
        return self.script("const b = document.querySelector('.actionbar .btn-primary'); "
                           "return b ? b.textContent : null")

    def invoke(self, command, args=None):
        return self.wd.invoke(command, args)


# Runs the real tool. While the hold file exists it stops the tool as soon as its output (the last
# argument) has bytes, says so in <hold>.reached, and keeps the tool stopped until the hold file
# goes: the test sees the run in that stage for as long as it needs, however slow the machine.
# The output estimate's sample runs (in a scratch folder of their own) are never held.
HOLDING_TOOL = """#!/bin/sh
real='{real}'
hold='{hold}'
[ -e "$hold" ] || exec "$real" "$@"
for out; do :; done
case "$out" in */quillet-estimate-*) exec "$real" "$@";; esac
# Nor the warp that only describes the raster chain's top zoom: its bands are the warps to hold.
case "$out" in *.__tmp.warp.vrt) exec "$real" "$@";; esac
"$real" "$@" &
tool=$!
while [ ! -s "$out" ]; do
  state=$(cut -d' ' -f3 /proc/$tool/stat 2>/dev/null)
  [ -z "$state" ] || [ "$state" = Z ] && break
  sleep 0.02
done
kill -STOP $tool 2>/dev/null
echo $tool > "$hold.tmp" && mv "$hold.tmp" "$hold.reached"
while [ -e "$hold" ]; do sleep 0.05; done
kill -CONT $tool 2>/dev/null
wait $tool
"""


class PrivateProgram:
    """A copy of the program with an engine tree of its own: the real tools, some behind a hold."""

    def __init__(self, home, binary, held=("gdalwarp", "gdal_translate")):
        self.dir = os.path.join(home, "program")
        real_engine = os.path.join(os.path.dirname(binary), "binaries")
        engine = os.path.join(self.dir, "binaries")
        bin_dir = os.path.join(engine, "gdal", "Library", "bin")
        os.makedirs(bin_dir)
        self.binary = os.path.join(self.dir, os.path.basename(binary))
        shutil.copy2(binary, self.binary)
        os.symlink(os.path.realpath(os.path.join(real_engine, "pmtiles")), os.path.join(engine, "pmtiles"))
        os.symlink(os.path.realpath(os.path.join(real_engine, "gdal", "Library", "share")),
                   os.path.join(engine, "gdal", "Library", "share"))
        real_bin = os.path.join(real_engine, "gdal", "Library", "bin")
        self.holds = {}
        for name in os.listdir(real_bin):
            real = os.path.realpath(os.path.join(real_bin, name))
            target = os.path.join(bin_dir, name)
            if name in held:
                self.holds[name] = os.path.join(home, f"hold-{name}")
                with open(target, "w") as f:
                    f.write(HOLDING_TOOL.format(real=real, hold=self.holds[name]))
                os.chmod(target, 0o755)
            else:
                os.symlink(real, target)

    def hold(self, tool):
        with open(self.holds[tool], "w"):
            pass

    def release(self, tool):
        for suffix in ("", ".reached"):
            try:
                os.remove(self.holds[tool] + suffix)
            except FileNotFoundError:
                pass

    def held(self, tool):
        """The stopped tool's process id once the hold is reached, else None."""
        try:
            with open(self.holds[tool] + ".reached") as f:
                return int(f.read().strip() or 0) or None
        except (OSError, ValueError):
            return None


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1][0]
    except (OSError, IndexError):
        return None
