#!/usr/bin/env python3
"""The page fetch service's http.fetch against the web view's own fetch() of the same loopback
addresses, in one run (tests/fixtures/bench/http.html):

  a 256 MiB body read to an ArrayBuffer          (goal: at most 1.25 times fetch())
  a 64 MiB upload                                (goal: at most 1.25)
  1,000 sequential small requests                (goal: at most 1.5)
  100 requests at once
  resident memory growth of the application while 1 GiB streams through a reader that drops
  it (goal: under 32 MiB)

Medians of n runs, as ratios. Needs an X display (DISPLAY).

  bench/http/run_http_bench.py [build dir] [n]
"""

import http.server
import json
import os
import socketserver
import statistics
import sys
import threading
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
N = int(sys.argv[2]) if len(sys.argv) > 2 else 3
MIB = 1024 * 1024
BIG, UP, SEQ, PAR, STREAM = 256 * MIB, 64 * MIB, 1000, 100, 1024 * MIB
PAGES = os.path.join(ROOT, "tests", "fixtures", "bench")
sys.path.insert(0, os.path.join(ROOT, "bench", "startup"))
from run_startup_bench import run_until  # noqa: E402  (a private home and the page's console)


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
                    host["peak"] = status_kib(host["pid"], "VmHWM")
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
    host = {}
    server = serve(host)
    query = urllib.parse.urlencode({"big": BIG, "up": UP, "seq": SEQ, "par": PAR, "stream": STREAM, "n": N})
    # An identifier of its own: the product's would hand over to a running copy of it.
    env = dict(os.environ, DOVRIN_TEST_IDENTIFIER="org.dovrin.benchhttp",
               DOVRIN_TEST_SITE=f"http://127.0.0.1:{server.server_address[1]}/http.html?{query}")
    _, line, _ = run_until([os.path.join(BUILD, "dovrin_test_host")], env, "bench-http ", 1800,
                           started=lambda pid: host.update(pid=pid))
    result = line.split("bench-http ", 1)[1].strip()
    if result.startswith("failed"):
        raise RuntimeError(f"the page failed: {result}")
    out = json.loads(result)
    med = statistics.median
    print(f"page fetch service against the web view's own fetch(), medians of {N}:")
    rows = [("body 256 MiB to an ArrayBuffer", "body", "ownBody", 1.25),
            ("upload 64 MiB", "upload", "ownUpload", 1.25),
            (f"{SEQ} sequential small requests", "seq", "ownSeq", 1.5),
            (f"{PAR} requests at once", "par", "ownPar", None)]
    for label, mine, own, goal in rows:
        a, b = med(out[mine]), med(out[own])
        print(f"  {label:32s}: {a:8.0f} ms, fetch() {b:8.0f} ms, ratio {a / b:5.2f}"
              + (f" (goal <= {goal})" if goal else ""))
    growth = (host["peak"] - host["before"]) / 1024
    print(f"  1 GiB streamed through a reader in {out['stream']:.0f} ms: the application's resident memory "
          f"grew at most {growth:.1f} MiB (goal < 32)")
    print(f"  connections the server accepted over the whole run: {host.get('connections', 0)}")
    server.shutdown()


if __name__ == "__main__":
    main()
