#!/usr/bin/env python3
"""The window program under wine over the stand-in runtime (tests/windows/standin), in a private
Xvfb display: the window, the served page, the bridge script, page messages and their replies and
events, drops, refused navigations, closing in the middle of a conversion; and, without a runtime,
the message box and a non-zero exit while quillet-cli.exe still works.

usage: window_standin.py WINE_RUN BIN_DIR STANDIN_DIR DATA_DIR WORK_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import time

ORIGIN = "https://quillet.localhost"
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def windows_path(path):
    # Wine's Z: drive is the root of this file system.
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def start_xvfb():
    read, write = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", "1600x1200x24"],
                            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            break
        number += chunk
    os.close(read)
    return proc, ":" + number.decode().strip()


class App:
    """The program's folder: the window program, the stand-in loader beside it, the engine tree."""

    def __init__(self, wine_run, bin_dir, standin_dir, work):
        self.wine_run = wine_run
        self.dir = os.path.join(work, "app")
        os.makedirs(self.dir)
        for name in ("quillet-tile-converter.exe", "quillet-cli.exe"):
            shutil.copy(os.path.join(bin_dir, name), self.dir)
        shutil.copy(os.path.join(standin_dir, "WebView2Loader.dll"), self.dir)
        os.symlink(os.path.join(bin_dir, "binaries"), os.path.join(self.dir, "binaries"))
        self.runtime = os.path.join(work, "runtime")
        os.makedirs(self.runtime)
        with open(os.path.join(self.runtime, "msedgewebview2.exe"), "wb") as f:
            f.write(b"MZ")
        self.work = work

    def run(self, name, steps, env, timeout=300, args=()):
        script = os.path.join(self.work, name + ".steps.json")
        log = os.path.join(self.work, name + ".log")
        with open(script, "w") as f:
            json.dump(steps, f)
        run_env = dict(env, QUILLET_STANDIN_SCRIPT=windows_path(script), QUILLET_STANDIN_LOG=windows_path(log),
                       WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=windows_path(self.runtime))
        started = time.time()
        # Output to a file, not a pipe: a program the window starts (Explorer for Show in folder)
        # inherits it and would keep a pipe open after the window program has ended.
        with open(os.path.join(self.work, name + ".stderr"), "w+") as err:
            proc = subprocess.run([self.wine_run, os.path.join(self.dir, "quillet-tile-converter.exe")] + list(args),
                                  env=run_env, stdout=subprocess.DEVNULL, stderr=err, timeout=timeout)
            err.seek(0)
            proc.stderr = err.read()
        entries = []
        if os.path.exists(log):
            with open(log, encoding="utf-8") as f:
                entries = [json.loads(line) for line in f if line.strip()]
        return proc, entries, time.time() - started


def first(entries, **match):
    for e in entries:
        if all(e.get(k) == v for k, v in match.items()):
            return e
    return None


def replies(entries):
    out = {}
    for e in entries:
        if e.get("call") == "PostWebMessageAsJson" and isinstance(e.get("json"), dict):
            out[e["json"]["id"]] = json.loads(e["json"]["reply"])
    return out


