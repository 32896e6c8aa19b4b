#!/usr/bin/env python3
"""The MSI under wine: a quiet per-user install, its Start-menu shortcut, "Open with" entries and
uninstall entry; the installed quillet-cli.exe converts a GeoTIFF to a COG; a quiet uninstall leaves
no file or registry entry of ours.

usage: msi_test.py WINE_RUN MSI DATA_DIR WORK_DIR
"""
import os
import shutil
import subprocess
import sys

COG_VALIDATOR = "/usr/lib/python3/dist-packages/osgeo_utils/samples/validate_cloud_optimized_geotiff.py"
UPGRADE_CODE = "{27A85757-C10E-4A33-9FAE-34718DB2B78B}"
TYPES = [".tif", ".tiff", ".mbtiles", ".tpk", ".tpkx"]
PROGID = "Quillet.TileConverter.Input"
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Wine:
    def __init__(self, wine_run):
        self.wine_run = wine_run

    def run(self, *args, timeout=120):
        try:
            return subprocess.run([self.wine_run] + list(args), capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            check(False, "wine %s ends within %d s" % (" ".join(args)[:200], timeout))
            return subprocess.CompletedProcess(args, 124, "", "")

    def reg(self, key, value=None):
        args = ["reg.exe", "query", key] + (["/v", value] if value is not None else [])
        out = self.run(*args)
        return out.stdout if out.returncode == 0 else None


def msi_properties(msi):
    out = subprocess.run(["msiinfo", "export", msi, "Property"], capture_output=True, text=True).stdout
    props = {}
    for line in out.splitlines()[3:]:
        if "\t" in line:
            key, value = line.split("\t", 1)
            props[key] = value
    return props


def uninstall_entry(wine):
    # One listing of every entry below the key; entries are blocks that start with the key's name.
    for root in ("HKCU", "HKLM"):
        out = wine.run("reg.exe", "query", root + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "/s")
        for block in out.stdout.split("\nHKEY_"):
            if "DisplayName    REG_SZ    Quillet Tile Converter" in block:
                return block
    return ""


def ours(wine, program_dir, shortcut):
    """What of ours is on the system: files, the shortcut, registry entries (one cmd for them all;
    each query's output is told by the marker after it)."""
    found = [p for p in (program_dir, shortcut) if os.path.exists(p)]
    queries = [(key, key) for key in
               ["HKCU\\Software\\Classes\\" + PROGID, "HKCU\\Software\\Classes\\Applications\\quillet-tile-converter.exe",
                "HKCU\\Software\\Quillet"]]
    queries += [(ext + " OpenWithProgids", 'HKCU\\Software\\Classes\\%s\\OpenWithProgids /v %s' % (ext, PROGID))
                for ext in TYPES]
    queries += [("uninstall entry", '%s\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall /s' % root)
                for root in ("HKCU", "HKLM")]
    script = " & ".join("reg query %s 2>nul & echo @@%d" % (q, i) for i, (_, q) in enumerate(queries))
    out = wine.run("cmd.exe", "/c", script).stdout
    for i, (name, _) in enumerate(queries):
        section, _, out = out.partition("@@%d" % i)
        hit = "Quillet Tile Converter" in section if name == "uninstall entry" else "HKEY_" in section
        if hit and name not in found:
            found.append(name)
    return found


def main():
    wine_run, msi, data_dir, work = sys.argv[1:5]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    wine = Wine(wine_run)
    # A command prompt kept open holds the prefix's wineserver: each of the many wine calls below
    # then starts in a fraction of a second instead of starting a server of its own.
    keeper = subprocess.Popen([wine_run, "cmd.exe"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        return run_checks(wine, msi, data_dir, work)
    finally:
        keeper.stdin.close()
        try:
            keeper.wait(timeout=30)
        except subprocess.TimeoutExpired:
            keeper.kill()


def run_checks(wine, msi, data_dir, work):

    props = msi_properties(msi)
    check(props.get("UpgradeCode") == UPGRADE_CODE and props.get("ProductVersion") == "0.2.0"
          and props.get("ProductName") == "Quillet Tile Converter",
          "the MSI names the program, version 0.2.0 and the stable upgrade code: %s"
          % {k: props.get(k) for k in ("ProductName", "ProductVersion", "UpgradeCode")})
    check(props.get("ALLUSERS") == "2" and props.get("MSIINSTALLPERUSER") == "1",
          "the MSI installs per user, without an administrator")

    local, roaming = wine.run("cmd.exe", "/c", "echo %LOCALAPPDATA%& echo %APPDATA%").stdout.split("\n")[:2]
    local, menu = wine.run("winepath.exe", "-u", local.strip(),
                           roaming.strip() + "\\Microsoft\\Windows\\Start Menu\\Programs").stdout.split("\n")[:2]
    program_dir = os.path.join(local, "Programs", "Quillet Tile Converter")
    shortcut = os.path.join(menu, "Quillet Tile Converter.lnk")
    # A run of this test that failed half-way leaves its install behind; start from nothing.
    wine.run("msiexec.exe", "/x", windows_path(msi), "/qn")
    check(ours(wine, program_dir, shortcut) == [], "nothing of ours before the install")

    installed = wine.run("msiexec.exe", "/i", windows_path(msi), "/qn")
    check(installed.returncode == 0, "msiexec /i /qn installs (%d)" % installed.returncode)
    names = sorted(os.listdir(program_dir)) if os.path.isdir(program_dir) else []
    check(names == ["binaries", "pmtiles.exe", "quillet-cli.exe", "quillet-gdaladdo.exe",
                    "quillet-tile-converter.exe"],
          "the program folder is in the user's programs folder: %s" % names)
    check(os.path.isfile(os.path.join(program_dir, "binaries", "gdal", "Library", "bin", "gdalwarp.exe")),
          "the engine tree is installed with it")
    check(os.path.isfile(shortcut), "the Start-menu shortcut exists: %s" % shortcut)
    with open(shortcut, "rb") as f:
        link = f.read() if os.path.isfile(shortcut) else b""
    check("quillet-tile-converter.exe".encode("utf-16-le") in link or b"quillet-tile-converter.exe" in link,
          "the shortcut starts the window program")
    command = wine.reg("HKCU\\Software\\Classes\\%s\\shell\\open\\command" % PROGID) or ""
    check("quillet-tile-converter.exe" in command and "%1" in command and "Programs\\Quillet Tile Converter" in command,
          "the \"Open with\" program opens the file it is given: %s" % command.strip().splitlines()[-1:])
    missing = [ext for ext in TYPES if wine.reg("HKCU\\Software\\Classes\\%s\\OpenWithProgids" % ext, PROGID) is None]
    check(missing == [], "\"Open with\" lists the program for %s (missing: %s)" % (", ".join(TYPES), missing))
    entry = uninstall_entry(wine)
    check("Quillet Tile Converter" in entry and "0.2.0" in entry, "an uninstall entry names the program and its version")

    present = ours(wine, program_dir, shortcut)
    check(len(present) == 2 + 3 + len(TYPES) + 1, "the look-up for what is ours finds all of it installed: %s" % present)

    raster = os.path.join(work, "utm11n.tif")
    shutil.copy(os.path.join(data_dir, "utm11n_nad27_byte_20x20.tif"), raster)
    converted = wine.run(os.path.join(program_dir, "quillet-cli.exe"), "convert", windows_path(raster), "--to", "cog",
                         "--out-dir", windows_path(work))
    out = os.path.join(work, "utm11n_cog.tif")
    check(converted.returncode == 0 and os.path.isfile(out),
          "the installed quillet-cli.exe converts a GeoTIFF to COG (%d): %s"
          % (converted.returncode, (converted.stderr or converted.stdout).strip()[-300:]))
    valid = subprocess.run(["/usr/bin/python3", COG_VALIDATOR, out], capture_output=True, text=True)
    check(valid.returncode == 0, "the COG is valid for GDAL's validator: " + valid.stdout.strip())

    removed = wine.run("msiexec.exe", "/x", windows_path(msi), "/qn")
    check(removed.returncode == 0, "msiexec /x /qn uninstalls (%d)" % removed.returncode)
    left = ours(wine, program_dir, shortcut)
    check(left == [], "the uninstall leaves nothing of ours: %s" % left)

    print("%d failure(s)" % len(failures))
    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
