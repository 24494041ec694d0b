#!/usr/bin/env python3
"""64 MiB of bytes answered to a page (an ArrayBuffer from "plugin:test|bytes" of the test host)
against the same page's fetch() of the same bytes from its loopback server, in one run: median
time of a transfer and the peak resident memory of the application and of its web process.
Needs an X display (DISPLAY).

  bench/bytes/run_bytes_bench.py [build dir] [MiB] [transfers]
"""

import http.server
import os
import socketserver
import subprocess
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
MIB = int(sys.argv[2]) if len(sys.argv) > 2 else 64
TRANSFERS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
SIZE = MIB * 1024 * 1024
PAGES = os.path.join(ROOT, "tests", "fixtures", "bench")
sys.path.insert(0, os.path.join(ROOT, "bench", "startup"))
from run_startup_bench import run_until  # noqa: E402  (a private home and the page's console)
BODY = bytes((i * 7) % 256 for i in range(256)) * (SIZE // 256)


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=PAGES, **kw)

    def log_message(self, *a):
        pass

    def do_GET(self):
        if self.path.split("?")[0] != "/bytes":
            return super().do_GET()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def peak_kib(pid):
    """VmHWM of the process, or 0 when it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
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


def peaks(pid):
    """Peak resident memory in KiB of the application and of its largest web process."""
    return peak_kib(pid), max((peak_kib(p) for p in web_processes(pid)), default=0)


def run(base, mode):
    env = dict(os.environ, DOVRIN_TEST_IDENTIFIER=f"org.dovrin.benchbytes.{mode}", DOVRIN_TEST_SERVICE="1",
               DOVRIN_TEST_SITE=f"{base}/bytes.html?mode={mode}&size={SIZE}&n={TRANSFERS}")
    _, line, (app, web) = run_until([os.path.join(BUILD, "dovrin_test_host")], env, "bench-bytes ", 900, peaks)
    # A failed page logs "bench-bytes failed: ..." and stops the benchmark here.
    return float(line.split("bench-bytes ", 1)[1].split()[0].strip('"')), app, web


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    fetch = run(base, "fetch")
    answer = run(base, "answer")
    server.shutdown()
    print(f"{MIB} MiB into an ArrayBuffer, median of {TRANSFERS}: bytes answer {answer[0]:.0f} ms, "
          f"page fetch() {fetch[0]:.0f} ms, ratio {answer[0] / fetch[0]:.2f}")
    print(f"peak resident memory, application process: answer {answer[1] / 1024:.0f} MiB, fetch {fetch[1] / 1024:.0f} MiB; "
          f"web process: answer {answer[2] / 1024:.0f} MiB, fetch {fetch[2] / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
