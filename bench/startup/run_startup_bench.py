#!/usr/bin/env python3
"""Start-up, memory and the page-call path of the application against a bare GTK window with one
WebKitGTK web view of the size the application's main window gets, the two launched in turns.
Needs an X display (DISPLAY).

  bench/startup/run_startup_bench.py [build dir] [runs]
"""

import http.server
import os
import re
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import benchlib  # noqa: E402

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


def run_until(cmd, env, marker, timeout=60, measure=rss_kib, started=None, home=None):
    """Starts cmd, waits for a line holding `marker`; returns (seconds, line, measure(pid)), by
    default the resident memory in KiB. `started(pid)`, when given, is called once it runs.
    `home`: the home folder to run in, kept; else a private one, removed at the end."""
    own_home = home is None
    home = home or tempfile.mkdtemp(prefix="dovrin-bench-")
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
        if own_home:
            shutil.rmtree(home, ignore_errors=True)


def cpu_ms(pid):
    """Processor time that process `pid` has used so far, all its threads, in milliseconds."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total / 1e6


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except (FileNotFoundError, ProcessLookupError):
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry))
    return found


def start_profile(pid):
    """Resident memory (KiB) of the UI process, and the processor time (ms) of it and of the
    engine's processes that it started (web content, network), when the page has loaded."""
    engine = 0.0
    for child in children(pid):
        try:
            engine += cpu_ms(child)
        except FileNotFoundError:
            pass
    return rss_kib(pid), cpu_ms(pid), engine


def window_size(pid, timeout=30):
    """WIDTHxHEIGHT of the visible window of process `pid`, as the window system has it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                             capture_output=True, text=True).stdout.split()
        for wid in ids:
            info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
            w, h = re.search(r"Width: (\d+)", info), re.search(r"Height: (\d+)", info)
            if w and h and int(w.group(1)) > 1:
                return f"{w.group(1)}x{h.group(1)}"
        time.sleep(0.1)
    raise RuntimeError("the window never showed")


def roundtrip(line):
    """(mean microseconds of a call, calls answered per second) from the page's line."""
    found = re.search(r"bench-roundtrip ([\d.]+) ([\d.]+)", line)
    if not found:
        raise RuntimeError(f"not a round-trip line: {line!r}")
    return float(found.group(1)), float(found.group(2))


