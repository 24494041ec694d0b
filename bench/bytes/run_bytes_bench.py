#!/usr/bin/env python3
"""Bytes between a page and the application against the page's own fetch() of the same bytes
from its loopback server, both ways, in one run (tests/fixtures/bench/bytes.html):

  down  bytes answered to a page (an ArrayBuffer from "plugin:test|bytes" of the test host)
        against fetch() of /bytes read as an ArrayBuffer
  up    bytes sent by a page ("plugin:test|upload" with an ArrayBuffer as its arguments)
        against fetch() of /upload with the bytes as the request body

Each side runs in an application launch of its own, and the launches alternate round by round;
each launch gives, for each size, one run: the median time of its transfers, the growth of the
peak resident memory of the application process and of its web process over what they held
before that size's transfers, and the main thread's processor time per MiB moved. Needs an X
display (DISPLAY).

  bench/bytes/run_bytes_bench.py [build dir] [MiB,MiB,...] [transfers per size] [rounds]
"""

import http.server
import os
import socketserver
import subprocess
import sys
import threading
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
SIZES = [int(m) * 1024 * 1024 for m in (sys.argv[2] if len(sys.argv) > 2 else "8,64,256").split(",")]
TRANSFERS = int(sys.argv[3]) if len(sys.argv) > 3 else 1
PAGES = os.path.join(ROOT, "tests", "fixtures", "bench")
MIB = 1024 * 1024
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "bench", "startup"))
import benchlib  # noqa: E402
ROUNDS = benchlib.runs_argument(4)
from run_startup_bench import run_until  # noqa: E402  (a private home and the page's console)
BODY = memoryview(bytes((i * 7) % 256 for i in range(256)) * (max(SIZES) // 256 + 1))


def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main_thread_ns(pid):
    """Processor time of the process's main thread so far."""
    try:
        with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
            return int(f.read().split()[0])
    except OSError:
        return 0


def web_processes(pid):
    """The web engine's page processes below the application (WebKitWebProcess; the name in
    /proc is cut to 15 characters)."""
    out, todo = [], [pid]
    while todo:
        for child in subprocess.run(["pgrep", "-P", str(todo.pop())], capture_output=True, text=True).stdout.split():
            todo.append(int(child))
            try:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().startswith("WebKitWebProc"):
                        out.append(int(child))
            except OSError:
                pass
    return out


class Measure:
    """What the page's /ctl/begin and /ctl/end requests measure of the running application."""

    def __init__(self):
        self.app = None
        self.results = {}  # (mode, size) -> dict
        self._begin = {}

    def begin(self, mode, size):
        webs = web_processes(self.app)
        rss = {p: status_kib(p, "VmRSS") for p in [self.app, *webs]}
        for p in rss:
            # Peak resident memory from here on ("5" resets VmHWM to the current size).
            try:
                with open(f"/proc/{p}/clear_refs", "w") as f:
                    f.write("5")
            except OSError:
                pass
        self._begin[(mode, size)] = (rss, webs, main_thread_ns(self.app))

    def end(self, mode, size, ms):
        rss, webs, cpu = self._begin.pop((mode, size))
        growth = {p: status_kib(p, "VmHWM") - before for p, before in rss.items()}
        self.results[(mode, size)] = {
            "ms": ms,
            "app": growth[self.app] / 1024,
            "web": max((growth[p] for p in webs), default=0) / 1024,
            "main_ms_per_mib": (main_thread_ns(self.app) - cpu) / 1e6 / (TRANSFERS * size / MIB),
        }


MEASURE = Measure()


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=PAGES, **kw)

    def log_message(self, *a):
        pass

    def no_content(self):
        self.send_response(204)
        self.end_headers()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/bytes":
            size = int(q["size"])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.write(BODY[:size])
        elif url.path == "/ctl/begin":
            MEASURE.begin(q["mode"], int(q["size"]))
            self.no_content()
        elif url.path == "/ctl/end":
            MEASURE.end(q["mode"], int(q["size"]), float(q["ms"]))
            self.no_content()
        else:
            super().do_GET()

    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        length, last = left, None
        while left:
            chunk = self.rfile.read(min(left, MIB))
            if not chunk:
                break
            left -= len(chunk)
            last = chunk[-1]
        body = f'{{"length":{length - left},"last":{"null" if last is None else last}}}'.encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def run(base, mode):
    """One application run of `mode` over every size; fills MEASURE.results."""
    query = urllib.parse.urlencode({"mode": mode, "sizes": ",".join(map(str, SIZES)), "n": TRANSFERS})
    env = dict(os.environ, DOVRIN_TEST_IDENTIFIER=f"org.dovrin.benchbytes.{mode}", DOVRIN_TEST_SERVICE="1",
               DOVRIN_TEST_SITE=f"{base}/bytes.html?{query}")
    _, line, _ = run_until([os.path.join(BUILD, "dovrin_test_host")], env, "bench-bytes ", 1800,
                           lambda pid: None, lambda pid: setattr(MEASURE, "app", pid))
    if "bench-bytes done" not in line:
        raise RuntimeError(f"{mode}: {line.strip()}")


def main():
    bench = benchlib.Bench("bytes between a page and the application against the page's own fetch()")
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    rounds = {}
    for _ in range(ROUNDS):
        for mode in ("answer", "fetch", "send", "post"):
            MEASURE.results = {}
            run(base, mode)
            for key, value in MEASURE.results.items():
                rounds.setdefault(key, []).append(value)
    server.shutdown()

    def report(title, ours, theirs):
        for size in SIZES:
            mib = size // MIB
            a, f = rounds[(ours, size)], rounds[(theirs, size)]
            col = benchlib.column
            bench.figure(f"{title} {mib} MiB: time (median of {TRANSFERS} a run)", "ms", col(a, "ms"), col(f, "ms"),
                         ("<=", 1.10), baseline_label="fetch()")
            bench.figure(f"{title} {mib} MiB: peak growth of the application process", "MiB", col(a, "app"),
                         goal=("<=", 1.5 * mib))
            bench.figure(f"{title} {mib} MiB: peak growth of the web process over fetch()'s", "MiB", col(a, "web"),
                         col(f, "web"), ("<=", mib), compare="difference", baseline_label="fetch()")
            bench.figure(f"{title} {mib} MiB: main thread of the application per MiB", "ms",
                         col(a, "main_ms_per_mib"), col(f, "main_ms_per_mib"), compare="difference",
                         baseline_label="fetch()")  # fetch() leaves the main thread nearly idle: no ratio

    report("bytes answered to a page", "answer", "fetch")
    report("bytes sent by a page", "send", "post")
    bench.finish()


if __name__ == "__main__":
    main()
