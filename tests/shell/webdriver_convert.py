"""Real conversions through the real window: drop a raster, convert, cancel, close mid-run."""
import os
import re
import shutil
import subprocess
import time

from webdriver_flow import WebDriver, _alive, _geometry, _status_ok

TITLE = "Quillet Tile Converter"

# Records every state of every progress row the page renders, so short stages are not missed by polling.
RECORD = """
window.__rows = [];
const seen = new Set();
const record = () => {
  document.querySelectorAll('.qitem').forEach((card, index) => {
    const bar = card.querySelector('.qi-progress [role=progressbar]');
    const lbl = card.querySelector('.qi-progress .lbl');
    if (!bar || !lbl) return;
    const [stage, percent] = [...lbl.children].map((c) => c.textContent);
    const row = { card: index, stage, percent, now: bar.getAttribute('aria-valuenow') };
    const key = JSON.stringify(row);
    if (!seen.has(key)) { seen.add(key); window.__rows.push(row); }
  });
};
new MutationObserver(record).observe(document.body,
  { subtree: true, childList: true, characterData: true, attributes: true });
return true;
"""

# The output-format selector of a card: the one labelled "Output".
FORMAT_SELECT = """
const formatSelect = (card) => {
  const label = [...card.querySelectorAll('.ctl label')].find((l) => l.textContent === 'Output');
  return label ? card.querySelector('#' + CSS.escape(label.htmlFor)) : null;
};
"""

CARD = FORMAT_SELECT + """
const card = document.querySelectorAll('.qitem')[arguments[0]];
if (!card) return null;
const select = formatSelect(card);
const badge = card.querySelector('.badge');
const bar = card.querySelector('.qi-progress [role=progressbar]');
const lbl = card.querySelector('.qi-progress .lbl');
return { text: card.textContent, badge: badge ? badge.textContent : null,
         name: card.querySelector('.qi-name').textContent,
         meta: (card.querySelector('.qi-meta') || {}).textContent || null,
         progress: bar && lbl ? [...lbl.children].map((c) => c.textContent) : null,
         saved: !bar && lbl ? [...lbl.children].map((c) => c.textContent) : null,
         error: (card.querySelector('.qi-error') || {}).textContent || null,
         formats: select ? [...select.options].map((o) => o.value) : [],
         format: select ? select.value : null };
"""

PIPELINE_STAGES = ["Reprojecting to Web Mercator", "Rendering tile pyramid", "Building overviews", "Packing PMTiles"]


def format_bytes(n):
    if n < 1024:
        return f"{n} B"
    value, unit = n / 1024, 0
    units = ["KB", "MB", "GB", "TB"]
    while value >= 1024 and unit < len(units) - 1:
        value /= 1024
        unit += 1
    return f"{value:.1f} {units[unit]}" if value < 10 else f"{round(value)} {units[unit]}"


def tool_processes(folder):
    """Live processes whose command line names something in the folder."""
    needle = os.fsencode(folder)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                raw = f.read()
        except OSError:
            continue
        if needle in raw:
            found.append((int(entry), os.path.basename(raw.split(b"\0")[0]).decode(errors="replace")))
    return found


def leftovers(folder, keep):
    return sorted(set(os.listdir(folder)) - set(keep))


def main(Session, check, wait_for, free_port, Failed, binary, helper, outdir, sample):
    s = Session()
    try:
        _run(s, check, wait_for, free_port, binary, helper, sample)
    finally:
        s.close()


