"""The page fetch service used by a remote page (the site on loopback) through
__SHELL__.http.fetch: a POST echoed back, a 50 MiB body read through a reader, an aborted
request, a refused file address, all from a page whose own policy forbids every connection;
and requests that meet silent, slow and hostile servers, with the application's memory and
descriptors read from /proc."""

import http.server
import json
import os
import resource
import socket
import socketserver
import threading
import time
import urllib.parse
import zlib

from harness import HOST, LOCAL, E2ETest, FIXTURES, open_descriptors, status_kib, wait_for

BIG = 50 * 1024 * 1024


def big_piece(start, size):
    return bytes((start + i) % 251 for i in range(size))


class Server:
    """The site's page and script, an echo of POSTs, a 50 MiB body and a response held back."""

    def __init__(self):
        self.release = threading.Event()
        self.held_gone = threading.Event()
        server = self
        # One 251-aligned piece, so that pieces repeat the pattern end to end.
        piece = big_piece(0, 251 * 4096)

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def send(self, status, body, content_type):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                page = self.path.split("?", 1)[0]
                if page in ("/fetch.html", "/fetch.js", "/fetch_limits.html", "/fetch_limits.js", "/blobs.html", "/blobs.js"):
                    folder = LOCAL if page.startswith("/blobs") else os.path.join(FIXTURES, "site")
                    with open(os.path.join(folder, page[1:]), "rb") as f:
                        body = f.read()
                    return self.send(200, body, "text/html" if page.endswith("html") else "text/javascript")
                if page == "/ok":
                    return self.send(200, b"ok", "text/plain")
                if page in ("/gzip-zeros", "/bomb"):
                    body = gzipped_zeros(16 << 20 if page == "/gzip-zeros" else 1 << 30)
                    self.send_response(200)
                    self.send_header("Content-Encoding", "gzip")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    try:
                        self.wfile.write(body)
                    except OSError:
                        pass
                    return
                if page == "/endless-header":
                    try:
                        self.wfile.write(b"HTTP/1.1 200 OK\r\nX-Endless: ")
                        for _ in range(64):
                            self.wfile.write(b"e" * 16384)
                    except OSError:
                        pass
                    server.release.wait(60)
                    self.close_connection = True
                    return
                if page == "/held-body":
                    self.send_response(200)
                    self.send_header("Content-Length", "1000000")
                    self.end_headers()
                    self.wfile.write(b"h" * 1000)
                    self.wfile.flush()
                    server.release.wait(60)
                    self.close_connection = True
                    return
                if self.path == "/big":
                    self.send_response(200)
                    self.send_header("Content-Length", str(BIG))
                    self.end_headers()
                    left = BIG
                    while left:
                        n = min(left, len(piece))
                        self.wfile.write(piece[:n])
                        left -= n
                    return
                if self.path == "/held":
                    server.release.wait(60)
                    try:
                        self.send(200, b"late", "text/plain")
                    except OSError:
                        pass
                    return
                self.send(404, b"", "text/plain")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                echo = {"method": self.command, "custom": self.headers.get("X-Custom"),
                        "type": self.headers.get("Content-Type"), "body": json.loads(body)}
                self.send(200, json.dumps(echo).encode(), "application/json")

        class Threading(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.httpd = Threading(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


_zeros = {}


def gzipped_zeros(size):
    """`size` zeros gzipped (made once per size)."""
    if size not in _zeros:
        coder = zlib.compressobj(1, zlib.DEFLATED, 31)
        block = bytes(1 << 20)
        parts = [coder.compress(block) for _ in range(size >> 20)]
        parts.append(coder.flush())
        _zeros[size] = b"".join(parts)
    return _zeros[size]


class SilentServer:
    """Takes connections (the system accepts them) and never reads or answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.base = f"http://127.0.0.1:{self.sock.getsockname()[1]}"

    def close(self):
        self.sock.close()


class HttpFetchTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.server = Server()

    def tearDown(self):
        super().tearDown()
        self.server.close()

    def outcome(self, app, name):
        line = app.wait_line(r"fetch-%s " % name)
        return json.loads(line.split("fetch-%s " % name, 1)[1])

    def test_a_page_that_may_connect_nowhere_fetches_through_the_service(self):
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{self.server.base}/fetch.html")
        self.assertEqual(self.outcome(app, "own"), "refused")
        self.assertEqual(self.outcome(app, "echo"), {
            "status": 200, "ok": True, "url": f"{self.server.base}/echo", "type": "application/json",
            "echo": {"method": "POST", "custom": "custom value", "type": "text/plain;charset=UTF-8",
                     "body": {"greeting": "hello", "n": 42}}})
        self.assertEqual(self.outcome(app, "big"), {"count": BIG, "wrong": 0, "pieces": True})
        self.assertEqual(self.outcome(app, "abort"), "AbortError")
        file_refusal = self.outcome(app, "file")
        self.assertIn("the address file:///etc/passwd is not an http or https address", file_refusal)
        self.assertTrue(self.outcome(app, "done"))

    def test_blobs_go_out_and_come_back_alike_from_local_remote_and_file_pages(self):
        # A file page is shown as a user's file would be: it may read no other file.
        files = os.path.join(self.home.root, "files")
        os.makedirs(files)
        for name in ("blobs.html", "blobs.js"):
            with open(os.path.join(LOCAL, name), "rb") as src, open(os.path.join(files, name), "wb") as dst:
                dst.write(src.read())
        query = urllib.parse.urlencode({"base": self.server.base})
        sent = {"method": "POST", "custom": None, "type": "application/json", "body": {"blob": "\u2713"}}
        read = {"type": "text/plain", "text": "ok"}
        pages = {"app://localhost/blobs.html": True, f"{self.server.base}/blobs.html": True,
                 "file://" + os.path.join(files, "blobs.html"): False}
        for page, reads_neighbour in pages.items():
            with self.subTest(page=page):
                app = self.start(HOST, DOVRIN_TEST_SITE=f"{page}?{query}", DOVRIN_TEST_ASSETS=LOCAL)
                result = app.console("blob-result")
                app.stop()
                self.assertEqual(result["sent"], {"ok": True, "value": sent})
                self.assertEqual(result["read"], {"ok": True, "value": read})
                self.assertEqual(result["neighbour"]["ok"], reads_neighbour, result["neighbour"])


class FetchLimitsTest(E2ETest):
    """Silent, slow and hostile servers, from a remote page."""

    def setUp(self):
        super().setUp()
        self.server = Server()
        self.silent = SilentServer()

    def tearDown(self):
        super().tearDown()
        self.server.close()
        self.silent.close()

    def start_case(self, case, **params):
        query = urllib.parse.urlencode({"case": case, "silent": self.silent.base, **params})
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{self.server.base}/fetch_limits.html?{query}")
        app.wait_line(r"limits-start ")
        return app

    def outcome(self, app, name, timeout=60):
        line = app.wait_line(r"limits-%s " % name, timeout=timeout)
        return json.loads(line.split("limits-%s " % name, 1)[1])

    def test_a_silent_server_holds_up_no_other_request(self):
        app = self.start_case("independent")
        self.assertEqual(self.outcome(app, "independent"), ["ok", "ok", "ok"])
        self.assertEqual(self.outcome(app, "silent"), "AbortError")

    def test_many_requests_wait_for_a_few_connections_and_all_settle(self):
        # The usual soft limit of a desktop session; the application raises it to the hard one.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        low = min(1024, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard))
        try:
            app = self.start_case("many", n=1100)
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        pid = app.proc.pid
        with open(f"/proc/{pid}/limits") as f:
            limits = next(line for line in f if line.startswith("Max open files")).split()
        self.assertEqual(limits[3], limits[4], "the soft limit was not raised to the hard one")
        baseline = open_descriptors(pid)
        most = [baseline]
        done = threading.Event()

        def watch():
            while not done.is_set():
                try:
                    most.append(open_descriptors(pid))
                except OSError:
                    return
                time.sleep(0.02)

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        try:
            self.assertEqual(self.outcome(app, "many", timeout=120), {"ok": 1100, "other": []})
            self.assertEqual(self.outcome(app, "aborted"), {"count": 300, "abortErrors": 300})
            self.assertEqual(self.outcome(app, "write"), "ok")
            self.assertTrue(self.outcome(app, "settled"))
        finally:
            done.set()
            watcher.join()
        # Six connections to the site and six to the silent server at most, besides the idle
        # ones kept and what the page itself opens meanwhile; never one per request.
        print(f"many: descriptors from {baseline} to at most {max(most)}")
        self.assertLess(max(most) - baseline, 100, f"descriptors went from {baseline} to {max(most)}")

    def test_a_page_may_have_only_so_many_requests_waiting(self):
        app = self.start_case("waiting", n=4096)
        self.assertEqual(self.outcome(app, "past", timeout=120),
                         "http.fetch: this page has 4096 requests waiting for their answer, the most it may "
                         "have; await some of them before making more")
        self.assertEqual(self.outcome(app, "held", timeout=120), {"count": 4096, "abortErrors": 4096})
        self.assertEqual(self.outcome(app, "after"), "ok")

    def test_bodies_are_decoded_a_piece_at_a_time_and_a_head_is_bounded(self):
        gzipped_zeros(1 << 30)  # made before the application starts, not while it is measured
        app = self.start_case("bodies")
        before = status_kib(app.proc.pid, "VmHWM")
        self.assertEqual(self.outcome(app, "gzip"), {"size": 16 << 20, "zeros": True})
        self.assertEqual(self.outcome(app, "bomb", timeout=120), {"count": 64 << 20, "nonzero": 0})
        header = self.outcome(app, "header")
        self.assertIn("the response head is larger than 65536 bytes", header)
        self.assertTrue(self.outcome(app, "done"))
        grown = status_kib(app.proc.pid, "VmHWM") - before
        # 64 MiB of a 1 GiB bomb decoded and read: held a piece at a time.
        print(f"bodies: VmHWM grew by {grown} kB")
        self.assertLess(grown, 150 * 1024, f"VmHWM grew by {grown} kB")

    def test_an_upload_to_a_server_that_never_reads_holds_little(self):
        app = self.start_case("uploads")
        before = status_kib(app.proc.pid, "VmHWM")
        self.assertTrue(self.outcome(app, "sending"))
        self.assertEqual(self.outcome(app, "uploads"), ["AbortError"] * 3)
        grown = status_kib(app.proc.pid, "VmHWM") - before
        # 192 MiB offered; what waits for the server is bounded per request.
        print(f"uploads: VmHWM grew by {grown} kB")
        self.assertLess(grown, 100 * 1024, f"VmHWM grew by {grown} kB")

    def test_an_aborted_body_fails_with_an_abort_error_however_it_is_read(self):
        app = self.start_case("abort")
        self.assertEqual(self.outcome(app, "abort"),
                         {how: "AbortError" for how in ("text", "json", "arrayBuffer", "blob", "reader")})