def main():
    # Read here, not on import: the bytes benchmark imports run_until with arguments of its own.
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    runs = benchlib.runs_argument(2)
    host = os.path.join(build, "dovrin_test_host")
    bare = os.path.join(build, "bare_webview")
    server, base = serve(PAGES)
    env = dict(os.environ)
    app_env = dict(env, DOVRIN_TEST_ASSETS=PAGES, DOVRIN_TEST_LOADER=base + "/no-loader.js")
    bench = benchlib.Bench("start-up, memory and page calls against the bare engine")

    # The bare window gets the size that the application's main window actually gets.
    size = {}
    run_until([host], dict(app_env, DOVRIN_TEST_IDENTIFIER="org.dovrin.benchsize", DOVRIN_TEST_SITE=base + "/loaded.html"),
              "bench-page-loaded", measure=lambda pid: size.update(app=window_size(pid)))
    run_until([bare, base + "/loaded.html", size["app"]], env, "bench-page-loaded",
              measure=lambda pid: size.update(bare=window_size(pid)))
    bench.note(f"main window {size['app']}, bare window {size['bare']}")
    if size["app"] != size["bare"]:
        raise RuntimeError("the bare window does not get the application's size")

    launches = iter(range(10**6))

    def app_start():
        env_i = dict(app_env, DOVRIN_TEST_IDENTIFIER=f"org.dovrin.bench{next(launches)}",
                     DOVRIN_TEST_SITE=base + "/loaded.html")
        seconds, _, (rss, ui, engine) = run_until([host], env_i, "bench-page-loaded", measure=start_profile)
        return seconds * 1000, rss / 1024, ui, engine

    def bare_start(extra=None):
        seconds, _, (rss, ui, engine) = run_until([bare, base + "/loaded.html", size["app"]], dict(env, **(extra or {})),
                                                  "bench-page-loaded", measure=start_profile)
        return seconds * 1000, rss / 1024, ui, engine

    app, bare_runs = benchlib.alternate(runs, app_start, bare_start)
    col = benchlib.column
    bench.figure(f"start-up to first page loaded ({size['app']} window)", "ms", col(app, 0), col(bare_runs, 0),
                 ("<=", 1.03), baseline_label="bare")
    bench.figure("UI-process resident memory at that moment", "MiB", col(app, 1), col(bare_runs, 1),
                 ("<=", 5), compare="difference", baseline_label="bare")
    # Where start-up goes: processor time of the UI process, and of the engine's web content and
    # network processes, until the page has loaded.
    bench.figure("start-up: UI-process processor time", "ms", col(app, 2), col(bare_runs, 2),
                 compare="difference", baseline_label="bare")
    bench.figure("start-up: the engine's processes' processor time", "ms", col(app, 3), col(bare_runs, 3),
                 compare="difference", baseline_label="bare")
    # The bare window with the page API's scripts injected as the application injects them: their
    # share of start-up.
    scripted, plain = benchlib.alternate(runs, lambda: bare_start({"BARE_PAGE_API": "1"}), bare_start)
    bench.figure("start-up: the bare window with the page API's scripts", "ms", col(scripted, 0), col(plain, 0),
                 app_label="bare+api", baseline_label="bare")

    n = 2000

    def app_trip(query=""):
        trip_env = dict(app_env, DOVRIN_TEST_IDENTIFIER="org.dovrin.benchrtt", DOVRIN_TEST_SERVICE="1",
                        DOVRIN_TEST_SITE=f"app://localhost/roundtrip.html?n={n}{query}")
        return roundtrip(run_until([host], trip_env, "bench-roundtrip", 180)[1])

    def bare_trip():
        return roundtrip(run_until([bare, f"{base}/roundtrip.html?n={n}", size["app"]], env, "bench-roundtrip", 180)[1])

    # Each launch is one run of one kind of call; the four alternate, the bare echo beside the
    # application's own command.
    kinds = {"app": [], "bare": [], "env": [], "service": [], "window": []}
    for _ in range(runs):
        # An application command that makes no system call of its own (get_exe_dir reads a link).
        kinds["env"].append(app_trip("&cmd=get_env_var&name=HOME"))
        # A page-service command through the command framework (the test host's echo).
        kinds["service"].append(app_trip("&cmd=plugin:test%7Cecho"))
        kinds["app"].append(app_trip())
        kinds["bare"].append(bare_trip())
        # A window query: the page's own window, asked of the window system on the main thread.
        kinds["window"].append(app_trip("&cmd=plugin:window%7Cis_maximized"))
    server.shutdown()
    bare_trips = kinds["bare"]
    bench.figure(f"page-call round trip (mean of {n} calls a run)", "us", col(kinds["app"], 0), col(bare_trips, 0),
                 ("<=", 1.15), baseline_label="bare echo")
    bench.figure("calls answered per second with 1,000 in flight", "calls/s", col(kinds["app"], 1),
                 col(bare_trips, 1), (">=", 0.85), baseline_label="bare echo")
    bench.figure(f"page-call round trip of get_env_var (mean of {n} calls a run)", "us", col(kinds["env"], 0),
                 col(bare_trips, 0), baseline_label="bare echo")
    bench.figure(f"page-service call through the command framework (mean of {n} calls a run)", "us",
                 col(kinds["service"], 0), col(bare_trips, 0), baseline_label="bare echo")
    bench.figure(f"window query (is_maximized) from a page (mean of {n} calls a run)", "us",
                 col(kinds["window"], 0), col(bare_trips, 0), baseline_label="bare echo")
    bench.finish()


if __name__ == "__main__":
    main()