def _run(s, check, wait_for, free_port, binary, helper, sample):
    from window_driver import PrivateProgram, process_state
    # The program's copy runs the real tools; the cancel and the close stop one of them mid-write.
    program = PrivateProgram(s.home, binary)
    binary = program.binary
    port = free_port()
    s.start(["WebKitWebDriver", f"--port={port}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wd = WebDriver(port)
    check(wait_for(lambda: _status_ok(wd), 20), "WebKitWebDriver is ready")
    created = wd.request("POST", "/session", {"capabilities": {"alwaysMatch": {
        "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}, timeout=90)
    wd.session = (created.get("value") or {}).get("sessionId")
    check(wd.session is not None, "a WebDriver session drives the program", str(created)[:300])
    window = wait_for(lambda: s.find_windows(f"^{TITLE}$"), 20)
    check(bool(window), "the program's window is up")
    window = window[0]
    pid = int(s.run(["xdotool", "getwindowpid", str(window)]).stdout.strip() or 0)
    wd.pid = pid
    check(pid > 0 and _alive(pid), "the window belongs to a live process", str(pid))
    page = wait_for(lambda: wd.script("return document.readyState === 'complete' && "
                                      "!!document.querySelector('.dropzone')"), 30)
    check(page, "the page is shown")
    check(wd.script(RECORD), "the progress recorder is installed")

    drops = [0]

    def drop(path, expect_cards):
        """Drags the file from another X client onto the window, as a user does."""
        drops[0] += 1
        title = f"drag-source-{drops[0]}"
        source = s.start([helper, "drag-source", title, "1200", "100", path], stdout=subprocess.PIPE)
        source.stdout.readline()
        src_win = wait_for(lambda: s.find_windows(f"^{title}$"), 10)
        check(bool(src_win), f"drag source {drops[0]} is up")
        geo = _geometry(s, src_win[0])
        s.pointer_drag((geo[0] + 80, geo[1] + 80), (450, 420))
        count = wait_for(lambda: (lambda n: n if n >= expect_cards else 0)(
            wd.script("return document.querySelectorAll('.qitem').length")), 15)
        # The helper's own command line names the file; it must not count as a leftover tool.
        source.terminate()
        source.wait(5)
        check(count == expect_cards, f"the drop of {os.path.basename(path)} makes card {expect_cards}", str(count))
        return expect_cards - 1

    def card(index):
        return wd.script(CARD, index)

    def inspected(index):
        info = wait_for(lambda: (lambda c: c if c and c["formats"] else None)(card(index)), 20)
        check(bool(info), f"card {index + 1} is inspected and offers output formats", str(card(index)))
        return info

    def button(text, index=None):
        found = wd.script(
            "const root = arguments[1] === null ? document : document.querySelectorAll('.qitem')[arguments[1]];"
            "return [...root.querySelectorAll('button')].find((b) => b.textContent.trim().startsWith(arguments[0]))"
            " || null;", text, index)
        check(bool(found), f"the page has a {text!r} button" + ("" if index is None else f" on card {index + 1}"))
        return list(found.values())[0]

    def click(element, what):
        r = wd.cmd("POST", f"/element/{element}/click", {})
        check(r is None, f"the click on {what} is performed", str(r))

    def choose(index, fmt):
        # An option is clicked only where its select is in view; scroll to it as a user would.
        option = wd.script(FORMAT_SELECT + "const select = formatSelect(document.querySelectorAll('.qitem')[arguments[0]]);"
                           "select.scrollIntoView({ block: 'center' });"
                           "return [...select.options].find((o) => o.value === arguments[1]) || null", index, fmt)
        check(bool(option), f"card {index + 1} offers {fmt}")
        click(list(option.values())[0], f"the {fmt} option")
        chosen = wait_for(lambda: card(index)["format"] == fmt, 5)
        check(chosen, f"{fmt} is chosen on card {index + 1}")
        shown = wait_for(lambda: "Web Mercator (EPSG:3857)" in card(index)["text"], 5)
        check(shown, "the card then names Web Mercator as the output system", card(index)["text"])

    def finished(index, timeout):
        return wait_for(lambda: (lambda c: c if c and c["badge"] in ("✓ Done", "Failed", "Cancelled") else None)(
            card(index)), timeout)

    def rows(index):
        return [r for r in wd.script("return window.__rows") if r["card"] == index]

    def check_percentages(seen, what):
        ok = all(re.fullmatch(r"\d{1,3}%", r["percent"]) and r["percent"] == f"{r['now']}%" for r in seen)
        check(ok, f"{what}: each progress row shows a whole percentage matching its bar", str(seen))
        values = [int(r["now"]) for r in seen]
        check(values == sorted(values) and all(0 <= v <= 100 for v in values),
              f"{what}: the percentage never goes down", str(values))

    # --- 1. A small GeoTIFF to COG ---------------------------------------------------------------
    folder = os.path.join(s.home, "maps")
    os.makedirs(folder)
    tif = os.path.join(folder, "elev.tif")
    shutil.copyfile(sample, tif)
    first = drop(tif, 1)
    info = inspected(first)
    check(info["name"] == "elev.tif", "the card is named after the file", info["name"])
    check(info["meta"] and info["meta"].startswith("GeoTIFF") and "EPSG:26912" in info["meta"]
          and "UTM zone 12N" in info["meta"], "the card shows the real inspection: GeoTIFF and its CRS", info["meta"])
    check(format_bytes(os.path.getsize(tif)) in info["meta"], "and the file's size", info["meta"])
    check(info["formats"] == ["cog", "pmtiles"] and info["badge"] is None, "COG (first) and PMTiles are offered",
          str(info))
    check(wd.script("return document.querySelector('.actionbar .btn-primary').textContent") == "Convert all (1)",
          "the primary button counts one queued file")
    click(button("Convert all"), "Convert all")
    done = finished(first, 30)
    check(done and done["badge"] == "✓ Done", "the COG conversion ends with ✓ Done", str(done))
    seen = rows(first)
    stages = {r["stage"] for r in seen}
    check("Writing Cloud-Optimized GeoTIFF" in stages, "its progress row showed the COG stage", str(seen))
    check(stages <= {"Converting…", "Writing Cloud-Optimized GeoTIFF", "Done"}, "and no other stage", str(stages))
    check_percentages(seen, "COG")
    cog = os.path.join(folder, "elev_cog.tif")
    check(done["saved"] and done["saved"][0] == f"Saved → {cog}", "the card says where the COG was saved",
          str(done["saved"]))
    check(os.path.isfile(cog), "the COG exists on disk")
    check(done["saved"][1] == format_bytes(os.path.getsize(cog)), "the card shows its real size",
          f"{done['saved'][1]} vs {os.path.getsize(cog)}")
    layout = subprocess.run(["/usr/bin/gdalinfo", cog], capture_output=True, text=True, timeout=30).stdout
    check("LAYOUT=COG" in layout and "26912" in layout, "it is a cloud-optimized GeoTIFF in the input's system",
          layout[-400:])
    check(leftovers(folder, ["elev.tif", "elev_cog.tif"]) == [], "nothing else is left in the folder",
          str(os.listdir(folder)))

    # --- 2. The same file again, to PMTiles ------------------------------------------------------
    second = drop(tif, 2)
    inspected(second)
    check(card(first)["badge"] == "✓ Done", "the first card keeps its result")
    choose(second, "pmtiles")
    click(button("Convert all"), "Convert all")
    done = finished(second, 60)
    check(done and done["badge"] == "✓ Done", "the PMTiles conversion ends with ✓ Done", str(done))
    seen = rows(second)
    stages = [r["stage"] for r in seen if r["stage"] not in ("Converting…", "Done")]
    order = [PIPELINE_STAGES.index(x) if x in PIPELINE_STAGES else -1 for x in stages]
    check(stages and -1 not in order and order == sorted(order),
          "the stages shown are the PMTiles chain's, in its order", str(stages))
    check_percentages(seen, "PMTiles")
    pmt = os.path.join(folder, "elev.pmtiles")
    check(done["saved"] and done["saved"][0] == f"Saved → {pmt}", "the card says where the archive was saved",
          str(done["saved"]))
    check(os.path.isfile(pmt), "the PMTiles archive exists on disk")
    with open(pmt, "rb") as f:
        magic = f.read(8)
    check(magic[:7] == b"PMTiles" and magic[7] == 3, "it is a version 3 PMTiles archive", str(magic))
    with open(pmt, "rb") as f:
        header = f.read(127)
    check(header[99] == 4, "its tiles are WebP, as the tile pyramid was rendered", str(header[99]))
    print(f"info stages shown: {stages}", flush=True)
    check(done["saved"][1] == format_bytes(os.path.getsize(pmt)), "the card shows its real size")
    check(leftovers(folder, ["elev.tif", "elev_cog.tif", "elev.pmtiles"]) == [],
          "no scratch or other file is left in the folder", str(os.listdir(folder)))

    # --- 3. Cancel a conversion while a tool writes ---------------------------------------------
    slow = os.path.join(s.home, "slow")
    os.makedirs(slow)
    big = os.path.join(slow, "big.tif")
    made = subprocess.run(["/usr/bin/gdal_translate", "-q", "-outsize", "2000", "2000", "-r", "bilinear", sample, big],
                          capture_output=True, text=True, timeout=60)
    check(made.returncode == 0 and os.path.isfile(big), "a 2000x2000 raster is made", made.stderr)
    program.hold("gdalwarp")
    third = drop(big, 3)
    inspected(third)
    choose(third, "pmtiles")
    click(button("Convert all"), "Convert all")
    # The bands of the top zoom are warped from the input as they are rendered.
    running = _wait_held(wait_for, program, "gdalwarp", slow, card, third, PIPELINE_STAGES[:2])
    check(running, "the reprojection is stopped mid-run while its card shows that stage", str(card(third)))
    tools, shown, tool = running
    print(f"info the held reprojection is in state {process_state(tool)}", flush=True)
    check(int(shown["progress"][1][:-1]) <= 70, "with the stage's percentage", str(shown["progress"]))
    check(any(n.startswith("big.__tmp.") and n != "big.__tmp.lock" for n in os.listdir(slow)),
          "the tool was writing a scratch file", str(os.listdir(slow)))
    check(wd.script("const b = document.querySelector('.actionbar .btn-primary');"
                    "return [b.textContent, b.getAttribute('aria-disabled')]") == ["Converting…", "true"],
          "the primary button reads Converting… and is disabled")
    click(button("Cancel", third), "Cancel")
    done = finished(third, 20)
    check(done and done["badge"] == "Cancelled", "the card ends Cancelled", str(done))
    check(done["progress"] is None and done["saved"] is None and done["error"] is None,
          "with no further row", str(done))
    gone = wait_for(lambda: not tool_processes(slow), 5)
    check(gone, "no tool process is left running", str(tool_processes(slow)))
    # Dead, or dead and not yet reaped by whoever inherited it from its killed wrapper.
    check(process_state(tool) in (None, "Z"), "the stopped tool itself is gone", str(process_state(tool)))
    check(leftovers(slow, ["big.tif"]) == [], "no output or scratch file is left", str(os.listdir(slow)))
    check(all(r["stage"] != "Done" for r in rows(third)), "the cancelled run never showed Done", str(rows(third)))
    program.release("gdalwarp")

    # --- 4. Close the window in the middle of a conversion ---------------------------------------
    fourth = drop(big, 4)
    inspected(fourth)
    choose(fourth, "pmtiles")
    click(button("Convert all"), "Convert all")
    # Later in the chain, when the top zoom's bands are warped into tiles.
    program.hold("gdalwarp")
    running = _wait_held(wait_for, program, "gdalwarp", slow, card, fourth, PIPELINE_STAGES[1:2])
    check(running, "the tile rendering is stopped mid-run, past the first stage", str(card(fourth)))
    print(f"info the held tile rendering is in state {process_state(running[2])}", flush=True)
    # The top zoom in parts while it renders in bands: each band's warped pixels or tiles.
    scratch = wait_for(lambda: any(n.startswith("big.__tmp.band") for n in os.listdir(slow)), 5, 0.05)
    check(scratch, "the bands' scratch files are there", str(os.listdir(slow)))
    closer = s.run([helper, "close", str(window)])
    check(closer.returncode == 0, "the window is asked to close, as a window manager does", closer.stderr)
    start = time.monotonic()
    ended = wait_for(lambda: not _alive(pid), 5, 0.05)
    if not ended:
        print(f"info threads of the program: {_threads(pid)}", flush=True)
        print(f"info the window still mapped: {s.find_windows(f'^{TITLE}$')}", flush=True)
        if shutil.which("gdb"):
            stack = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply 1 bt 30"],
                                   capture_output=True, text=True, timeout=60).stdout
            print("info main thread:\n" + "\n".join(l for l in stack.splitlines() if l.startswith("#")), flush=True)
        later = wait_for(lambda: not _alive(pid), 30, 0.1)
        print(f"info at the close: {running[1]['progress']}; tools then {running[0]}; "
              f"ended {time.monotonic() - start:.1f} s after the close: {bool(later)}; "
              f"tools now {tool_processes(slow)}; folder {os.listdir(slow)}", flush=True)
    check(ended, f"the program ends within 5 s of the close ({time.monotonic() - start:.1f} s)",
          f"pid {pid} still alive")
    program.release("gdalwarp")
    left = wait_for(lambda: not tool_processes(slow), 3)
    check(left, "no tool process outlives the program", str(tool_processes(slow)))
    check(leftovers(slow, ["big.tif"]) == [], "only the input is left: no output, scratch or temporary file",
          str(os.listdir(slow)))


def _wait_held(wait_for, program, tool, folder, card, index, stages):
    """Waits for the tool to reach its hold while the card shows one of the stages; no time limit of
    its own beyond a generous bound, as a loaded machine can take long to get there."""
    def probe():
        held = program.held(tool)
        if not held:
            return None
        tools = tool_processes(folder)
        shown = card(index)
        return (tools, shown, held) if tools and shown and shown["progress"] and shown["progress"][0] in stages \
            else None
    return wait_for(probe, 90, 0.05)


def _threads(pid):
    """Name, state and wait channel of each thread, to tell where a process that should have ended waits."""
    out = []
    for tid in sorted(os.listdir(f"/proc/{pid}/task")):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
            with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                wchan = f.read()
        except OSError:
            continue
        out.append(f"{stat[stat.index('(') + 1:stat.rindex(')')]}:{stat[stat.rindex(')') + 2]}:{wchan}")
    return out
