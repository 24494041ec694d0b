#!/usr/bin/env python3
"""Start-up, memory and page-call round trip of the application against a bare GTK window with
one WebKitGTK web view, in one run, as ratios. Needs an X display (DISPLAY).

  bench/startup/run_startup_bench.py [build dir] [runs]
"""

import http.server
import os
import re
import shutil
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGES = os.path.join(ROOT, "tests", "fixtures", "bench")


def serve(folder):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=folder, **kw)

        def log_message(self, *a):
            pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def run_until(cmd, env, marker, timeout=60, measure=rss_kib, started=None):
    """Starts cmd, waits for a line holding `marker`; returns (seconds, line, measure(pid)), by
    default the resident memory in KiB. `started(pid)`, when given, is called once it runs."""
    home = tempfile.mkdtemp(prefix="dovrin-bench-")
    env = dict(env, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), NO_AT_BRIDGE="1")
    t0 = time.monotonic()
    proc = subprocess.Popen(["stdbuf", "-oL", "-eL", *cmd], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    if started:
        started(proc.pid)
    try:
        deadline = t0 + timeout
        for raw in iter(proc.stdout.readline, b""):
            line = raw.decode("utf-8", "replace")
            if marker in line:
                elapsed = time.monotonic() - t0
                return elapsed, line, measure(proc.pid)
            if time.monotonic() > deadline:
                break
        raise RuntimeError(f"{cmd[0]} never printed {marker!r}")
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        shutil.rmtree(home, ignore_errors=True)


def main():
    # Read here, not on import: the bytes benchmark imports run_until with arguments of its own.
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    host = os.path.join(build, "dovrin_test_host")
    bare = os.path.join(build, "bare_webview")
    server, base = serve(PAGES)
    env = dict(os.environ)
    app_env = dict(env, DOVRIN_TEST_ASSETS=PAGES, DOVRIN_TEST_LOADER=base + "/no-loader.js")

    starts = {"app": [], "bare": []}
    memory = {"app": [], "bare": []}
    for i in range(runs):
        # Alternate the two, so that a slow moment of the machine hits both alike.
        for name in (("app", "bare") if i % 2 == 0 else ("bare", "app")):
            env_i = dict(app_env, DOVRIN_TEST_IDENTIFIER=f"org.dovrin.bench{i}", DOVRIN_TEST_SITE=base + "/loaded.html")
            cmd = [host] if name == "app" else [bare, base + "/loaded.html"]
            seconds, _, rss = run_until(cmd, env_i if name == "app" else env, "bench-page-loaded")
            starts[name].append(seconds)
            memory[name].append(rss)

    trips = {}
    def app_trip(query):
        trip_env = dict(app_env, DOVRIN_TEST_IDENTIFIER="org.dovrin.benchrtt", DOVRIN_TEST_SERVICE="1",
                        DOVRIN_TEST_SITE="app://localhost/roundtrip.html?" + query)
        return float(run_until([host], trip_env, "bench-roundtrip", 180)[1].split("bench-roundtrip ")[1].split()[0].strip('"'))
    trips["app"] = app_trip("n=3000")
    # A page-service command through the command framework (the test host's echo).
    trips["service"] = app_trip("n=3000&cmd=plugin:test%7Cecho")
    # A window query: the page's own window, asked of the window system on the main thread.
    trips["window"] = app_trip("n=3000&cmd=plugin:window%7Cis_maximized")
    trips["bare"] = float(run_until([bare, base + "/roundtrip.html?n=3000"], env, "bench-roundtrip", 180)[1]
                          .split("bench-roundtrip ")[1].split()[0].strip('"'))
    server.shutdown()

    s_app, s_bare = statistics.median(starts["app"]), statistics.median(starts["bare"])
    m_app, m_bare = statistics.median(memory["app"]), statistics.median(memory["bare"])
    print(f"start-up to first page loaded, median of {runs}: app {s_app * 1000:.0f} ms, "
          f"bare {s_bare * 1000:.0f} ms, ratio {s_app / s_bare:.2f} (goal <= 1.10)")
    print(f"resident memory of the process at that moment: app {m_app / 1024:.1f} MiB, bare {m_bare / 1024:.1f} MiB, "
          f"difference {(m_app - m_bare) / 1024:.1f} MiB (goal <= 10)")
    print(f"page call round trip, mean of 3000: app {trips['app']:.0f} us, bare echo {trips['bare']:.0f} us, "
          f"ratio {trips['app'] / trips['bare']:.2f} (goal <= 1.5)")
    print(f"page-service call through the command framework, mean of 3000: {trips['service']:.0f} us, "
          f"ratio to the bare echo {trips['service'] / trips['bare']:.2f} (goal <= 1.5)")
    print(f"window query (is_maximized) from a page, mean of 3000: {trips['window']:.0f} us, "
          f"ratio to the bare echo {trips['window'] / trips['bare']:.2f} (goal <= 1.5)")


if __name__ == "__main__":
    main()
