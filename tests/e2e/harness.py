"""What the end-to-end tests share: a private home for each run of the application, a loopback
web server, the application's process with its output, and the X tools that see its windows."""

import http.server
import urllib.parse
import json
import os
import re
import shutil
import signal
import socketserver
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

BUILD_DIR = os.environ.get("DOVRIN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
APP = os.path.join(BUILD_DIR, "dovrin")
HOST = os.path.join(BUILD_DIR, "dovrin_test_host")
FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures")
LOCAL = os.path.join(FIXTURES, "local")
# How long a wait for something that must come may take: generous, for busy machines.
TIMEOUT = 30.0


def wait_for(predicate, timeout=TIMEOUT, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


class Home:
    """A private home folder with the XDG folders inside it, removed at the end."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="dovrin-e2e-")
        self.identifier = "org.dovrin.e2e-" + uuid.uuid4().hex[:10]
        for sub in ("data", "config", "cache", "Downloads"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)

    def env(self, **extra):
        env = dict(os.environ)
        env.update(
            HOME=self.root,
            XDG_DATA_HOME=os.path.join(self.root, "data"),
            XDG_CONFIG_HOME=os.path.join(self.root, "config"),
            XDG_CACHE_HOME=os.path.join(self.root, "cache"),
            DOVRIN_TEST_IDENTIFIER=self.identifier,
            NO_AT_BRIDGE="1",
        )
        env.update({k: v for k, v in extra.items() if v is not None})
        return env

    def data_dir(self, identifier=None):
        return os.path.join(self.root, "data", identifier or self.identifier)

    def store(self, identifier=None):
        path = os.path.join(self.data_dir(identifier), "app_data.json")
        try:
            with open(path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def store_json(self, identifier=None):
        """The window-state store read, or None while there is no file."""
        text = self.store(identifier)
        return json.loads(text) if text else None

    def fake_launcher(self, exit_code):
        """An xdg-open of this home that records its arguments and ends with `exit_code`: the
        folder to put first on PATH, and the file of the recorded arguments."""
        folder = os.path.join(self.root, "bin")
        os.makedirs(folder, exist_ok=True)
        record = os.path.join(self.root, "launched")
        path = os.path.join(folder, "xdg-open")
        with open(path, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{record}"\nexit {exit_code}\n')
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return folder, record

    def socket_path(self, identifier=None):
        ident = identifier or self.identifier
        return "/tmp/" + ident.replace(".", "_").replace("-", "_") + "_si.sock"

    def cleanup(self):
        for path in (self.socket_path(), self.socket_path() + ".lock"):
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)


class Site:
    """A static loopback web server over a folder, with a few routes of the tests' own."""

    def __init__(self, folder, routes=None):
        routes = routes or {}

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=folder, **kw)

            def log_message(self, *a):
                pass

            def do_GET(self):
                route = routes.get(self.path.split("?")[0])
                if route:
                    return route(self)
                return super().do_GET()

            def do_POST(self):
                # Only a route takes a POST (it reads self.command); the folder's files do not.
                route = routes.get(self.path.split("?")[0])
                if route:
                    return route(self)
                self.send_error(405)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.base = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class App:
    """One run of the application (or the test host) with its standard output and error."""

    def __init__(self, binary, env, args=()):
        # Line-buffered standard output, also in the web engine's own processes, which print the
        # page console lines.
        self.proc = subprocess.Popen(["stdbuf", "-oL", "-eL", binary, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        self.out_lines, self.err_lines, self.all_lines = [], [], []
        # How many of its two output streams reached their end: both, once no process holds them.
        self.streams_ended = 0
        self.cond = threading.Condition()
        for stream, sink in ((self.proc.stdout, self.out_lines), (self.proc.stderr, self.err_lines)):
            threading.Thread(target=self._pump, args=(stream, sink), daemon=True).start()

    def _pump(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self.cond:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                sink.append(line)
                self.all_lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.streams_ended += 1
            self.cond.notify_all()

    def wait_line(self, pattern, timeout=TIMEOUT, stream="all", start=0):
        """The first line from index `start` on that matches `pattern` (a regular expression).
        Page console lines come on standard error."""
        lines = {"out": self.out_lines, "err": self.err_lines, "all": self.all_lines}[stream]
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(start, len(lines)):
                    if rx.search(lines[i]):
                        return lines[i]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line matching {pattern!r} in:\n" + "\n".join(lines[-40:]))
                self.cond.wait(left)

    def logged(self, marker, count, timeout=TIMEOUT):
        """The JSON values of the first `count` lines `marker <json>` that the page logged, in order."""
        rx = re.compile(re.escape(marker) + " ")
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [line for line in self.all_lines if rx.search(line)][:count]
                if len(found) == count:
                    return [json.loads(line.split(marker + " ", 1)[1]) for line in found]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{len(found)} of {count} lines {marker!r} in:\n" +
                                         "\n".join(self.all_lines[-40:]))
                self.cond.wait(left)

    def console(self, marker, timeout=TIMEOUT):
        """The JSON value that the page logged as `marker <json>` on its console."""
        line = self.wait_line(re.escape(marker) + r" ", timeout)
        return json.loads(line.split(marker + " ", 1)[1])

    def window(self, timeout=TIMEOUT):
        return visible_window_of(self.proc.pid, timeout)

    def wait(self, timeout=TIMEOUT):
        return self.proc.wait(timeout)

    def close_window(self, wid):
        subprocess.run(["wmctrl", "-i", "-c", hex(int(wid))], check=True)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()


def window_info(wid):
    """Client-area geometry, title and state of a window, as the X server and the WM see it."""
    out = subprocess.run(["xwininfo", "-id", str(wid), "-wm"], capture_output=True, text=True).stdout
    out += subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True).stdout
    def num(label):
        m = re.search(label + r":\s+(-?\d+)", out)
        return int(m.group(1)) if m else None
    title = re.search(r'xwininfo: Window id: \S+ "(.*)"', out)
    frame = re.search(r"Frame extents: (\d+), (\d+), (\d+), (\d+)", out)
    return {
        "x": num("Absolute upper-left X"), "y": num("Absolute upper-left Y"),
        "width": num("Width"), "height": num("Height"),
        "title": title.group(1) if title else None,
        "maximized": "Maximized Horz" in out and "Maximized Vert" in out,
        "fullscreen": "Fullscreen" in out,
        "hidden": "Hidden" in out,
        "focused": "Focused" in out,
        "frame": tuple(int(v) for v in frame.groups()) if frame else (0, 0, 0, 0),
    }


def listening_socket_owner(path):
    """The pid of the process that holds the listening Unix socket bound at `path`, or None."""
    inodes = set()
    with open("/proc/net/unix") as f:
        next(f)
        for line in f:
            fields = line.split()
            # Flags 00010000: accepting connections (listening).
            if len(fields) >= 8 and fields[7] == path and int(fields[3], 16) & 0x10000:
                inodes.add(fields[6])
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
                if link.startswith("socket:[") and link[8:-1] in inodes:
                    return int(pid)
        except OSError:
            continue
    return None


def status_kib(pid, key):
    """A figure of /proc/<pid>/status in KiB (VmRSS, VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {key} for {pid}")


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def process_gone(pid):
    """Whether the process has ended (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def visible_window_of(pid, timeout=TIMEOUT):
    def find():
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True, text=True)
        ids = [w for w in r.stdout.split() if w]
        return ids[0] if ids else None
    return wait_for(find, timeout, what=f"a visible window of process {pid}")


def visible_windows():
    """How many windows of the application are on screen: the popup of an open menu is one."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "^(dovrin|dovrin_test_host)$"],
                       capture_output=True, text=True)
    return len(r.stdout.split())


def active_window():
    r = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True)
    return r.stdout.strip()


def screen_size():
    out = subprocess.run(["xdpyinfo"], capture_output=True, text=True).stdout
    m = re.search(r"dimensions:\s+(\d+)x(\d+)", out)
    return int(m.group(1)), int(m.group(2))


class E2ETest(unittest.TestCase):
    """Gives each test a private home, and stops every application it started."""

    def setUp(self):
        self.home = Home()
        self.apps = []
        self.sites = []

    def tearDown(self):
        for app in self.apps:
            app.stop()
        for site in self.sites:
            site.close()
        self.home.cleanup()

    def start(self, binary=HOST, args=(), **env):
        app = App(binary, self.home.env(**env), args)
        self.apps.append(app)
        return app

    def site(self, folder, routes=None):
        s = Site(folder, routes)
        self.sites.append(s)
        return s

    def gated_site(self, folder):
        """A site whose /gate?name=N answers 200 once the test has put N in self.gates, 404
        before: a page polls it to wait for the test between its steps."""
        self.gates = set()

        def gate(h):
            name = urllib.parse.parse_qs(urllib.parse.urlparse(h.path).query).get("name", [""])[0]
            h.send_response(200 if name in self.gates else 404)
            h.send_header("Content-Length", "0")
            h.end_headers()
        return self.site(folder, {"/gate": gate})


def serve_file(path, content_type="text/javascript"):
    """A route that answers with one file."""
    def handler(h):
        with open(path, "rb") as f:
            body = f.read()
        h.send_response(200)
        h.send_header("Content-Type", content_type)
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)
    return handler


class PageCallTest(E2ETest):
    """Runs page calls from local pages (the fixtures' "local" folder as the application's own
    content) or from remote ones (the "site" folder on loopback)."""

    def setUp(self):
        super().setUp()
        self.web = self.site(os.path.join(FIXTURES, "site"),
                             {"/calls.js": serve_file(os.path.join(LOCAL, "calls.js"))})

    def run_calls(self, page, calls, frame=None, count=None, scripts=None, **env):
        """Loads `page` with the calls to make (after it began loading `scripts`); returns the app
        and, by call index, the answers (ok, value) that the page logged."""
        query = {"calls": json.dumps(calls)}
        if frame:
            query["frame"] = frame
        if scripts:
            query["scripts"] = json.dumps(scripts)
        url = page + "?" + urllib.parse.urlencode(query)
        app = self.start(HOST, DOVRIN_TEST_SITE=url, DOVRIN_TEST_ASSETS=LOCAL, **env)
        results = {}
        for r in app.logged("call-result", count if count is not None else len(calls)):
            results.setdefault(r["i"], []).append((r["ok"], r["value"]))
        return app, results
