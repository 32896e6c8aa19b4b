"""The end-to-end flow through WebKitWebDriver: the program's own binary, its real page and bridge."""
import json
import os
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

TITLE = "Quillet Tile Converter"

# Runs in the page: settles with {ok, value|error, type} so rejections and null survive the trip.
INVOKE = """
const done = arguments[arguments.length - 1];
const kind = (v) => (v === null ? 'null' : typeof v);
try {
  window.__QUILLET_IPC__.invoke(arguments[0], arguments[1]).then(
    (value) => done({ ok: true, value, type: kind(value) }),
    (error) => done({ ok: false, error: error instanceof Error ? 'Error: ' + error.message : error, type: kind(error) }));
} catch (err) { done({ ok: false, error: 'threw: ' + err, type: 'thrown' }); }
"""

LISTEN = """
const done = arguments[arguments.length - 1];
window.__seen = window.__seen || {};
const name = arguments[0];
window.__seen[name] = [];
window.__QUILLET_IPC__.listen(name, (e) => window.__seen[name].push(e)).then(
  (unlisten) => { window.__unlisten = window.__unlisten || {}; window.__unlisten[name] = unlisten;
                  done({ ok: true, type: typeof unlisten }); },
  (error) => done({ ok: false, error }));
"""


class SessionLost(Exception):
    """WebKitWebDriver dropped the session: WebKit ended the page's web process (a crash, or a page it
    found unresponsive on a busy machine), or the program itself ended."""

    def __init__(self, message, program_alive):
        super().__init__(message)
        self.program_alive = program_alive


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None
        self.pid = None  # the program's, once its window is found

    def request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as err:
            return json.loads(err.read() or b"null")

    def cmd(self, method, path, body=None, timeout=60):
        value = self.request(method, f"/session/{self.session}{path}", body, timeout).get("value")
        if isinstance(value, dict) and value.get("error") == "invalid session id":
            raise SessionLost(value.get("message") or value["error"], self.pid is not None and _alive(self.pid))
        return value

    def script(self, source, *args):
        return self.cmd("POST", "/execute/sync", {"script": source, "args": list(args)})

    def async_script(self, source, *args, timeout=60):
        return self.cmd("POST", "/execute/async", {"script": source, "args": list(args)}, timeout=timeout + 5)

    def invoke(self, command, args=None):
        return self.async_script(INVOKE, command, args if args is not None else {})


