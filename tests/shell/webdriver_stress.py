"""A long, busy session in the real window, meant for the AddressSanitizer build: many drops, native
dialogs opened and dismissed, bursts of bridge calls and event subscriptions, conversions run,
cancelled and retried while more files arrive. The run must end with no sanitizer report."""
import glob
import os
import shutil
import subprocess
import time

from webdriver_flow import _alive
from webdriver_queue import FileManager, file_uri
from window_driver import PrivateProgram, Window

# Many calls at once from the page: inspections, cancels of unknown jobs, subscriptions dropped at once.
BURST = """
const done = arguments[arguments.length - 1];
const [paths, rounds] = [arguments[0], arguments[1]];
const ipc = window.__QUILLET_IPC__;
const calls = [];
for (let i = 0; i < rounds; i++) {
  calls.push(ipc.invoke('inspect_path', { path: paths[i % paths.length] }).then((v) => v.kind, (e) => 'error: ' + e));
  calls.push(ipc.invoke('cancel_file', { id: 'nobody-' + i }).then((v) => (v === null ? 'null' : 'bad'),
                                                                   (e) => 'error: ' + e));
  calls.push(ipc.listen('convert:progress', () => {}).then((stop) => { stop(); return 'listened'; },
                                                         (e) => 'error: ' + e));
}
Promise.all(calls).then(done, (e) => done(['failed: ' + e]));
"""


def main(Session, check, wait_for, free_port, Failed, binary, helper, outdir, sample):
    s = Session()
    try:
        s.start_bus()
        _run(s, check, wait_for, free_port, binary, helper, sample)
    finally:
        s.close()


def _sanitized(binary):
    symbols = subprocess.run(["nm", "-D", binary], capture_output=True, text=True).stdout
    return "__asan_init" in symbols


