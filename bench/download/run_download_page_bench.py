#!/usr/bin/env python3
"""download_file of a 1 GiB loopback body into a page that listens to its progress events,
against `curl -o` of the same body from the same server, in one run. Needs an X display.

  bench/download/run_download_page_bench.py [build dir] [MiB]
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
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
MIB = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
LOCAL = os.path.join(ROOT, "tests", "fixtures", "local")
SIZE = MIB * 1024 * 1024


class Body(http.server.BaseHTTPRequestHandler):
    """Serves SIZE zero bytes with a Content-Length, through sendfile from a sparse file."""
    source = None

    def log_message(self, *a):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(SIZE))
        self.end_headers()
        self.wfile.flush()
        with open(self.source, "rb") as f:
            offset = 0
            while offset < SIZE:
                sent = os.sendfile(self.connection.fileno(), f.fileno(), offset, SIZE - offset)
                if sent == 0:
                    break
                offset += sent


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
    except (FileNotFoundError, AttributeError):
        return 0


def main():
    work = tempfile.mkdtemp(prefix="dovrin-dl-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    source = os.path.join(work, "source.bin")
    with open(source, "wb") as f:
        f.truncate(SIZE)
    Body.source = source
    server = Server(("127.0.0.1", 0), Body)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/big.bin"

    t0 = time.monotonic()
    subprocess.run(["curl", "-s", "-o", os.path.join(work, "curl.bin"), url], check=True)
    curl_s = time.monotonic() - t0
    os.remove(os.path.join(work, "curl.bin"))

    target = os.path.join(work, "app")
    os.makedirs(target)
    home = tempfile.mkdtemp(prefix="dovrin-dl-home-")
    query = urllib.parse.urlencode({"url": url, "savePath": target, "fileId": "bench", "quiet": "1"})
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), NO_AT_BRIDGE="1",
               DOVRIN_TEST_IDENTIFIER="org.dovrin.benchdl", DOVRIN_TEST_ASSETS=LOCAL,
               DOVRIN_TEST_SITE=f"app://localhost/download.html?{query}")
    proc = subprocess.Popen(["stdbuf", "-oL", "-eL", os.path.join(BUILD, "dovrin_test_host")], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    lines = []
    started = threading.Event()
    done = threading.Event()

    def pump():
        for raw in iter(proc.stdout.readline, b""):
            line = raw.decode("utf-8", "replace")
            if "download-start" in line:
                started.t = time.monotonic()
                started.set()
            if "download-result" in line:
                done.t = time.monotonic()
                lines.append(line)
                done.set()
    threading.Thread(target=pump, daemon=True).start()
    if not started.wait(60):
        raise RuntimeError("the page never started its download")
    base_rss = rss_kib(proc.pid)
    peak_rss = base_rss
    while not done.wait(0.05):
        peak_rss = max(peak_rss, rss_kib(proc.pid))
    app_s = done.t - started.t
    proc.kill()
    proc.wait()
    result = lines[0].split("download-result ", 1)[1].strip().strip('"')
    events = int(re.search(r'"events":(\d+)', result).group(1))
    saved = sum(os.path.getsize(os.path.join(target, n)) for n in os.listdir(target))
    server.shutdown()
    shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(home, ignore_errors=True)

    print(f"{MIB} MiB over loopback: curl -o {curl_s:.2f} s ({MIB / curl_s:.0f} MiB/s), "
          f"download_file into a listening page {app_s:.2f} s ({MIB / app_s:.0f} MiB/s)")
    print(f"throughput ratio app/curl {curl_s / app_s:.2f} (goal >= 0.9); resident memory growth "
          f"{(peak_rss - base_rss) / 1024:.1f} MiB (goal < 16); progress events seen by the page {events}; "
          f"bytes on disk {saved} of {SIZE}; answer {result}")


if __name__ == "__main__":
    main()
