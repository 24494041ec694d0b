#!/usr/bin/env python3
"""The file-system service against what a page would use instead, in one run
(tests/fixtures/bench/fs.html):

  readFile            of 64 and 256 MiB, against the page's fetch() of the same bytes from loopback
  writeFile           of the same bytes, against a fetch() upload of them to loopback
  readTextFileLines   over 1,000,000 lines, against fetch().text() of the file and a split
  readDir             of 10,000 entries, against `ls -f` of the folder

Each pair alternates in the page, n times; for readFile and writeFile also the growth of the peak
resident memory of the application process (goal: at most 1.5 times the bytes) and what it
holds over what it held before once they are over (goal: within 8 MiB), and after the whole
run. Needs an X display (DISPLAY).

  bench/fs/run_fs_bench.py [build dir] [MiB,MiB,...] [n]
"""

import http.server
import os
import shutil
import socketserver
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
LINES = 1_000_000
ENTRIES = 10_000
MIB = 1024 * 1024
IDENTIFIER = "org.dovrin.benchfs"
PAGES = os.path.join(ROOT, "tests", "fixtures", "bench")
sys.path.insert(0, os.path.join(ROOT, "bench"))
import benchlib  # noqa: E402
N = benchlib.runs_argument(3)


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
                host[at] = {key: status_kib(host["pid"], key) for key in ("VmRSS", "RssAnon", "RssFile", "RssShmem")}
                self.send_response(204)
                self.end_headers()
            elif url.path == "/ls":
                t0 = time.perf_counter()
                listing = subprocess.run(["ls", "-f", os.path.join(data, "many")], stdout=subprocess.PIPE,
                                         check=True).stdout
                self.reply(json.dumps({"ms": (time.perf_counter() - t0) * 1000,
                                       # without . and ..
                                       "entries": len(listing.splitlines()) - 2}).encode(), "application/json")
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
            self.reply(json.dumps({"length": length - left}).encode(), "application/json")

        def reply(self, body, content_type):
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    bench = benchlib.Bench("file-system service against the page's alternatives")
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
            held = {key: (host["after"][key] - host["before"][key]) / 1024 for key in host["after"]}
            time.sleep(2)  # let what the transfers held go
            after = status_kib(proc.pid, "VmRSS") - before
        finally:
            proc.kill()
            proc.wait()
        out = json.loads(result)
        for size in SIZES:
            mib = size // MIB
            bench.figure(f"readFile of {mib} MiB", "ms", out["read"][str(size)], out["fetch"][str(size)], ("<=", 1.10),
                         baseline_label="fetch()")
            bench.figure(f"writeFile of {mib} MiB", "ms", out["write"][str(size)], out["upload"][str(size)],
                         ("<=", 1.10), baseline_label="upload")
        bench.note(f"application process over the whole run: peak growth {peak / 1024:.0f} MiB = "
                   f"{peak / 1024 / (max(SIZES) / MIB):.2f} x the largest file (goal <= 1.5); "
                   f"{held['VmRSS']:.0f} MiB over before once readFile and writeFile are over (goal <= 8): "
                   f"{held['RssAnon']:+.1f} MiB anonymous, {held['RssFile']:+.1f} MiB of library code paged in, "
                   f"{held['RssShmem']:+.1f} MiB of the engine's shared memory; "
                   f"{after / 1024:.0f} MiB after the whole run")
        bench.figure(f"readTextFileLines over {LINES} lines", "ms", out["lines"], out["text"], ("<=", 2.0),
                     baseline_label="text+split")
        bench.figure(f"readDir of {ENTRIES} entries", "ms", out["readDir"], out["ls"], ("<=", 3.0), baseline_label="ls -f")
        server.shutdown()
    finally:
        shutil.rmtree(home, ignore_errors=True)
    bench.finish()


if __name__ == "__main__":
    main()
