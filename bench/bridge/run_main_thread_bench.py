#!/usr/bin/env python3
"""How long the main thread is held by one page's large calls, seen from a second web view: the
slowest round trip of its trivial calls (os.hostname) while the first web view lists a folder of
many entries and writes a large text (tests/fixtures/bench/main_thread.html), against the same
with a folder of a few entries and a text of a few bytes, repeated until the second web view has
made as many calls as in the large launch before it: on a busy machine the slowest of many calls
is slower than the slowest of a few, whatever the calls. From the application's side, the test
service's watch of the main loop: its longest stretch between two waits for events, in the main
thread's processor time, and the main thread's processor time per call of the second web view.
The application launches of both sides alternate. Needs an X display (DISPLAY).

  bench/bridge/run_main_thread_bench.py [build dir] [entries] [MiB of text] [rounds]
"""

import http.server
import os
import shutil
import socketserver
import sys
import tempfile
import threading
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
ENTRIES = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
MIB_OF_TEXT = int(sys.argv[3]) if len(sys.argv) > 3 else 32
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "bench", "startup"))
import benchlib  # noqa: E402
from run_startup_bench import run_until  # noqa: E402
ROUNDS = benchlib.runs_argument(4)
IDENTIFIER = "org.dovrin.benchmainthread"


def launch(base, home, mode, calls=0):
    """One launch: the ticker's slowest round trip, its calls, and the main loop's longest stretch
    (processor time, time passed) and the main thread's processor time meanwhile, in ms."""
    query = urllib.parse.urlencode({"role": "work", "mode": mode, "mib": MIB_OF_TEXT, "calls": calls})
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "config"), DOVRIN_TEST_IDENTIFIER=IDENTIFIER,
               DOVRIN_TEST_SERVICE="1", DOVRIN_TEST_SITE=f"{base}/main_thread.html?{query}")
    _, line, _ = run_until([os.path.join(BUILD, "dovrin_test_host")], env, "bench-main-thread ", 600,
                           lambda pid: None, home=home)
    slowest, count, longest_cpu, longest_wall, cpu = line.split("bench-main-thread ", 1)[1].split()[:5]
    return float(slowest), int(count), float(longest_cpu), float(longest_wall), float(cpu)


def main():
    bench = benchlib.Bench("the main thread under one page's large calls, seen from a second web view")
    home = tempfile.mkdtemp(prefix="dovrin-bench-")
    data = os.path.join(home, "data", IDENTIFIER)
    for folder, count in (("many", ENTRIES), ("few", 3)):
        os.makedirs(os.path.join(data, folder))
        for i in range(count):
            open(os.path.join(data, folder, f"entry-{i:07d}"), "w").close()
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=os.path.join(ROOT, "tests", "fixtures", "bench"), **kw)

        def log_message(self, *a):
            pass

    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        last = {}

        def large_launch():
            last["run"] = launch(base, home, "large")
            return last["run"]

        # As many of the ticker's calls as the large launch just before.
        large, small = benchlib.alternate(ROUNDS, large_launch, lambda: launch(base, home, "small", last["run"][1]))
    finally:
        server.shutdown()
        shutil.rmtree(home, ignore_errors=True)
    bench.figure(f"slowest trivial call of another web view: readDir of {ENTRIES} entries and a {MIB_OF_TEXT} MiB "
                 "writeTextFile, against a few entries and a few bytes as often", "ms", benchlib.column(large, 0),
                 benchlib.column(small, 0), ("<=", 2.0), app_label="large", baseline_label="small")
    bench.figure("the main loop's longest stretch between two waits for events, in the main thread's processor time",
                 "ms", benchlib.column(large, 2), benchlib.column(small, 2), ("<=", 2.0), app_label="large",
                 baseline_label="small")
    bench.figure("the main thread's processor time while the ticker ran, per call of the ticker", "ms",
                 [r[4] / r[1] for r in large], [r[4] / r[1] for r in small], app_label="large", baseline_label="small")
    bench.finish()


if __name__ == "__main__":
    main()