def _run(s, check, wait_for, free_port, binary, helper, sample):
    check(_sanitized(binary), "the program under test is built with AddressSanitizer")
    program = PrivateProgram(s.home, binary)
    reports = os.path.join(s.home, "sanitizer")
    # Leaks are not looked for: the toolkit and the web engine keep their one-time allocations to the
    # end, and suppressing them by library would hide ours made in their callbacks too.
    s.env["ASAN_OPTIONS"] = f"log_path={reports}:detect_leaks=0:abort_on_error=0"
    s.env["UBSAN_OPTIONS"] = f"log_path={reports}:print_stacktrace=1"
    fm = FileManager(s, helper)
    check(fm.ready, "the stand-in file manager is on the private bus")
    driver_err = os.path.join(s.home, "driver.err")
    with open(driver_err, "wb") as err:
        win = Window(s, check, wait_for, free_port, program.binary, helper, stderr=err)
    with open(f"/proc/{win.pid}/environ", "rb") as f:
        check(f"log_path={reports}".encode() in f.read(), "the program runs with the sanitizer options")

    folder = os.path.join(s.home, "many")
    os.makedirs(folder)
    names = [f"t{i:02}.tif" for i in range(1, 13)]
    for name in names:
        shutil.copyfile(sample, os.path.join(folder, name))
    for name in ("a.png", "b.vrt", "empty.mbtiles"):
        open(os.path.join(folder, name), "wb").close()
    path = lambda name: os.path.join(folder, name)  # noqa: E731

    # --- Many drops -------------------------------------------------------------------------------
    for round_ in range(4):
        batch = [path(n) for n in names[round_ * 2:round_ * 2 + 2]] + [path("a.png")]
        win.drop(batch, round_ * 2 + 2)
    skipped = win.script("return (document.querySelector('.skipped > span') || {}).textContent")
    check(skipped is not None and skipped.startswith("Skipped 1 file: a.png —"),
          "the last drop's skipped file is named, once", str(skipped))
    for i in range(8):
        win.settled(i, 60)

    # --- Native dialogs, dismissed and used -------------------------------------------------------
    for attempt in range(4):
        win.press("Choose files…")
        dialog = wait_for(lambda: s.find_windows("^Open$"), 20)
        check(bool(dialog), f"the file dialog opens ({attempt + 1})")
        time.sleep(0.5)
        s.run(["xdotool", "windowfocus", "--sync", str(dialog[0])])
        s.run(["xdotool", "key", "Escape"])
        check(wait_for(lambda: not s.find_windows("^Open$"), 10), f"and closes on Escape ({attempt + 1})")
    win.press("Choose files…")
    dialog = wait_for(lambda: s.find_windows("^Open$"), 20)
    check(bool(dialog), "the file dialog opens once more")
    time.sleep(1.0)
    s.run(["xdotool", "windowfocus", "--sync", str(dialog[0])])
    s.run(["xdotool", "key", "--window", str(dialog[0]), "ctrl+l"])
    time.sleep(0.5)
    s.run(["xdotool", "type", "--window", str(dialog[0]), "--delay", "20", path(names[8])])
    time.sleep(0.5)
    s.run(["xdotool", "key", "--window", str(dialog[0]), "Return"])
    count = wait_for(lambda: (lambda n: n if n >= 9 else 0)(win.count()), 20)
    check(count == 9, "the file picked in the dialog becomes a card", str(win.count()))
    win.settled(8, 60)

    # --- Bursts of calls and subscriptions --------------------------------------------------------
    probe = [path(names[0]), path("empty.mbtiles"), path("a.png")]
    one_by_one = [win.wd.async_script(BURST, [p], 1, timeout=60) for p in probe]
    check(all(isinstance(r, list) and len(r) == 3 for r in one_by_one), "each probe is answered alone",
          str(one_by_one))
    print(f"info the probes answer {one_by_one}", flush=True)

    def burst(rounds, what):
        answers = win.wd.async_script(BURST, probe, rounds, timeout=180)
        check(isinstance(answers, list) and len(answers) == 3 * rounds, f"{3 * rounds} calls at once {what}",
              str(answers)[:300])
        wanted = [x for i in range(rounds) for x in one_by_one[i % len(probe)]]
        check(answers == wanted, "each answered as when called alone",
              str([(i, a, b) for i, (a, b) in enumerate(zip(answers, wanted)) if a != b][:10]))

    burst(150, "are all answered")

    # --- Conversions run, cancelled mid-write and retried, while files keep arriving --------------
    program.hold("gdal_translate")
    win.press("Convert all")
    for index in (0, 1):
        held = wait_for(lambda: program.held("gdal_translate"), 90, 0.05)
        check(bool(held), f"conversion {index + 1} is stopped mid-write")
        shown = wait_for(lambda: win.card(index)["progress"], 20)
        check(bool(shown), f"card {index + 1} shows its progress", str(win.card(index)))
        # The next conversion starts only after this one ends, so the mark is this one's.
        os.remove(program.holds["gdal_translate"] + ".reached")
        if index == 0:
            burst(50, "during a conversion")
        win.press("Cancel", index)
        done = win.finished(index, 30)
        check(done and done["badge"] == "Cancelled", f"card {index + 1} is cancelled", str(done))
    program.release("gdal_translate")
    for round_ in range(2):
        win.drop([path(names[9 + round_])], 10 + round_)
    for index in range(2, 9):
        done = win.finished(index, 120)
        check(done and done["badge"] == "✓ Done", f"card {index + 1} is converted", str(done))
    for index in (0, 1):
        win.press("Retry", index)
    for index in (0, 1, 9, 10):
        win.settled(index, 60)
    check(wait_for(lambda: win.primary() == "Convert all (4)", 20), "the retried and the late files are queued",
          str(win.primary()))
    win.press("Convert all")
    for index in (0, 1, 9, 10):
        done = win.finished(index, 120)
        check(done and done["badge"] == "✓ Done", f"card {index + 1} is converted on the second run", str(done))
    outputs = sorted(n for n in os.listdir(folder) if n.endswith("_cog.tif"))
    check(outputs == sorted(n.replace(".tif", "_cog.tif") for n in names[:11]), "every output is there",
          str(outputs))
    win.press("Show in folder", 3)
    calls = wait_for(lambda: list(fm.calls), 10)
    check(calls == [["ShowItems", file_uri(path("t04_cog.tif"))]], "Show in folder reaches the file manager",
          str(calls))

    # --- The end ----------------------------------------------------------------------------------
    closer = s.run([helper, "close", str(win.window)])
    check(closer.returncode == 0, "the window is asked to close", closer.stderr)
    check(wait_for(lambda: not _alive(win.pid), 60), "the program ends after the close")
    found = sorted(glob.glob(reports + "*"))
    text = "".join(open(f, errors="replace").read() for f in found)
    with open(driver_err, errors="replace") as f:
        err = f.read()
    check(not found, "no sanitizer report was written", text[:3000])
    # The toolkit's file chooser asserts once when typed keys reach the completion popup of its
    # location field before that popup is realized; that one is the toolkit's own.
    toolkit = "gtk_widget_event: assertion 'WIDGET_REALIZED_FOR_EVENT (widget, event)' failed"
    lines = [line for line in err.splitlines() if toolkit not in line]
    print(f"info the toolkit's own file chooser assertion was seen {err.count(toolkit)} times", flush=True)
    for marker in ("AddressSanitizer", "runtime error:", "-CRITICAL **", "-WARNING **"):
        check(not any(marker in line for line in lines), f"the program's error output has no {marker!r}",
              "\n".join(lines)[-3000:])