def page_scenario(app, env, data_dir):
    raster = windows_path(os.path.join(data_dir, "utm11n_nad27_byte_20x20.tif"))
    out_dir = os.path.join(app.work, "page-out")
    os.makedirs(out_dir)
    dropped = [raster, "C:\\Users\\Some One\\Карта 1.tif"]
    steps = [
        {"do": "window"},
        {"do": "request", "uri": ORIGIN + "/index.html"},
        {"do": "request", "uri": ORIGIN + "/"},
        {"do": "request", "uri": ORIGIN + "/no/such/file.js"},
        {"do": "request", "uri": "https://example.org/index.html"},
        {"do": "send", "cmd": "listen", "args": {"event": "drag-drop"}},
        {"do": "wait_reply", "id": 1},
        {"do": "send", "cmd": "inspect_path", "args": {"path": raster}},
        {"do": "wait_reply", "id": 2},
        {"do": "send", "cmd": "no_such_command"},
        {"do": "wait_reply", "id": 3},
        {"do": "send", "cmd": "inspect_path", "args": {"path": raster}, "source": "https://example.org/"},
        {"do": "wait_reply", "id": 4},
        {"do": "send", "cmd": "inspect_path", "args": {"path": raster}, "token": "00"},
        {"do": "wait_reply", "id": 5},
        {"do": "drag", "type": "drop", "paths": ["C:\\elsewhere.tif"], "source": "https://example.org/"},
        {"do": "drag", "type": "enter"},
        {"do": "drag", "type": "over"},
        {"do": "drag", "type": "drop", "paths": dropped},
        {"do": "wait_script", "contains": "\"drop\""},
        {"do": "send", "cmd": "dialog_open", "args": {"title": "Choose a raster", "filters": [
            {"name": "GeoTIFF", "extensions": ["tif", "tiff"]}]}},
        {"do": "answer_dialog", "path": raster},
        {"do": "wait_reply", "id": 6},
        {"do": "send", "cmd": "dialog_open", "args": {"directory": True}},
        {"do": "answer_dialog", "cancel": True},
        {"do": "wait_reply", "id": 7},
        {"do": "send", "cmd": "convert_file", "args": {"req": {
            "id": "cog-1", "inputPath": raster, "kind": "geotiff", "outputFormat": "cog",
            "outputDir": windows_path(out_dir), "reproject": False}}},
        {"do": "wait_reply", "id": 8, "timeout": 240},
        {"do": "send", "cmd": "reveal_path", "args": {"path": windows_path(os.path.join(out_dir, "utm11n_nad27_byte_20x20_cog.tif"))}},
        {"do": "wait_reply", "id": 9},
        {"do": "send", "cmd": "reveal_path", "args": {"path": raster}},
        {"do": "wait_reply", "id": 10},
        {"do": "navigate", "uri": "https://example.org/"},
        {"do": "navigate", "uri": "file:///C:/windows/win.ini"},
        {"do": "navigate", "uri": ORIGIN + "/index.html"},
        {"do": "new_window", "uri": "https://example.org/", "user": False},
        {"do": "new_window", "uri": "file:///C:/windows/win.ini", "user": True},
        {"do": "close"},
    ]
    proc, log, _ = app.run("page", steps, env)
    check(proc.returncode == 0, "the window program ends with 0 after its window closes (%d): %s"
          % (proc.returncode, proc.stderr.strip()[-300:]))

    created = first(log, call="CreateCoreWebView2EnvironmentWithOptions")
    check(created is not None and created["user_data_folder"].endswith("\\Quillet Tile Converter\\WebView2")
          and "AppData\\Local" in created["user_data_folder"],
          "the user data folder is under %%LOCALAPPDATA%%: %s" % (created or {}).get("user_data_folder"))
    check(created is not None and created["browser_folder"] == windows_path(app.runtime),
          "the folder named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER is handed to the loader")

    window = first(log, step="window") or {}
    check(window.get("title") == "Quillet Tile Converter" and window.get("visible"),
          "the window is shown with the program's title: %s" % window.get("title"))
    check(window.get("icon") is True, "the window carries the program's icon")
    check(window.get("dpi_awareness") == 2, "the window is per-monitor DPI aware: %s" % window.get("dpi_awareness"))
    dpi = window.get("dpi", 96)
    bounds = [e for e in log if e.get("call") == "put_Bounds"]
    check(bool(bounds) and all(b["fills_client"] for b in bounds)
          and (bounds[0]["width"], bounds[0]["height"]) == (900 * dpi // 96, 740 * dpi // 96),
          "the web view fills a 900 x 740 client area: %s" % bounds[:1])
    mt = window.get("min_track", [0, 0])
    check(720 * dpi // 96 < mt[0] < 720 * dpi // 96 + 60 and 560 * dpi // 96 < mt[1] < 560 * dpi // 96 + 80,
          "the window cannot be made smaller than 720 x 560 inside its frame: %s" % mt)
    check(window.get("devtools") is False and window.get("context_menus") is False
          and window.get("status_bar") is False, "dev tools, the default context menu and the status bar are off")

    check(first(log, call="AddWebResourceRequestedFilter", filter=ORIGIN + "/*") is not None,
          "the resource filter covers the app's origin")
    script = (first(log, call="AddScriptToExecuteOnDocumentCreated") or {}).get("script", "")
    check('var APP_ORIGIN = "%s"' % ORIGIN in script and "window.chrome && window.chrome.webview" in script
          and "defineProperty(window, '__QUILLET_IPC__'" in script and "postMessageWithAdditionalObjects" in script,
          "the bridge's script is injected at document creation with the web view's postMessage")
    node = shutil.which("node")
    check(node is not None, "node is there to run the injected script")
    if node:
        script_file = os.path.join(app.work, "bridge-script.js")
        with open(script_file, "w", encoding="utf-8") as f:
            f.write(script)
        run = subprocess.run([node, os.path.join(os.path.dirname(os.path.abspath(__file__)), "transport_test.mjs"),
                              script_file], capture_output=True, text=True, timeout=60)
        check(run.returncode == 0, "the injected script's transport works against a stand-in chrome.webview: %s"
              % (run.stdout + run.stderr).strip()[-500:])
    nav = first(log, call="Navigate") or {}
    print("from process start to the first navigation (stand-in runtime, under wine): %.0f ms"
          % nav.get("ms_since_process_start", -1))
    check(nav.get("uri") == ORIGIN + "/index.html" and nav.get("script_added_before") is True,
          "the page is loaded from the app's origin once the script is in place: %s" % nav)

    requests = [e for e in log if e.get("step") == "request"]
    index, root, missing, foreign = (requests + [{}] * 4)[:4]
    check(index.get("status") == 200 and "Content-Type: text/html" in index.get("headers", "")
          and "Cache-Control: no-store" in index.get("headers", "") and "<html" in index.get("head", "").lower(),
          "index.html is served from the embedded assets: %s" % {k: index.get(k) for k in ("status", "headers")})
    check(root.get("status") == 200 and root.get("size") == index.get("size"), "/ serves the entry document")
    check(missing.get("status") == 404 and missing.get("reason") == "Not Found", "an unknown path answers 404")
    check(foreign.get("intercepted") is False, "another origin's requests are not the filter's")

    answers = replies(log)
    check(answers.get(1, {}).get("ok") is True, "listen answers: %s" % answers.get(1))
    inspected = answers.get(2, {})
    check(inspected.get("ok") is True and inspected.get("value", {}).get("kind") == "geotiff",
          "a page message reaches the dispatcher and its reply comes back: %s" % json.dumps(inspected)[:200])
    check(answers.get(3, {}).get("ok") is False, "an unknown command is refused: %s" % answers.get(3))
    check(answers.get(4, {}).get("ok") is False and "not the app's own" in json.dumps(answers.get(4)),
          "a message from another origin is refused: %s" % answers.get(4))
    check(answers.get(5, {}).get("ok") is False, "a message with the wrong token is refused: %s" % answers.get(5))
    dialogs = [e for e in log if e.get("step") == "answer_dialog"]
    check(len(dialogs) == 2 and dialogs[0].get("title") == "Choose a raster" and dialogs[1].get("found"),
          "dialog_open shows the file dialog with the page's title: %s" % dialogs)
    check(answers.get(6) == {"ok": True, "value": raster}, "the chosen file comes back as its path: %s" % answers.get(6))
    check(answers.get(7) == {"ok": True, "value": None}, "a cancelled dialog answers null: %s" % answers.get(7))
    check(answers.get(8, {}).get("ok") is True, "a conversion from the page writes its COG: %s" % answers.get(8))
    check(answers.get(9) == {"ok": True, "value": None}, "Show in folder shows an output of this run: %s" % answers.get(9))
    check(answers.get(10, {}).get("ok") is False and "was not written by a conversion of this run"
          in answers.get(10, {}).get("error", ""), "and refuses any other file: %s" % answers.get(10))
    posts = [e for e in log if e.get("call") in ("PostWebMessageAsJson", "ExecuteScript")]
    check(bool(posts) and all(e["ui_thread"] for e in posts), "every reply and event reaches the page on the UI thread")
    check(all(e["handler"] for e in posts if e["call"] == "ExecuteScript"), "every ExecuteScript gets a handler")

    events = [e["script"] for e in log if e.get("call") == "ExecuteScript" and "drag-drop" in e["script"]]
    drops = [s for s in events if '"drop"' in s]
    check(sum(s.count('"type":"drop"') for s in events) == 1 and not any("elsewhere" in s for s in events)
          and all(json.dumps(p)[1:-1] in drops[0] for p in dropped),
          "a drop hands the page the full paths, and only our page's drop counts: %s" % drops[:1])
    check(any('"enter"' in s for s in events) and any('"over"' in s for s in events),
          "drag enter and over reach the page")

    navs = [e for e in log if e.get("step") == "navigate"]
    check([n["cancelled"] for n in navs] == [True, True, False],
          "navigation away from the app's origin is refused, its own is not: %s" % navs)
    wins = [e for e in log if e.get("step") == "new_window"]
    check(len(wins) == 2 and all(w["handled"] for w in wins), "no new window is ever opened")
    check(first(log, call="Controller.Close") is not None, "closing the window closes the web view")


def open_with_scenario(app, env, data_dir):
    # "Open with": the files on the command line reach the page as one drop once it listens.
    raster = windows_path(os.path.join(data_dir, "utm11n_nad27_byte_20x20.tif"))
    steps = [
        {"do": "send", "cmd": "listen", "args": {"event": "drag-drop"}},
        {"do": "wait_script", "contains": "\"drop\""},
        {"do": "close"},
    ]
    proc, log, _ = app.run("open-with", steps, env, args=[raster])
    drops = [e["script"] for e in log if e.get("call") == "ExecuteScript" and '"drop"' in e["script"]]
    check(proc.returncode == 0 and len(drops) == 1 and json.dumps(raster)[1:-1] in drops[0],
          "a file named on the command line (\"Open with\") reaches the page as a drop: %s" % drops)


def close_scenario(app, env, data_dir, work):
    out = os.path.join(work, "out")
    os.makedirs(out)
    big = os.path.join(work, "big.tif")
    subprocess.run(["gdal_translate", "-q", "-outsize", "4000%", "4000%",
                    os.path.join(data_dir, "elev_int16_utm10n_mt_hood.tif"), big], check=True)
    req = {"req": {"id": "big-1", "inputPath": windows_path(big), "kind": "geotiff", "outputFormat": "pmtiles",
                   "outputDir": windows_path(out), "reproject": True}}
    steps = [
        {"do": "send", "cmd": "listen", "args": {"event": "convert:progress"}},
        {"do": "wait_reply", "id": 1},
        {"do": "send", "cmd": "convert_file", "args": req},
        {"do": "wait_script", "contains": "convert:progress", "timeout": 240},
        {"do": "sleep", "timeout": 2},
        {"do": "close"},
    ]
    proc, log, took = app.run("close", steps, env)
    check(proc.returncode == 0, "the program ends with 0 when closed during a conversion (%d)" % proc.returncode)
    progress = [e for e in log if e.get("call") == "ExecuteScript" and "convert:progress" in e["script"]]
    check(bool(progress) and all(e["ui_thread"] for e in progress), "progress events reach the page on the UI thread")
    check(first(log, id=2, found=True) is None and 2 not in replies(log),
          "the conversion had not finished when the window closed")
    left = sorted(os.listdir(out))
    check(left == [], "closing the window ends the conversion and leaves no output or scratch file: %s" % left)
    running = subprocess.run(["pgrep", "-f", windows_path(out).replace("\\", "\\\\")], capture_output=True, text=True)
    check(running.stdout.strip() == "", "no engine tool of the conversion runs on: %s" % running.stdout.strip())
    print("closing during the conversion: the program ran %.1f s" % took)


def missing_runtime(app, env, standin_dir):
    bare = {k: v for k, v in env.items() if k != "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"}
    probe = subprocess.run([app.wine_run, os.path.join(standin_dir, "windows_box_probe.exe"),
                            windows_path(os.path.join(app.dir, "quillet-tile-converter.exe"))],
                           env=bare, capture_output=True, text=True, timeout=180)
    result = json.loads(probe.stdout.strip().splitlines()[-1]) if probe.stdout.strip() else {}
    check(result.get("box") is True and result.get("title") == "Quillet Tile Converter"
          and "WebView2 Runtime" in result.get("text", "") and "developer.microsoft.com" in result.get("text", ""),
          "without a runtime a message box says the WebView2 Runtime is needed and where to get it: %s" % result)
    check(result.get("exit", 0) != 0, "and the program exits with a non-zero status: %s" % result.get("exit"))
    # A runtime, but no loader library beside the program.
    lone = os.path.join(app.work, "no-loader")
    os.makedirs(lone)
    shutil.copy(os.path.join(app.dir, "quillet-tile-converter.exe"), lone)
    probe = subprocess.run([app.wine_run, os.path.join(standin_dir, "windows_box_probe.exe"),
                            windows_path(os.path.join(lone, "quillet-tile-converter.exe"))],
                           env=dict(bare, WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=windows_path(app.runtime)),
                           capture_output=True, text=True, timeout=180)
    result = json.loads(probe.stdout.strip().splitlines()[-1]) if probe.stdout.strip() else {}
    check(result.get("box") is True and "loader library is missing" in result.get("text", "")
          and result.get("exit", 0) != 0,
          "with a runtime but no loader library a message box says so and the program exits non-zero: %s" % result)
    cli = subprocess.run([app.wine_run, os.path.join(app.dir, "quillet-cli.exe"), "--version"], env=bare,
                         capture_output=True, text=True, timeout=120)
    check(cli.returncode == 0 and "0.2.0" in cli.stdout, "quillet-cli.exe works without it: %s" % cli.stdout.strip())


def main():
    wine_run, bin_dir, standin_dir, data_dir, work = sys.argv[1:6]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    xvfb, display = start_xvfb()
    # A wine prefix of its own: the wineserver of the shared one may have been started without a
    # display by a test running beside this one, and its desktop then has no graphics driver.
    prefix = os.path.join(os.path.dirname(os.path.abspath(work)), "wine-window")
    env = dict(os.environ, DISPLAY=display, WINEPREFIX=prefix)
    env.pop("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", None)
    subprocess.run([wine_run, "cmd.exe", "/c", "exit"], env=env, capture_output=True, timeout=300)
    # A command prompt kept open holds the prefix's wineserver between the runs below.
    keeper = subprocess.Popen([wine_run, "cmd.exe"], env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        app = App(wine_run, bin_dir, standin_dir, work)
        page_scenario(app, env, data_dir)
        open_with_scenario(app, env, data_dir)
        close_scenario(app, env, data_dir, work)
        missing_runtime(app, env, standin_dir)
    finally:
        # The prefix's wineserver holds the display; it ends with it.
        keeper.stdin.close()
        subprocess.run(["wineserver", "-k"], env=env, capture_output=True)
        keeper.wait()
        xvfb.terminate()
        xvfb.wait()
    print("%d failure(s)" % len(failures))
    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
