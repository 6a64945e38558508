#!/usr/bin/env python3
"""Start-up benchmark: Tidewatch against a bare WebKitGTK window, side by side.

Runs both probes alternately on a private Xvfb and reports, per program, the
median time from process start to the page's DOMContentLoaded and the median
PSS of its whole process tree (app + WebKit network and web processes) three
seconds after that, then Tidewatch's ratio to the bare window (the floor).

    bench/startup/run.py BUILD_DIR [--rounds N]
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time


def start_xvfb():
    for number in range(150 + os.getpid() % 50, 400):
        if pathlib.Path(f"/tmp/.X{number}-lock").exists() or pathlib.Path(f"/tmp/.X11-unix/X{number}").exists():
            continue
        server = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(500):
            if pathlib.Path(f"/tmp/.X11-unix/X{number}").exists():
                return server, f":{number}"
            if server.poll() is not None:
                break
            time.sleep(0.02)
        server.kill()
    sys.exit("cannot start Xvfb")


def run_probe(program, environment):
    started_ms = time.time() * 1000
    result = subprocess.run([program], env=environment, capture_output=True, text=True, timeout=120)
    fields = dict(item.split("=") for item in result.stdout.split())
    if result.returncode != 0 or "dcl_epoch_ms" not in fields:
        sys.exit(f"{program} failed: {result.returncode} {result.stderr[-2000:]}")
    return float(fields["dcl_epoch_ms"]) - started_ms, int(fields["pss_kib"]) / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("--rounds", type=int, default=7)
    arguments = parser.parse_args()
    probes = {
        "bare WebKitGTK": arguments.build_dir / "bench/startup/bare_webkit_startup_probe",
        "Tidewatch": arguments.build_dir / "bench/startup/tidewatch_startup_probe",
    }
    server, display = start_xvfb()
    home = tempfile.mkdtemp(prefix="tidewatch-bench-")
    environment = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                       XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache")
    environment.pop("WAYLAND_DISPLAY", None)
    samples = {name: [] for name in probes}
    try:
        for name, program in probes.items():  # warm the file cache, fill the data directory
            run_probe(program, environment)
        for _ in range(arguments.rounds):
            for name, program in probes.items():
                samples[name].append(run_probe(program, environment))
    finally:
        server.terminate()
        server.wait()
        subprocess.run(["rm", "-rf", home])

    medians = {}
    for name, values in samples.items():
        dcl = statistics.median(v[0] for v in values)
        pss = statistics.median(v[1] for v in values)
        medians[name] = (dcl, pss)
        runs = ", ".join(f"{d:.0f} ms/{p:.0f} MiB" for d, p in values)
        print(f"{name:15} DOMContentLoaded {dcl:6.0f} ms   PSS {pss:6.1f} MiB   ({runs})")
    floor, ours = medians["bare WebKitGTK"], medians["Tidewatch"]
    print(f"ratio           DOMContentLoaded {ours[0] / floor[0]:.2f}x      PSS {ours[1] / floor[1]:.2f}x   (target 1.15x)")


if __name__ == "__main__":
    main()