def main(Session, check, wait_for, free_port, Failed, binary, helper, outdir):
    s = Session()
    driver_proc = None
    try:
        port = free_port()
        driver_proc = s.start(["WebKitWebDriver", f"--port={port}"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        wd = WebDriver(port)
        wait_for(lambda: _status_ok(wd), 20)
        created = wd.request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}, timeout=90)
        value = created.get("value") or {}
        wd.session = value.get("sessionId")
        check(wd.session is not None, "a WebDriver session drives the program", json.dumps(created)[:300])
        window = wait_for(lambda: s.find_windows(f"^{TITLE}$"), 20)
        check(bool(window), "the session's view is in the titled window")
        window = window[0]
        pid = int(s.run(["xdotool", "getwindowpid", str(window)]).stdout.strip() or 0)
        wd.pid = pid

        loaded = wait_for(lambda: wd.script(
            "return document.readyState === 'complete' && !!window.__QUILLET_IPC__ && location.href"), 30)
        check(bool(loaded) and str(loaded).startswith("app://localhost/"), "the page loads from the app's scheme",
              str(loaded))
        check(wd.script("return document.title") == TITLE, "the page's title")
        shape = wd.script("const b = window.__QUILLET_IPC__; return [typeof b.invoke, typeof b.listen, "
                          "Object.isFrozen(b)]")
        check(shape == ["function", "function", True], "__QUILLET_IPC__ has invoke and listen", str(shape))

        r = wd.invoke("inspect_path", {"path": "x.mbtiles"})
        check(r.get("ok") and r["value"].get("kind") == "mbtiles", "inspect_path answers the MBTiles record", str(r))
        check(set(r["value"]) >= {"kind", "validation", "nativeMaxZoom", "minZoomFloor", "epsg", "crsName",
                                  "outputs", "sizeBytes", "dataRaster", "bandSummary"}, "with every key", str(r))
        for command in ("open_everything", "__proto__", ""):
            r = wd.invoke(command)
            check(not r.get("ok") and r.get("type") == "string" and f"`{command}`" in r.get("error", ""),
                  f"command {command!r} is refused with a text naming it", str(r))
        r = wd.invoke("inspect_path", {})
        check(not r.get("ok") and r.get("type") == "string" and "`path`" in r["error"],
              "a failure arrives as the bare string", str(r))
        r = wd.invoke("cancel_file", {"id": "never-used"})
        check(r.get("ok") and r.get("type") == "null", "cancel_file resolves with null", str(r))
        r = wd.invoke("convert_file", {"req": [1, 2, 3, 4, 5]})
        check(not r.get("ok") and r.get("type") == "string", "a refused request rejects with a string", str(r))
        r = wd.invoke("dialog_open", {"multiple": "yes"})
        check(not r.get("ok") and "`multiple`" in str(r.get("error")), "dialog options are checked", str(r))

        # A real XDND drop from another client.
        drops = os.path.join(s.home, "drops")
        os.makedirs(drops)
        plain = os.path.join(drops, "map one.tif")
        odd = os.path.join(drops, "caf\udce9.tif")  # the byte 0xE9 alone is not UTF-8
        for path in (plain, odd):
            with open(os.fsencode(path), "wb") as f:
                f.write(b"not a tiff")
        r = wd.async_script(LISTEN, "drag-drop")
        check(r.get("ok") and r.get("type") == "function", "listen resolves with an unlisten function", str(r))
        source = s.start([helper, "drag-source", "drag-source", "1200", "100", plain, os.fsencode(odd)],
                         stdout=subprocess.PIPE)
        source.stdout.readline()
        src_win = wait_for(lambda: s.find_windows("^drag-source$"), 10)
        check(bool(src_win), "the drag source window is up")
        geo = _geometry(s, src_win[0])
        s.pointer_drag((geo[0] + 80, geo[1] + 80), (450, 420))
        events = wait_for(lambda: (lambda e: e if any(x["payload"]["type"] == "drop" for x in e) else None)(
            wd.script("return window.__seen['drag-drop']")), 15)
        check(bool(events), "a drop reaches the listener as a drag-drop event", str(events))
        kinds = [e["payload"]["type"] for e in events]
        check(kinds[0] == "enter" and kinds[-1] == "drop" and set(kinds) <= {"enter", "over", "drop"},
              "the drag tells enter, over and drop in order", str(kinds))
        # A path that is not text comes as its file URI, so its bytes survive the page.
        expected = [plain, "file://" + urllib.parse.quote(os.fsencode(odd), safe="/-_.~")]
        check(events[-1]["payload"].get("paths") == expected, "the drop carries full paths, non-UTF-8 as a file URI",
              str(events[-1]))
        check(events[0]["payload"].get("paths") == expected, "enter carries the paths as well")
        check(all("paths" not in e["payload"] for e in events if e["payload"]["type"] == "over"),
              "over carries no paths")

        _page_flow(wd, s, check, wait_for, events, plain)

        # Navigation away from the app's origin is refused.
        wd.script("location.href = 'https://example.invalid/'; return true")
        time.sleep(1.0)
        here = wd.script("return location.href")
        check(str(here).startswith("app://localhost/"), "the main frame does not navigate away", str(here))

        # target=_blank links go to the system's handler for web/mail/phone schemes only.
        _link_checks(wd, s, check, wait_for)

        wd.request("DELETE", f"/session/{wd.session}", timeout=30)
        gone = wait_for(lambda: not _alive(pid), 15)
        check(gone, "the program quits when the session closes its view")
    finally:
        s.close()


def _status_ok(wd):
    try:
        return wd.request("GET", "/status", timeout=2).get("value", {}).get("ready")
    except OSError:
        return False


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except (OSError, IndexError):
        return False


def _geometry(s, window):
    out = s.run(["xdotool", "getwindowgeometry", "--shell", str(window)]).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(values["X"]), int(values["Y"])


