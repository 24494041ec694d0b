#!/usr/bin/env python3
"""The page fetch service's http.fetch against the web view's own fetch() of the same loopback
addresses, in one run (tests/fixtures/bench/http.html):

  a 256 MiB body read to an ArrayBuffer          (goal: at most 1.25 times fetch())
  a 64 MiB upload                                (goal: at most 1.25)
  1,000 sequential small requests                (goal: at most 1.5)
  100 requests at once
  resident memory growth of the application while 1 GiB streams through a reader that drops
  it (goal: under 32 MiB)

Each pair alternates in the page, n times. Needs an X display (DISPLAY).

  bench/http/run_http_bench.py [build dir] [n]
"""

import http.server
import json
import os
import socketserver
import sys
import threading
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
MIB = 1024 * 1024
BIG, UP, SEQ, PAR, STREAM = 256 * MIB, 64 * MIB, 1000, 100, 1024 * MIB
PAGES = os.path.join(ROOT, "tests", "fixtures", "bench")
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "bench", "startup"))
import benchlib  # noqa: E402
from run_startup_bench import run_until  # noqa: E402  (a private home and the page's console)
N = benchlib.runs_argument(2)


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def serve(host):
    piece = bytes(i % 251 for i in range(251 * 4096))

    class Handler(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # connections kept, for both sides alike
        disable_nagle_algorithm = True  # a head and its body written apart must not wait for an ACK

        def __init__(self, *a, **kw):
            super().__init__(*a, directory=PAGES, **kw)

        def log_message(self, *a):
            pass

        def setup(self):
            super().setup()
            host["connections"] = host.get("connections", 0) + 1

        def reply(self, body, content_type):
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(url.query))
            if url.path == "/measure":
                if query["at"] == "before":
                    host["before"] = status_kib(host["pid"], "VmRSS")
                    with open(f"/proc/{host['pid']}/clear_refs", "w") as f:
                        f.write("5")
                else:
                    host.setdefault("growth", []).append((status_kib(host["pid"], "VmHWM") - host["before"]) / 1024)
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif url.path == "/bytes":
                left = size = int(query["size"])
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                view = memoryview(piece)
                while left:
                    n = min(left, len(piece))
                    self.wfile.write(view[:n])
                    left -= n
            elif url.path == "/small":
                self.reply(b"a small answer of a few dozen bytes", "text/plain")
            else:
                super().do_GET()

        def do_POST(self):
            left = length = int(self.headers.get("Content-Length", "0"))
            while left:
                chunk = self.rfile.read(min(left, MIB))
                if not chunk:
                    break
                left -= len(chunk)
            self.reply(json.dumps({"length": length - left}).encode(), "application/json")

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        request_queue_size = 256  # the service opens a connection per request at once

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    bench = benchlib.Bench("page fetch service against the web view's own fetch()")
    host = {}
    server = serve(host)
    query = urllib.parse.urlencode({"big": BIG, "up": UP, "seq": SEQ, "par": PAR, "stream": STREAM, "n": N})
    # An identifier of its own: the product's would hand over to a running copy of it.
    env = dict(os.environ, DOVRIN_TEST_IDENTIFIER="org.dovrin.benchhttp",
               DOVRIN_TEST_SITE=f"http://127.0.0.1:{server.server_address[1]}/http.html?{query}")
    _, line, _ = run_until([os.path.join(BUILD, "dovrin_test_host")], env, "bench-http ", 1800,
                           started=lambda pid: host.update(pid=pid))
    server.shutdown()
    result = line.split("bench-http ", 1)[1].strip()
    if result.startswith("failed"):
        raise RuntimeError(f"the page failed: {result}")
    out = json.loads(result)
    rows = [("body of 256 MiB to an ArrayBuffer", "body", "ownBody", 1.25),
            ("upload of 64 MiB", "upload", "ownUpload", 1.25),
            (f"{SEQ} sequential small requests", "seq", "ownSeq", 1.5),
            (f"{PAR} requests at once", "par", "ownPar", None)]
    for label, mine, own, goal in rows:
        bench.figure(f"http.fetch: {label}", "ms", out[mine], out[own], goal and ("<=", goal), baseline_label="fetch()")
    bench.figure("http.fetch: resident memory growth while 1 GiB streams through a reader", "MiB", host["growth"],
                 goal=("<", 32))
    bench.note(f"connections the server accepted over the whole run: {host.get('connections', 0)}")
    bench.finish()


if __name__ == "__main__":
    main()
