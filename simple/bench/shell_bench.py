#!/usr/bin/env python3
"""Start-up, memory and bridge figures of the shell under Xvfb.

Usage: simple/bench/shell_bench.py <tevra> <x_window tool>
Build tevra with -DTEVRA_FRONTEND_DIR=simple/bench/frontend for the bridge figure (the bench page
times 1,000 sequential get_core_ws_connection calls and logs the median); with another front end
that figure is left out.
  1. exec of `tevra --ws-port 1` to its window viewable: median of 10 (target <= 1 s)
  2. PSS of tevra and its WebKit processes after 5 s idle (target <= 200 MiB)
  3. get_core_ws_connection from the page, median of 1,000 (target <= 1 ms)"""
import collections
import contextlib
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


# Where a process's memory goes, by the file or kind of each mapping (first match wins).
MAPPING_GROUPS = [
    ("web engine code", r"libwebkit2gtk|libjavascriptcoregtk"),
    ("GL driver and LLVM", r"/dri/|libLLVM|libgallium|libGL|libEGL|libgbm|libglapi|libdrm|libvulkan|libepoxy"),
    ("speech synthesis", r"libflite|libspiel"),
    ("GTK, GLib, cairo, GStreamer", r"libgtk|libgdk|libglib|libgio|libgobject|libcairo|libpango|libharfbuzz|libgst"),
    ("fonts", r"\.(ttf|otf|ttc|pcf)$|/fontconfig/"),
    ("ICU", r"libicu"),
    ("shared memory (frames)", r"^/SYSV|^/memfd:|^/dev/shm/"),
    ("other libraries and files", r"^/"),
    ("glibc's main heap", r"^\[heap\]$"),
    ("stacks", r"^\[stack"),
    ("anonymous (engine heaps, scripts, arenas)", r"^$"),
]


def pss_by_mapping(pid):
    """PSS in KiB of each of MAPPING_GROUPS (and "other") in /proc/<pid>/smaps."""
    groups = collections.Counter()
    group = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$", line)
                if head:
                    name = head[1].strip()
                    group = next((g for g, pattern in MAPPING_GROUPS if re.search(pattern, name)), "other")
                elif line.startswith("Pss:"):
                    groups[group] += int(line.split()[1])
    except OSError:
        pass
    return groups


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def start_desktop(root):
    """A private home with its XDG folders, an Xvfb and a session bus, all under `root`.
    Gives the environment for programs started there, and the Xvfb and bus processes."""
    env = dict(os.environ)
    for key, sub in [("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_STATE_HOME", "state"),
                     ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")]:
        os.makedirs(os.path.join(root, sub), mode=0o700)
        env[key] = os.path.join(root, sub)
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    env["DISPLAY"] = ":" + xvfb.stdout.readline().decode().strip()
    bus = os.path.join(root, "bus")
    dbus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address=unix:path={bus}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists(bus):
        time.sleep(0.01)
    env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={bus}"
    return env, xvfb, dbus


@contextlib.contextmanager
def private_desktop():
    """start_desktop in a temporary folder. Gives the folder, the environment and `keep`: every
    process given to it is ended with the desktop, however the run ends."""
    kept = []
    with tempfile.TemporaryDirectory() as root:
        env, xvfb, dbus = start_desktop(root)
        try:
            yield root, env, kept.append
        finally:
            for proc in [*reversed(kept), dbus, xvfb]:
                if proc.poll() is None:
                    proc.kill()
                proc.wait()


def main():
    tevra, x_window = sys.argv[1], sys.argv[2]
    with private_desktop() as (root, env, keep):

        def wait_viewable(proc):
            while subprocess.run([x_window, "viewable", "TEVRA"], env=env).returncode != 0:
                if proc.poll() is not None:
                    sys.exit(f"tevra ended with status {proc.returncode} before its window showed")
                time.sleep(0.005)

        def stop(proc):
            subprocess.run([tevra, "--core-shutdown-ui"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            proc.wait(timeout=30)

        starts = []
        for _ in range(10):
            begin = time.monotonic()
            proc = subprocess.Popen([tevra, "--ws-port", "1"], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            keep(proc)
            wait_viewable(proc)
            starts.append(time.monotonic() - begin)
            stop(proc)
        print(f"start to viewable: median {statistics.median(starts) * 1000:.0f} ms "
              f"(min {min(starts) * 1000:.0f}, max {max(starts) * 1000:.0f}; target <= 1000 ms)")

        proc = subprocess.Popen([tevra, "--ws-port", "1"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        keep(proc)
        wait_viewable(proc)
        time.sleep(5)
        pss = sum(pss_kib(p) for p in descendants(proc.pid))
        names = sorted(open(f"/proc/{p}/comm").read().strip() for p in descendants(proc.pid))
        print(f"PSS after 5 s idle: {pss / 1024:.1f} MiB over {names} (target <= 200 MiB)")

        log = os.path.join(root, "state", "com.tevra.desktop", "logs", "webview.log")
        median = None
        if os.path.exists(log):
            for line in open(log):
                record = json.loads(line)
                message = record.get("message")
                if isinstance(message, dict) and message.get("msg") == "bench.ws_connection":
                    median = message["ctx"]
        if median:
            print(f"get_core_ws_connection from the page: median {median['median_ms']:.3f} ms, "
                  f"p90 {median['p90_ms']:.3f} ms, mean {median['mean_ms']:.3f} ms over {median['calls']} calls "
                  "(target <= 1 ms)")
        else:
            print("get_core_ws_connection: not measured (tevra was not built with the bench front end)")
        stop(proc)


if __name__ == "__main__":
    main()
