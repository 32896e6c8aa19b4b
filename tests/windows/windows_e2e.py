#!/usr/bin/env python3
"""The Windows program end to end under wine: quillet-cli.exe serve converts a GeoTIFF to a COG,
a GeoTIFF to PMTiles and a classic .tpk to PMTiles with the Windows engine tree, and a cancel ends
a running conversion with "cancelled" and leaves nothing behind.

usage: windows_e2e.py WINE_RUN BIN_DIR DATA_DIR TPK_DIR WORK_DIR
"""
import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time

COG_VALIDATOR = "/usr/lib/python3/dist-packages/osgeo_utils/samples/validate_cloud_optimized_geotiff.py"
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def windows_path(path):
    # Wine's Z: drive is the root of this file system.
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Serve:
    def __init__(self, wine_run, cli):
        self.proc = subprocess.Popen([wine_run, cli, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.lines = queue.Queue()
        self.events = []
        self.replies = {}
        self.next_call = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(json.loads(raw.decode("utf-8")))
        self.lines.put(None)

    def send(self, cmd, args):
        call = self.next_call
        self.next_call += 1
        line = json.dumps({"call": call, "cmd": cmd, "args": args}) + "\n"
        self.proc.stdin.write(line.encode("utf-8"))
        self.proc.stdin.flush()
        return call

    def pump(self, until, timeout):
        deadline = time.time() + timeout
        while not until():
            left = deadline - time.time()
            if left <= 0:
                return False
            try:
                msg = self.lines.get(timeout=left)
            except queue.Empty:
                return False
            if msg is None:
                return until()
            if "event" in msg:
                self.events.append(msg)
            else:
                self.replies[msg["call"]] = msg
        return True

    def call(self, cmd, args, timeout=300):
        call = self.send(cmd, args)
        self.pump(lambda: call in self.replies, timeout)
        return self.replies.get(call)

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def request(job_id, path, kind, fmt, out_dir, reproject=False):
    return {"req": {"id": job_id, "inputPath": windows_path(path), "kind": kind, "outputFormat": fmt,
                    "outputDir": windows_path(out_dir), "reproject": reproject}}


def pmtiles_valid(wine_run, bin_dir, path):
    run = subprocess.run([wine_run, os.path.join(bin_dir, "pmtiles.exe"), "verify", windows_path(path)],
                         capture_output=True, text=True)
    return run.returncode == 0 and "valid" in run.stdout, run.stdout.strip() + run.stderr.strip()


def main():
    wine_run, bin_dir, data_dir, tpk_dir, work = sys.argv[1:6]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    raster = os.path.join(work, "utm11n.tif")
    shutil.copy(os.path.join(data_dir, "utm11n_nad27_byte_20x20.tif"), raster)
    package = os.path.join(work, "states.tpk")
    shutil.copy(os.path.join(tpk_dir, "alt_root_name_z0-1.tpk"), package)
    # Large enough that the conversion is still running when the cancel arrives.
    big = os.path.join(work, "big.tif")
    subprocess.run(["gdal_translate", "-q", "-outsize", "4000%", "4000%",
                    os.path.join(data_dir, "elev_int16_utm10n_mt_hood.tif"), big], check=True)

    serve = Serve(wine_run, os.path.join(bin_dir, "quillet-cli.exe"))
    try:
        inspected = serve.call("inspect_path", {"path": windows_path(raster)})
        check(inspected and inspected["ok"] and inspected["value"]["kind"] == "geotiff"
              and inspected["value"]["validation"]["code"] == "ok",
              "gdalinfo.exe inspects the GeoTIFF: %s" % json.dumps(inspected)[:300])

        cog = serve.call("convert_file", request("cog-1", raster, "geotiff", "cog", work))
        out = os.path.join(work, "utm11n_cog.tif")
        check(cog and cog["ok"] and cog["value"]["outputPath"].endswith("utm11n_cog.tif"),
              "GeoTIFF to COG answers its output: %s" % json.dumps(cog)[:300])
        valid = subprocess.run(["/usr/bin/python3", COG_VALIDATOR, out], capture_output=True, text=True)
        check(valid.returncode == 0, "the COG is valid for GDAL's validator: " + valid.stdout.strip())

        pm = serve.call("convert_file", request("pm-1", raster, "geotiff", "pmtiles", work, True))
        check(pm and pm["ok"], "GeoTIFF to PMTiles (gdalwarp, gdal_translate, gdaladdo, pmtiles): %s"
              % json.dumps(pm)[:300])
        ok, text = pmtiles_valid(wine_run, bin_dir, os.path.join(work, "utm11n.pmtiles"))
        check(ok, "the raster's PMTiles archive verifies: " + text)
        stages = [e["payload"]["stage"] for e in serve.events if e["payload"]["id"] == "pm-1"]
        check("Done" in stages and len(set(stages)) >= 4, "the PMTiles job went through its stages: %s"
              % sorted(set(stages)))

        tpk = serve.call("convert_file", request("tpk-1", package, "tpk", "pmtiles", work))
        check(tpk and tpk["ok"], "classic .tpk to PMTiles: %s" % json.dumps(tpk)[:300])
        ok, text = pmtiles_valid(wine_run, bin_dir, os.path.join(work, "states.pmtiles"))
        check(ok, "the package's PMTiles archive verifies: " + text)

        call = serve.send("convert_file", request("big-1", big, "geotiff", "pmtiles", work, True))
        # Progress events carry a fraction; a finished step's details (its command) do not.
        started = serve.pump(lambda: any(e["payload"]["id"] == "big-1" and e["payload"].get("fraction", 0) > 0
                                         for e in serve.events), 300)
        check(started, "the big conversion reports progress")
        cancel = serve.call("cancel_file", {"id": "big-1"})
        check(cancel is not None and cancel["ok"], "cancel_file answers: %s" % json.dumps(cancel))
        serve.pump(lambda: call in serve.replies, 120)
        reply = serve.replies.get(call)
        check(reply is not None and not reply["ok"] and reply["error"] == "cancelled",
              "the cancelled conversion answers \"cancelled\": %s" % json.dumps(reply))
        left = sorted(n for n in os.listdir(work) if n.startswith("big") and n != "big.tif")
        check(left == [], "a cancel leaves no output or scratch file: %s" % left)
    finally:
        serve.close()

    print("%d failure(s)" % len(failures))
    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
