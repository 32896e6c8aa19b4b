#!/usr/bin/python3
"""Loads the built page in WebKitGTK (the web view of the Linux window), runs one async
scenario inside it and prints the scenario's result. Usage: URL SCENARIO.js SHOT.png"""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

url, scenario_path, shot_path = sys.argv[1:4]
with open(scenario_path, encoding="utf-8") as f:
    scenario = f.read()

window = Gtk.OffscreenWindow()
view = WebKit2.WebView()
view.set_size_request(900, 1100)
window.add(view)
window.show_all()
exit_code = 1


def finish(payload, code):
    global exit_code
    exit_code = code
    print(json.dumps(payload), flush=True)
    Gtk.main_quit()


def on_snapshot(v, res, result):
    try:
        v.get_snapshot_finish(res).write_to_png(shot_path)
    except Exception as err:  # the result matters more than the picture
        result["snapshotError"] = str(err)
    finish(result, 0)


def on_scenario(v, res):
    try:
        value = v.call_async_javascript_function_finish(res)
        result = json.loads(value.to_string())
    except Exception as err:
        finish({"error": str(err)}, 1)
        return
    v.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None, on_snapshot, result)


def on_load(v, event):
    if event == WebKit2.LoadEvent.FINISHED:
        v.call_async_javascript_function(scenario, -1, None, None, None, None, on_scenario)


view.connect("load-changed", on_load)
view.load_uri(url)
GLib.timeout_add_seconds(40, lambda: finish({"error": "timed out"}, 1))
Gtk.main()
sys.exit(exit_code)