def _page_flow(wd, s, check, wait_for, events, plain):
    """The real page: the drop made cards."""
    check(bool(wd.script("return !!document.querySelector('.dropzone')")), "the page shows its drop zone")
    cards = wait_for(lambda: (lambda n: n if n >= 2 else 0)(wd.script(
        "return document.querySelectorAll('.qitem').length")), 20)
    check(cards == 2, "the page shows one card per dropped file", str(cards))
    names = wd.script("return [...document.querySelectorAll('.qitem')].map((c) => c.textContent)")
    check(os.path.basename(plain) in names[0], "the first card names the dropped file", str(names))

    # "Choose files…" of the slim drop row opens the native dialog; a path typed into it becomes a card.
    check(wd.script("return document.querySelector('.dropzone').textContent") ==
          "Drop more files here, or Choose files…Choose folder…Include subfolders",
          "with cards the drop zone is one slim row")
    button = wd.script("return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === "
                       "'Choose files…')")
    check(bool(button), "the page has its Choose files button")
    wd.cmd("POST", f"/element/{list(button.values())[0]}/click", {})
    dialog = wait_for(lambda: s.find_windows("^Open$"), 15)
    check(bool(dialog), "Choose files shows the native file dialog")
    picked = os.path.join(os.path.dirname(plain), "picked.mbtiles")
    with open(picked, "wb") as f:
        f.write(b"")
    time.sleep(1.0)
    s.run(["xdotool", "windowfocus", "--sync", str(dialog[0])])
    s.run(["xdotool", "key", "--window", str(dialog[0]), "ctrl+l"])
    time.sleep(0.5)
    s.run(["xdotool", "type", "--window", str(dialog[0]), "--delay", "20", picked])
    time.sleep(0.5)
    s.run(["xdotool", "key", "--window", str(dialog[0]), "Return"])
    cards = wait_for(lambda: (lambda n: n if n >= 3 else 0)(wd.script(
        "return document.querySelectorAll('.qitem').length")), 15)
    check(cards == 3, "the file picked in the dialog becomes a card", str(cards))
    text = wd.script("return document.querySelectorAll('.qitem')[2].textContent")
    check("picked.mbtiles" in text and "MBTiles" in text, "its card shows the real inspection", str(text))

    # The help panel.
    wd.script("document.querySelector('button[aria-label=\"Help\"]').click(); return true")
    panel = wait_for(lambda: wd.script("return !!document.querySelector('.help-panel[role=dialog]')"), 5)
    check(panel, "the help panel opens")
    wd.script("document.querySelector('.help-close').click(); return true")
    closed = wait_for(lambda: wd.script("return !document.querySelector('.help-panel')"), 5)
    check(closed, "and closes")


def default_handler(s, name, mime_types):
    """Makes a handler that notes each thing it is asked to open the session's default for
    `mime_types`; returns the file those things are noted in, one a line."""
    apps = os.path.join(s.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    opened = os.path.join(s.home, f"{name}-opened.txt")
    handler = os.path.join(s.home, f"{name}-handler.sh")
    with open(handler, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{opened}'\n")
    os.chmod(handler, 0o755)
    entry = f"quillet-test-{name}.desktop"
    with open(os.path.join(apps, entry), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Test {name}\nExec={handler} %u\n"
                f"MimeType={''.join(t + ';' for t in mime_types)}\n")
    with open(os.path.join(s.env["XDG_CONFIG_HOME"], "mimeapps.list"), "a") as f:
        f.write("[Default Applications]\n" + "".join(f"{t}={entry}\n" for t in mime_types))
    return opened


def lines_of(path):
    """The file's lines; none while it does not exist."""
    try:
        with open(path) as f:
            return f.read().splitlines()
    except OSError:
        return []


def _link_checks(wd, s, check, wait_for):
    opened = default_handler(s, "opener", ["x-scheme-handler/https", "x-scheme-handler/mailto", "text/plain"])

    def click(href):
        element = wd.script(
            "const a = document.createElement('a'); a.href = arguments[0]; a.target = '_blank';"
            "a.textContent = 'test link'; a.id = 'quillet-test-link';"
            "a.style = 'position:fixed;left:10px;top:10px;z-index:99999;padding:10px;background:#fff';"
            "document.body.append(a); return a;", href)
        wd.cmd("POST", f"/element/{list(element.values())[0]}/click", {})
        time.sleep(1.5)
        wd.script("document.getElementById('quillet-test-link').remove()")

    click("file:///etc/hostname")
    click("https://example.invalid/help")
    got = wait_for(lambda: lines_of(opened), 10)
    check(got == ["https://example.invalid/help"],
          "a target=_blank https link opens with the system's handler; a file link does not", str(got))
    check(wd.script("return location.href").startswith("app://localhost/"), "the window stays on the page")
