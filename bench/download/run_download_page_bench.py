#!/usr/bin/env python3
"""download_file of a 1 GiB loopback body into a page that listens to its progress events,
against `curl -o` of the same body from the same server, the two in turns: time, processor time
and the growth of the application's resident memory during it (after a first 8 MiB download of
the same run). Needs an X display.

  bench/download/run_download_page_bench.py [build dir] [MiB] [runs]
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

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import benchlib  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
MIB = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
LOCAL = os.path.join(ROOT, "tests", "fixtures", "local")
SIZE = MIB * 1024 * 1024
# A first, small download in the same run: the HTTP library and what the engine sets up for the
# first events are loaded once per process, not per transfer, and are not the transfer's memory.
WARM = 8 * 1024 * 1024
RUNS = benchlib.runs_argument(3)


class Body(http.server.BaseHTTPRequestHandler):
    """Serves SIZE zero bytes with a Content-Length, through sendfile from a sparse file."""
    source = None

    def log_message(self, *a):
        pass

    def do_GET(self):
        size = WARM if self.path == "/warm.bin" else SIZE
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self.wfile.flush()
        with open(self.source, "rb") as f:
            offset = 0
            while offset < size:
                sent = os.sendfile(self.connection.fileno(), f.fileno(), offset, size - offset)
                if sent == 0:
                    break
                offset += sent


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            return int(re.search(key + r":\s+(\d+)", f.read()).group(1))
    except (FileNotFoundError, AttributeError):
        return 0


def cpu_seconds(pid):
    """Processor time of process `pid` and all its threads so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def curl_once(url, work):
    """`curl -o`: (seconds, processor seconds)."""
    out = os.path.join(work, "curl.bin")
    t0 = time.monotonic()
    pid = os.posix_spawnp("curl", ["curl", "-s", "-o", out, url], os.environ)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.monotonic() - t0
    if status != 0 or os.path.getsize(out) != SIZE:
        raise RuntimeError("curl did not fetch the body")
    os.remove(out)
    return elapsed, usage.ru_utime + usage.ru_stime


def app_once(url, work, launch):
    """download_file into a listening page: (seconds, processor seconds, resident growth MiB,
    progress events)."""
    target = os.path.join(work, f"app{launch}")
    os.makedirs(target)
    warm = target + "-warm"
    os.makedirs(warm)
    home = tempfile.mkdtemp(prefix="dovrin-dl-home-")
    query = urllib.parse.urlencode({"url": url, "savePath": target, "fileId": "bench", "quiet": "1",
                                   "warmUrl": url.rsplit("/", 1)[0] + "/warm.bin", "warmPath": warm})
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), NO_AT_BRIDGE="1",
               DOVRIN_TEST_IDENTIFIER="org.dovrin.benchdl", DOVRIN_TEST_ASSETS=LOCAL,
               DOVRIN_TEST_SITE=f"app://localhost/download.html?{query}")
    proc = subprocess.Popen(["stdbuf", "-oL", "-eL", os.path.join(BUILD, "dovrin_test_host")], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        result, t0, cpu0, base_rss = None, None, None, None
        for raw in iter(proc.stdout.readline, b""):
            line = raw.decode("utf-8", "replace")
            if "download-start" in line:
                t0, cpu0 = time.monotonic(), cpu_seconds(proc.pid)
                base_rss = status_kib(proc.pid, "VmRSS")
                with open(f"/proc/{proc.pid}/clear_refs", "w") as f:
                    f.write("5")  # the peak from here on
            if "download-result" in line:
                elapsed, cpu = time.monotonic() - t0, cpu_seconds(proc.pid) - cpu0
                growth = (status_kib(proc.pid, "VmHWM") - base_rss) / 1024
                result = line.split("download-result ", 1)[1].strip().strip('"')
                break
        if result is None:
            raise RuntimeError("the page never finished its download")
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        shutil.rmtree(home, ignore_errors=True)
    saved = sum(os.path.getsize(os.path.join(target, n)) for n in os.listdir(target))
    shutil.rmtree(target, ignore_errors=True)
    shutil.rmtree(warm, ignore_errors=True)
    if saved != SIZE or '"ok":true' not in result:
        raise RuntimeError(f"the download did not complete: {saved} of {SIZE} bytes; {result}")
    return elapsed, cpu, growth, int(re.search(r'"events":(\d+)', result).group(1))


def main():
    bench = benchlib.Bench(f"download_file of {MIB} MiB into a listening page against curl -o")
    work = tempfile.mkdtemp(prefix="dovrin-dl-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    source = os.path.join(work, "source.bin")
    with open(source, "wb") as f:
        f.truncate(SIZE)
    Body.source = source
    server = Server(("127.0.0.1", 0), Body)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/big.bin"
    launches = iter(range(10**6))
    try:
        app, curl = benchlib.alternate(RUNS, lambda: app_once(url, work, next(launches)), lambda: curl_once(url, work))
    finally:
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    col = benchlib.column
    bench.figure(f"download_file of {MIB} MiB from loopback, page listening: time", "s", col(app, 0), col(curl, 0),
                 ("<=", 1.05), baseline_label="curl -o")
    bench.figure(f"download_file of {MIB} MiB, page listening: processor time", "s", col(app, 1), col(curl, 1),
                 ("<=", 1.25), baseline_label="curl -o")
    bench.figure(f"download_file of {MIB} MiB, page listening: resident memory growth (after an 8 MiB download)", "MiB", col(app, 2),
                 goal=("<", 6))
    bench.note(f"progress events seen by the page per download: {sorted(set(col(app, 3)))}")
    bench.finish()


if __name__ == "__main__":
    main()
