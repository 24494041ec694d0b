#!/usr/bin/env python3
"""The file-system service against what a page would use instead, in one run
(tests/fixtures/bench/fs.html):

  readFile            of 64 and 256 MiB, against the page's fetch() of the same bytes from loopback
  writeFile           of the same bytes, against a fetch() upload of them to loopback
  readTextFileLines   over 1,000,000 lines, against fetch().text() of the file and a split
  readDir             of 10,000 entries, against `ls -f` of the folder

Medians of n runs each, as ratios; for readFile and writeFile also the growth of the peak
resident memory of the application process (goal: at most 1.5 times the bytes) and what it
holds over what it held before once they are over (goal: within 8 MiB), and after the whole
run. Needs an X display (DISPLAY).

  bench/fs/run_fs_bench.py [build dir] [MiB,MiB,...] [n]
"""

import http.server
import os
import shutil
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import json

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
SIZES = [int(m) * 1024 * 1024 for m in (sys.argv[2] if len(sys.argv) > 2 else "64,256").split(",")]
N = int(sys.argv[3]) if len(sys.argv) > 3 else 3
LINES = 1_000_000
ENTRIES = 10_000
MIB = 1024 * 1024
IDENTIFIER = "org.dovrin.benchfs"
PAGES = os.path.join(ROOT, "tests", "fixtures", "bench")


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def prepare(data):
    """The files that the page reads: the blobs, the lines and the folder of many entries."""
    os.makedirs(os.path.join(data, "many"))
    body = bytes((i * 7) % 256 for i in range(256)) * (max(SIZES) // 256)
    for size in SIZES:
        with open(os.path.join(data, f"blob-{size}"), "wb") as f:
            f.write(body[:size])
    with open(os.path.join(data, "lines.txt"), "w") as f:
        f.writelines(f"line {i} of the file, with some text after it\n" for i in range(LINES))
    for i in range(ENTRIES):
        open(os.path.join(data, "many", f"entry-{i:05d}"), "w").close()
    return body


def serve(data, body, host):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=PAGES, **kw)

        def log_message(self, *a):
            pass

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            if url.path == "/measure":
                # What the application holds before the reads and writes and once they are over,
                # as the page waits.
                at = dict(urllib.parse.parse_qsl(url.query))["at"]
                if at == "after":
                    time.sleep(2)
                host[at] = status_kib(host["pid"], "VmRSS")
                self.send_response(204)
                self.end_headers()
            elif url.path == "/bytes":
                size = int(dict(urllib.parse.parse_qsl(url.query))["size"])
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                self.wfile.write(memoryview(body)[:size])
            elif url.path == "/lines.txt":
                with open(os.path.join(data, "lines.txt"), "rb") as f:
                    text = f.read()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain; charset=utf-8")
                self.send_header("Content-Length", str(len(text)))
                self.end_headers()
                self.wfile.write(text)
            else:
                super().do_GET()

        def do_POST(self):
            left = length = int(self.headers.get("Content-Length", "0"))
            while left:
                chunk = self.rfile.read(min(left, MIB))
                if not chunk:
                    break
                left -= len(chunk)
            reply = json.dumps({"length": length - left}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def ls_ms(folder):
    times = []
    for _ in range(N):
        t0 = time.perf_counter()
        subprocess.run(["ls", "-f", folder], stdout=subprocess.DEVNULL, check=True)
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times)


def main():
    home = tempfile.mkdtemp(prefix="dovrin-bench-fs-")
    try:
        data = os.path.join(home, "data", IDENTIFIER)
        body = prepare(data)
        host = {}
        server = serve(data, body, host)
        query = urllib.parse.urlencode({"sizes": ",".join(map(str, SIZES)), "n": N, "lines": LINES, "entries": ENTRIES})
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   NO_AT_BRIDGE="1", DOVRIN_TEST_IDENTIFIER=IDENTIFIER,
                   DOVRIN_TEST_SITE=f"http://127.0.0.1:{server.server_address[1]}/fs.html?{query}")
        proc = subprocess.Popen(["stdbuf", "-oL", "-eL", os.path.join(BUILD, "dovrin_test_host")], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        host["pid"] = proc.pid
        try:
            # The peak of the whole run, over what the process held once the page had loaded.
            before = None
            result = None
            for raw in iter(proc.stdout.readline, b""):
                line = raw.decode("utf-8", "replace")
                if before is None:
                    before = status_kib(proc.pid, "VmRSS")
                    with open(f"/proc/{proc.pid}/clear_refs", "w") as f:
                        f.write("5")
                if "bench-fs " in line:
                    result = line.split("bench-fs ", 1)[1].strip()
                    break
            if result is None or result.startswith("failed"):
                raise RuntimeError(f"the page failed: {result}")
            peak = status_kib(proc.pid, "VmHWM") - before
            after_bytes = host["after"] - host["before"]
            time.sleep(2)  # let what the transfers held go
            after = status_kib(proc.pid, "VmRSS") - before
        finally:
            proc.kill()
            proc.wait()
        out = json.loads(result)
        med = statistics.median
        print(f"file-system service against the page's alternatives, medians of {N}:")
        for size in SIZES:
            mib = size // MIB
            r, f = med(out["read"][str(size)]), med(out["fetch"][str(size)])
            w, u = med(out["write"][str(size)]), med(out["upload"][str(size)])
            print(f"  readFile  {mib:4d} MiB: {r:7.0f} ms, fetch()        {f:7.0f} ms, ratio {r / f:5.2f} (goal <= 1.10)")
            print(f"  writeFile {mib:4d} MiB: {w:7.0f} ms, fetch() upload {u:7.0f} ms, ratio {w / u:5.2f} (goal <= 1.10)")
        print(f"  application process: peak growth {peak / 1024:.0f} MiB over the whole run = "
              f"{peak / 1024 / (max(SIZES) / MIB):.2f} x the largest file (goal <= 1.5); afterwards "
              f"{after_bytes / 1024:.0f} MiB over before after readFile and writeFile (goal <= 8), "
              f"{after / 1024:.0f} MiB after the whole run")
        l, t = med(out["lines"]), med(out["text"])
        print(f"  readTextFileLines {LINES} lines: {l:7.0f} ms, fetch().text() and split {t:7.0f} ms, "
              f"ratio {l / t:5.2f} (goal <= 2.0)")
        d, ls = med(out["readDir"]), ls_ms(os.path.join(data, "many"))
        print(f"  readDir {ENTRIES} entries: {d:7.1f} ms, ls -f {ls:7.1f} ms, ratio {d / ls:5.2f} (goal <= 3.0)")
        server.shutdown()
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
