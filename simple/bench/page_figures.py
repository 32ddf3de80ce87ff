#!/usr/bin/env python3
"""Figures of the shell with the real front end and Core, under Xvfb (run it in a network namespace
of its own: `unshare -rn`, it brings loopback up).

Usage: simple/bench/page_figures.py <build folder, e.g. build/release> [seconds on the device page, 300]
                                    [starts measured for PSS, 5]
  1. exec of `tevra --ws-port <port>` to the window showing the page connected to Core: median of 10
  2. PSS of tevra and its WebKit processes after 10 s idle on the home page, 8 devices running an effect:
     median of 5 starts (the shell's pages shared with another program's WebKit lower it: run it
     when no other WebKit runs), and where each process's memory goes by mapping
  3. CPU of each of those processes over the next 30 s on the home page (share of one core)
  4. PSS after 5 minutes (or the seconds given) on a device page
  5. CPU of each process over 30 s on that page"""
import collections
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

from shell_bench import descendants, private_desktop, pss_by_mapping, pss_kib

HERE = os.path.dirname(os.path.abspath(__file__))
NODE = subprocess.run([os.path.join(HERE, "../../scripts/node22"), "--print-bin-dir"], capture_output=True,
                      text=True).stdout.strip() + "/node"

# Eight lights of 60 LEDs each, registered by an extension at start.
EXTENSION = {
    "manifest.json": json.dumps({"id": "bench.lights", "version": "1.0.0", "name": "Bench lights", "publisher": "bench",
                                 "type": "extension", "language": "lua", "entry": "init.lua"}),
    "init.lua": """return { on_start = function()
  for i = 1, 8 do
    ext.register_device({ controller_port = "bench-" .. i, manufacturer = "TEVRA", model = "Bench " .. i,
      device_type = "ledstrip", outputs = { { id = "strip", name = "Strip", leds_count = 60 } } })
  end
end }""",
}

RPC = """const [port, ...calls] = process.argv.slice(1);
const ws = new WebSocket(`ws://127.0.0.1:${port}`);
let id = 0; const replies = new Map();
ws.onmessage = (e) => { const m = JSON.parse(e.data); if (m.id) replies.get(m.id)?.(m); };
const call = (method, params) => new Promise((r) => { const n = ++id; replies.set(n, r); ws.send(JSON.stringify({ jsonrpc: "2.0", id: n, method, params })); });
ws.onopen = async () => { for (const c of calls) { const [m, p] = JSON.parse(c); console.log(JSON.stringify(await call(m, p))); } ws.close(); };
"""


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def main():
    build = sys.argv[1]
    device_seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 300
    pss_starts = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    tevra = os.path.join(build, "core/src/tevra")
    core_exe = os.path.join(build, "core/src/core")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
    with private_desktop() as (root, env, keep):

        config = os.path.join(root, "core-config")
        ext = os.path.join(config, "import/plugin-dev/bench-lights")
        os.makedirs(ext)
        for name, text in EXTENSION.items():
            with open(os.path.join(ext, name), "w") as f:
                f.write(text)
        core = subprocess.Popen([core_exe, "--config-dir", config, "--log-dir", os.path.join(root, "core-logs")],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        keep(core)
        port = None
        while port is None:
            line = core.stdout.readline()
            if line.startswith("CORE_PORT="):
                port = int(line.split("=")[1])

        def rpc(*calls):
            out = subprocess.run([NODE, "-e", RPC, str(port), *[json.dumps(c) for c in calls]], capture_output=True,
                                 text=True, env=env).stdout
            return [json.loads(l) for l in out.splitlines() if l.strip()]

        while len(rpc(["get_devices", {}])[0].get("result", [])) < 8:
            time.sleep(0.2)
        rpc(*[["set_scope_effect", {"port": f"bench-{i}", "effectId": "core.rainbow_wave"}] for i in range(1, 9)])

        webview_log = os.path.join(root, "state/com.tevra.desktop/logs/webview.log")

        def connected_count():
            if not os.path.exists(webview_log):
                return 0
            with open(webview_log) as f:
                return f.read().count('"state":"connected"')

        def start():
            seen = connected_count()
            begin = time.monotonic()
            proc = subprocess.Popen([tevra, "--ws-port", str(port)], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            keep(proc)
            while connected_count() == seen:
                if proc.poll() is not None:
                    sys.exit(f"tevra ended with status {proc.returncode} before the page connected")
                time.sleep(0.005)
            return proc, time.monotonic() - begin

        def stop(proc):
            subprocess.run([tevra, "--core-shutdown-ui"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            proc.wait(timeout=30)

        starts = []
        for _ in range(10):
            proc, took = start()
            starts.append(took)
            stop(proc)
        print(f"exec to window with the page connected: median {statistics.median(starts) * 1000:.0f} ms "
              f"(min {min(starts) * 1000:.0f}, max {max(starts) * 1000:.0f})")

        def pss():
            parts = {p: pss_kib(p) for p in descendants(proc.pid)}
            detail = ", ".join(f"{comm(p)} {k / 1024:.0f}" for p, k in parts.items())
            return sum(parts.values()) / 1024, detail

        samples = collections.defaultdict(list)
        for run in range(pss_starts):
            if run > 0:
                stop(proc)
            proc, _ = start()
            time.sleep(10)
            parts = {p: pss_kib(p) for p in descendants(proc.pid)}
            for p, k in parts.items():
                samples[comm(p)].append(k / 1024)
            samples["total"].append(sum(parts.values()) / 1024)
        medians = ", ".join(f"{name} {statistics.median(v):.1f}" for name, v in samples.items())
        print(f"PSS after 10 s idle on the home page, median of {pss_starts} starts (MiB): {medians}; "
              f"totals {', '.join(f'{t:.0f}' for t in samples['total'])}")
        for p in descendants(proc.pid):
            groups = pss_by_mapping(p)
            print(f"  {comm(p)} by mapping (MiB): " +
                  ", ".join(f"{g} {k / 1024:.1f}" for g, k in groups.most_common() if k >= 512))

        def cpu(where):
            procs = descendants(proc.pid)
            before = {p: cpu_ticks(p) for p in procs}
            time.sleep(30)
            hz = os.sysconf("SC_CLK_TCK")
            shares = ", ".join(f"{comm(p)} {(cpu_ticks(p) - before[p]) / hz / 30 * 100:.1f} %" for p in procs)
            print(f"CPU over 30 s {where} (share of one core): {shares}")

        cpu("on the home page")
        # The first card, in an 800 x 600 window placed by no window manager at the screen's corner.
        subprocess.run(["xdotool", "mousemove", "150", "150", "click", "1"], env=env, check=True)
        time.sleep(device_seconds)
        total, detail = pss()
        print(f"PSS after {device_seconds:.0f} s on a device page, 8 devices running: {total:.0f} MiB ({detail})")
        cpu("on the device page")
        stop(proc)
        core.terminate()
        core.wait(timeout=30)


if __name__ == "__main__":
    main()
