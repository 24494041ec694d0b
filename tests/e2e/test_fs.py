"""The file-system service called by a remote page (the site on loopback) through its page-side
functions: work in the application's data folder, and refusals of everything outside it."""

import ctypes
import json
import os
import struct
import threading
import urllib.parse
import zlib

from harness import HOST, E2ETest, FIXTURES, wait_for


class FsTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.web = self.site(os.path.join(FIXTURES, "site"))

    def run_steps(self, steps):
        url = f"{self.web.base}/steps.html?" + urllib.parse.urlencode({"steps": json.dumps(steps)})
        app = self.start(HOST, DOVRIN_TEST_SITE=url)
        results = []
        for i in range(len(steps)):
            line = app.wait_line(r'step-result \{"i":%d,' % i)
            r = json.loads(line.split("step-result ", 1)[1])
            results.append((r["ok"], r["value"]))
        return app, results

    def test_a_remote_page_works_in_the_data_folder_and_nothing_outside_it(self):
        root = self.home.root
        data = self.home.data_dir()
        bashrc = os.path.join(root, ".bashrc")
        with open(bashrc, "w") as f:
            f.write("rc")
        outside = os.path.join(root, "outside.txt")
        with open(outside, "w") as f:
            f.write("outside")
        os.makedirs(data, exist_ok=True)
        os.symlink(outside, os.path.join(data, "link"))
        # The web view's own data: its cookie database, beside (never inside) the app's folders.
        cookies = os.path.join(root, "data", "dovrin", "cookies", "cookies.sqlite")
        in_data = {"baseDir": "appdata"}

        def outside_scope(path, command="write_text_file"):
            return f'fs.{command}: the path "{path}" is outside the allowed scope of the file-system service'

        cases = [
            (["fs", "mkdir", ["notes/deep", {"baseDir": "appdata", "recursive": True}]], (True, None)),
            (["fs", "writeTextFile", ["notes/a.txt", "héllo", in_data]], (True, None)),
            (["fs", "writeTextFile", ["notes/a.txt", "!", {"baseDir": "appdata", "append": True}]], (True, None)),
            (["fs", "readTextFile", ["notes/a.txt", in_data]], (True, "héllo!")),
            (["fs", "rename", ["notes/a.txt", "notes/b.txt", {"oldPathBaseDir": "appdata", "newPathBaseDir": "appdata"}]],
             (True, None)),
            (["fs", "copyFile", ["notes/b.txt", os.path.join(data, "notes/c.txt"), {"fromPathBaseDir": "appdata"}]],
             (True, None)),
            (["fs", "readDir", ["notes", in_data]],
             (True, [{"name": "b.txt", "isFile": True, "isDirectory": False, "isSymlink": False},
                     {"name": "c.txt", "isFile": True, "isDirectory": False, "isSymlink": False},
                     {"name": "deep", "isFile": False, "isDirectory": True, "isSymlink": False}])),
            (["fs", "size", ["notes", in_data]], (True, 14)),
            (["fs", "remove", ["notes/b.txt", in_data]], (True, None)),
            (["fs", "exists", ["notes/b.txt", in_data]], (True, False)),
            (["fs", "readTextFile", ["notes/gone.txt", in_data]],
             (False, f'fs.read_text_file: "{data}/notes/gone.txt": No such file or directory')),
            # Refused, and nothing read or changed.
            (["fs", "readTextFile", [bashrc]], (False, outside_scope(bashrc, "read_text_file"))),
            (["fs", "writeTextFile", [bashrc, "x"]], (False, outside_scope(bashrc))),
            (["fs", "readTextFile", ["/etc/passwd"]], (False, outside_scope("/etc/passwd", "read_text_file"))),
            (["fs", "writeTextFile", ["../x", "x", in_data]], (False, outside_scope(os.path.join(root, "data", "x")))),
            (["fs", "readTextFile", ["link", in_data]],
             (False, f'fs.read_text_file: the path "{data}/link" leads to "{outside}", which is outside the allowed scope of the '
                     "file-system service")),
            (["fs", "writeTextFile", ["link", "x", in_data]],
             (False, f'fs.write_text_file: the path "{data}/link" leads to "{outside}", which is outside the allowed scope of the '
                     "file-system service")),
            (["fs", "writeTextFile", ["a\u0000b", "x", in_data]],
             (False, 'invalid args `path` for command `write_text_file`: the path "a\\0b" contains a NUL byte, '
                     "which no file name holds")),
            (["fs", "readTextFile", [cookies]], (False, outside_scope(cookies, "read_text_file"))),
            (["fs", "remove", [cookies]], (False, outside_scope(cookies, "remove"))),
            (["fs", "readTextFile", ["relative.txt"]],
             (False, 'invalid args `path` for command `read_text_file`: the path "relative.txt" is relative: give an '
                     "absolute path or a base folder")),
        ]
        _, results = self.run_steps([step for step, _ in cases])
        for (step, expected), got in zip(cases, results):
            self.assertEqual(got, expected, step)

        with open(os.path.join(data, "notes", "c.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "héllo!")
        self.assertEqual(sorted(os.listdir(os.path.join(data, "notes"))), ["c.txt", "deep"])
        for path, content in ((bashrc, "rc"), (outside, "outside")):
            with open(path) as f:
                self.assertEqual(f.read(), content)
        self.assertFalse(os.path.exists(os.path.join(root, "data", "x")))
        self.assertFalse(os.path.exists(os.path.join(data, "a")))
        self.assertTrue(os.path.islink(os.path.join(data, "link")))
        # The refused database is the real one, the web view's own, outside the application's folders.
        self.assertTrue(os.path.isfile(cookies))
        self.assertFalse(cookies.startswith(data + "/"))


    def test_an_image_is_read_from_a_file_that_fs_reads_and_nothing_else(self):
        data = self.home.data_dir()
        in_data = {"baseDir": "appdata"}
        # A 3x2 RGBA PNG, written by the page itself into the data folder.
        rows = b"".join(b"\0" + bytes([200, 100, 50, 255]) * 3 for _ in range(2))
        chunk = lambda kind, body: (struct.pack(">I", len(body)) + kind + body
                                    + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 2, 8, 6, 0, 0, 0))
               + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
        missing = os.path.join(data, "missing.png")
        _, r = self.run_steps([
            ["fs", "writeFile", ["pic.png", {"$bytes": list(png)}, in_data]],
            ["image.Image", "fromPath", ["pic.png", in_data]],
            ["$1", "size", []],
            ["image.Image", "fromPath", [os.path.join(data, "pic.png")]],
            ["image.Image", "fromPath", [missing]],
            ["image.Image", "fromPath", ["/etc/hostname"]],
        ])
        self.assertEqual(r[0], (True, None))
        self.assertTrue(r[1][0], r[1])
        self.assertEqual(r[2], (True, {"width": 3, "height": 2}))
        self.assertTrue(r[3][0], r[3])
        self.assertEqual(r[4], (False, f'image.from_path: "{missing}": No such file or directory'))
        self.assertEqual(r[5], (False, 'image.from_path: the path "/etc/hostname" is outside the allowed scope of the '
                                       "file-system service"))


def memory_kib(pid):
    """VmRSS and VmHWM of the process, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if line.startswith("Vm"))
    return {k: int(fields[k].split()[0]) for k in ("VmRSS", "VmHWM")}


class FsBoundsTest(E2ETest):
    """Reads of files too large to hold, from a remote page on loopback: refused at once, the
    application holding no more than it did, and going on."""

    MIB = 1 << 20
    GIB = 1 << 30
    LINE = 2 * MIB   # the longest line a line reader gives
    HELD = 16 * MIB  # the most of a file that readTextFile holds
    READ = GIB       # the most that readFile gives

    def run_gated(self, before, after):
        """Runs the steps `before`, then those `after` once the test has read the application's
        memory: the results, and the memory before and after the second part."""
        web = self.gated_site(os.path.join(FIXTURES, "site"))
        steps = before + [["$gate", "measured"]] + after
        url = f"{web.base}/steps.html?" + urllib.parse.urlencode({"steps": json.dumps(steps)})
        app = self.start(HOST, DOVRIN_TEST_SITE=url)
        results = []

        def result(i, timeout=60):
            line = app.wait_line(r'step-result \{"i":%d,' % i, timeout=timeout)
            r = json.loads(line.split("step-result ", 1)[1])
            return r["ok"], r["value"]

        results += [result(i) for i in range(len(before))]
        start = memory_kib(app.proc.pid)
        self.gates.add("measured")
        result(len(before))
        results += [result(i) for i in range(len(before) + 1, len(steps))]
        end = memory_kib(app.proc.pid)
        self.assertIsNone(app.proc.poll(), "the application ended")
        return app, results, start, end

    def test_whole_file_reads_past_their_bound_are_refused_at_once_and_the_application_goes_on(self):
        data = self.home.data_dir()
        os.makedirs(data, exist_ok=True)
        path = os.path.join(data, "s.bin")
        in_data = {"baseDir": "appdata"}
        huge = 100 * self.GIB  # sparse: no disk used
        advice = ("; read a larger file a piece at a time through a file handle (fs.open) or line by line "
                  "(fs.readTextFileLines)")
        before = [
            ["fs", "writeTextFile", ["s.bin", "", in_data]],
            ["fs", "truncate", ["s.bin", huge, in_data]],
        ]
        after = [
            ["fs", "readTextFile", ["s.bin", in_data]],
            ["fs", "readFile", ["s.bin", in_data]],
            ["fs", "size", ["s.bin", in_data]],
        ]
        app, results, start, end = self.run_gated(before, after)
        self.assertEqual(results, [
            (True, None),
            (True, None),
            (False, f'fs.read_text_file: "{path}": the file is {huge} bytes, larger than the {self.HELD} bytes '
                    f"(16 MiB) that are read at once{advice}"),
            (False, f'fs.read_file: "{path}": the file is {huge} bytes, larger than the {self.READ} bytes '
                    f"(1024 MiB) that are read at once{advice}"),
            (True, huge),
        ])
        self.assertLess(end["VmHWM"] - start["VmHWM"], 32 * 1024, (start, end))
        # Nothing of the refused reads is left open.
        fds = f"/proc/{app.proc.pid}/fd"
        self.assertFalse(any(os.path.realpath(os.path.join(fds, fd)) == os.path.realpath(path)
                             for fd in os.listdir(fds) if os.path.exists(os.path.join(fds, fd))))

    def test_a_line_past_the_line_bound_fails_the_reader_before_it_is_held(self):
        data = self.home.data_dir()
        os.makedirs(data, exist_ok=True)
        edge = os.path.join(data, "edge.txt")
        with open(edge, "wb") as f:
            f.write(b"a" * self.LINE + b"\r\n" + b"b" * (self.LINE + 1) + b"\n")
        long = os.path.join(data, "long.bin")
        with open(long, "wb") as f:
            f.truncate(32 * self.LINE)  # one line of NUL bytes, sparse
        in_data = {"baseDir": "appdata"}
        drain = {"drain": True}

        def too_long(path, at):
            return (f'fs.read_text_file_lines_next: "{path}": the line at byte {at} is longer than {self.LINE} bytes '
                    "(2 MiB), the longest line it reads; read such a file a piece at a time through a file handle "
                    "(fs.open)")
        after = [
            ["fs", "readTextFileLines", ["edge.txt", in_data], drain],
            ["fs", "readTextFileLines", ["long.bin", in_data], drain],
        ]
        _, results, start, end = self.run_gated([["fs", "exists", ["edge.txt", in_data]]], after)
        self.assertEqual(results, [
            (True, True),
            (True, {"items": 1, "failure": too_long(edge, self.LINE + 2)}),
            (True, {"items": 0, "failure": too_long(long, 0)}),
        ])
        self.assertLess(end["VmHWM"] - start["VmHWM"], 32 * 1024, (start, end))


class FsLinkedFolderTest(E2ETest):
    """The data folder reached through a link, as a home under /home that is a link to /var/home."""

    def test_a_remote_page_works_in_a_data_folder_reached_through_a_link_and_nothing_leads_out(self):
        root = self.home.root
        linked = os.path.join(root, "linked")
        os.symlink(os.path.join(root, "data"), linked)
        named = os.path.join(linked, self.home.identifier)  # as the application names it
        real = self.home.data_dir()                          # where it really lies
        os.makedirs(real, exist_ok=True)
        outside = os.path.join(root, "outside.txt")
        with open(outside, "w") as f:
            f.write("outside")
        os.symlink(outside, os.path.join(real, "out"))
        in_data = {"baseDir": "appdata"}
        leads_out = "which is outside the allowed scope of the file-system service"
        cases = [
            (["fs", "mkdir", ["notes", in_data]], (True, None)),
            (["fs", "writeTextFile", ["notes/a.txt", "linked", in_data]], (True, None)),
            (["fs", "readTextFile", [os.path.join(named, "notes/a.txt")]], (True, "linked")),
            (["fs", "readDir", ["notes", in_data]],
             (True, [{"name": "a.txt", "isFile": True, "isDirectory": False, "isSymlink": False}])),
            (["fs", "copyFile", ["notes/a.txt", "notes/b.txt", {"fromPathBaseDir": "appdata", "toPathBaseDir": "appdata"}]],
             (True, None)),
            (["fs", "mkdir", ["notes/sub/deeper", {"baseDir": "appdata", "recursive": True}]], (True, None)),
            (["fs", "remove", ["notes/sub", {"baseDir": "appdata", "recursive": True}]], (True, None)),
            # Texts name the path as the page wrote it.
            (["fs", "readTextFile", ["gone.txt", in_data]],
             (False, f'fs.read_text_file: "{named}/gone.txt": No such file or directory')),
            # Still refused: a link inside that leads out, and ".." out of the folder.
            (["fs", "readTextFile", ["out", in_data]],
             (False, f'fs.read_text_file: the path "{named}/out" leads to "{outside}", {leads_out}')),
            (["fs", "readTextFile", ["../../.bashrc", in_data]],
             (False, f'fs.read_text_file: the path "{root}/.bashrc" is outside the allowed scope of the file-system service')),
            (["fs", "writeTextFile", [os.path.join(linked, "x"), "x"]],
             (False, f'fs.write_text_file: the path "{linked}/x" is outside the allowed scope of the file-system service')),
        ]
        app = self.start(HOST, XDG_DATA_HOME=linked, DOVRIN_TEST_SITE=f"{self.site(os.path.join(FIXTURES, 'site')).base}"
                         "/steps.html?" + urllib.parse.urlencode({"steps": json.dumps([c for c, _ in cases])}))
        for i, (step, expected) in enumerate(cases):
            line = app.wait_line(r'step-result \{"i":%d,' % i)
            r = json.loads(line.split("step-result ", 1)[1])
            self.assertEqual((r["ok"], r["value"]), expected, step)
        self.assertEqual(sorted(os.listdir(os.path.join(real, "notes"))), ["a.txt", "b.txt"])
        with open(os.path.join(real, "notes", "b.txt")) as f:
            self.assertEqual(f.read(), "linked")
        self.assertFalse(os.path.exists(os.path.join(root, "data", "x")))
        with open(outside) as f:
            self.assertEqual(f.read(), "outside")


class FsHandlesTest(E2ETest):
    """Bytes, file handles and lines from a remote page on loopback, in the data folder."""

    def test_bytes_handles_and_lines_and_a_handle_that_goes_with_its_page(self):
        data = self.home.data_dir()
        os.makedirs(data, exist_ok=True)
        lines = 300000
        with open(os.path.join(data, "lines.txt"), "w") as f:
            f.writelines(f"line {i}\n" for i in range(lines))
        size = 3 * 1024 * 1024 + 5
        web = self.site(os.path.join(FIXTURES, "site"))
        query = urllib.parse.urlencode({"step": "work", "size": size, "lines": lines})
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{web.base}/files.html?{query}")
        work = app.console("work-result", timeout=120)
        blob = work.pop("blob")
        self.assertEqual(blob, {"type": "[object Uint8Array]", "length": size, "sum": blob["same"], "same": blob["same"]})
        with open(os.path.join(data, "blob.bin"), "rb") as f:
            written = f.read()
        self.assertEqual(len(written), size)
        self.assertEqual(written[:4] + written[-2:], bytes([0, 7, 14, 21]) + bytes(
            [((i * 7 + (i >> 10)) & 255) for i in (size - 2, size - 1)]))
        self.assertEqual(work.pop("handle"), {"written": 12, "position": 7, "count": 5, "text": "world", "atEnd": None,
                                              "size": 5, "again": "hello"})
        self.assertEqual(work.pop("lines"), {"numbered": lines, "first": "line 0", "last": f"line {lines - 1}",
                                             "early": 3, "expected": lines})
        kept = work.pop("kept")
        self.assertEqual(work, {})

        # The kept handle is open in the application until its page goes.
        kept_path = os.path.join(data, "kept.txt")
        def open_in_app():
            fds = f"/proc/{app.proc.pid}/fd"
            return any(os.path.realpath(os.path.join(fds, fd)) == os.path.realpath(kept_path)
                       for fd in os.listdir(fds) if os.path.exists(os.path.join(fds, fd)))
        self.assertTrue(open_in_app())
        open(os.path.join(data, "go"), "w").close()
        other = app.console("other-result")
        self.assertEqual(other, {"refused": {"ok": False, "value": f"no file handle is open under the resource id {kept}"}})
        wait_for(lambda: not open_in_app(), what="the handle closed after its page went")


class FsWatchTest(E2ETest):
    """A remote page on loopback watches the data folder."""

    def test_a_watch_sees_a_file_written_and_removed_and_its_stop_ends_it(self):
        data = self.home.data_dir()
        os.makedirs(data, exist_ok=True)
        web = self.site(os.path.join(FIXTURES, "site"))
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{web.base}/watch.html?" + urllib.parse.urlencode({"data": data}))
        result = app.console("watch-result", timeout=60)
        self.assertNotIn("error", result, result)
        # Each write goes through a temporary file beside its place: seen as the file made, then
        # changed, never as the temporary file.
        self.assertEqual(result["kinds"], ["create", "modify", "remove"])
        self.assertEqual(result["others"], [["create"], ["create"]])
        self.assertEqual(result["temporaries"], 0)
        self.assertEqual(result["afterStop"], 0)
        self.assertEqual(result["refused"], 'fs.watch: the path "/etc" is outside the allowed scope of the file-system service')
        self.assertEqual(result["missing"], f'fs.watch: "{data}/not-there": No such file or directory')

    def test_a_watched_file_that_the_page_saves_is_heard_changing_until_it_is_removed(self):
        data = self.home.data_dir()
        os.makedirs(data, exist_ok=True)
        web = self.site(os.path.join(FIXTURES, "site"))
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{web.base}/watch_file.html")
        result = app.console("watch-file-result", timeout=60)
        self.assertNotIn("error", result, result)
        # Two saves (a new file in its place each time) and an append in place, then the end.
        path = [f"{data}/settings.json"]
        self.assertEqual(result["changes"], [{"kind": "modify", "paths": path}] * 3 + [{"kind": "remove", "paths": path}])

    def probe(self, mode):
        """The application on watch_probe.html in `mode`, and a function that waits for the first n
        `probe` lines that the page logged."""
        web = self.gated_site(os.path.join(FIXTURES, "site"))
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{web.base}/watch_probe.html?mode={mode}")
        return app, lambda n: app.logged("probe", n, timeout=120)[n - 1]

    def test_every_watch_shares_one_instance_and_a_page_watches_at_most_its_bound(self):
        data = self.home.data_dir()
        bound = 4096
        for i in range(bound - 1):
            os.makedirs(os.path.join(data, "tree", f"d{i}"))
        for i in range(bound):
            os.makedirs(os.path.join(data, "big", f"d{i}"))
        open(os.path.join(data, "file.txt"), "w").close()
        refusal = ": a page may watch at most 4096 files and folders at once"
        app, stage = self.probe("bound")
        pid = app.proc.pid
        self.assertEqual(stage(1), {"stage": "twenty"})
        # Twenty watches: one instance watches the data folder, and that folder once.
        instances = inotify_instances(pid)
        watching = [fd for fd, inodes in instances.items() if os.stat(data).st_ino in inodes]
        self.assertEqual(len(watching), 1, instances)
        (ours,) = watching
        self.assertEqual(instances[ours], [os.stat(data).st_ino])
        watched = lambda: len(inotify_instances(pid).get(ours, []))
        self.gates.add("twenty")
        self.assertEqual(stage(2), {"stage": "at-bound", "tree": True, "past": f'fs.watch: "{data}/file.txt"{refusal}'})
        self.assertEqual(watched(), bound)
        self.gates.add("at-bound")
        # One folder past the bound: refused whole, and nothing of it kept.
        self.assertEqual(stage(3), {"stage": "past-bound", "big": f'fs.watch: "{data}/big"{refusal}'})
        self.assertEqual(watched(), 0)
        self.gates.add("past-bound")
        self.assertEqual(stage(4), {"stage": "again", "tree": True})
        self.assertEqual(watched(), bound)
        # The page goes, and its watches with it.
        self.gates.add("again")
        wait_for(lambda: watched() == 0, what="the page's folders released")

    def test_a_watch_reaches_nothing_that_a_link_swapped_in_leads_to(self):
        root, data = self.home.root, self.home.data_dir()
        outside = os.path.join(root, "Documents")
        stage_dir = os.path.join(root, "stage")
        os.makedirs(os.path.join(outside, "q"))
        os.makedirs(os.path.join(stage_dir, "p", "q"))
        open(os.path.join(stage_dir, "p", "q", "inner.txt"), "w").close()
        os.makedirs(os.path.join(data, "r"))
        for at in (os.path.join(data, "x"), os.path.join(data, "r", "p")):
            os.symlink(outside, at)
        app, stage = self.probe("swap")
        self.assertEqual(stage(1), {"stage": "ready"})
        stop = threading.Event()

        def swap(at, fresh):
            # The name `at` in the data folder is a folder and a link out in turn, exchanged in one
            # step; with `fresh`, a new folder each time, so that a watch of the last one ends
            # with it.
            held = os.path.join(stage_dir, os.path.basename(at))
            while not stop.is_set():
                try:
                    if fresh:
                        os.mkdir(held)
                    exchange(held, at)
                    for _ in range(4):  # a folder about as long as a link
                        os.stat(at)
                    exchange(held, at)
                    if fresh:
                        os.rmdir(held)
                except OSError:
                    pass

        def write_outside():
            i = 0
            while not stop.is_set():
                for folder in (outside, os.path.join(outside, "q")):
                    path = os.path.join(folder, f"outside-{i}.txt")
                    with open(path, "w") as f:
                        f.write("x")
                    os.remove(path)
                i += 1
                stop.wait(0.001)

        threads = [threading.Thread(target=swap, args=(os.path.join(data, "x"), True)),
                   threading.Thread(target=swap, args=(os.path.join(data, "r", "p"), False)),
                   threading.Thread(target=write_outside)]
        for t in threads:
            t.start()
        try:
            self.gates.add("swapping")
            done = stage(2)
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertEqual(done["stage"], "done", done)
        self.assertEqual([p for p in done["named"] if "outside-" in p], [])
        # The race ran both ways: "x" was watched as a folder and refused as a link out.
        self.assertGreater(done["watched"], 0, done)
        self.assertTrue(any("which is outside the allowed scope" in r for r in done["refusals"]), done["refusals"])
        # And "p" was found and walked by the recursive watch.
        self.assertTrue(any(p.startswith(os.path.join(data, "r", "p") + "/") for p in done["named"]), done["named"])


_libc = ctypes.CDLL(None, use_errno=True)


def exchange(a, b):
    """Swaps what the paths `a` and `b` name, in one step (renameat2 with RENAME_EXCHANGE)."""
    at_fdcwd, rename_exchange = -100, 2
    if _libc.renameat2(at_fdcwd, a.encode(), at_fdcwd, b.encode(), rename_exchange) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


def inotify_instances(pid):
    """The inotify instances of the process: the inodes that each one watches, by its descriptor."""
    out = {}
    fds = f"/proc/{pid}/fd"
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)) != "anon_inode:inotify":
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                out[int(fd)] = [int(line.split(" ino:")[1].split()[0], 16) for line in f if line.startswith("inotify wd:")]
        except OSError:
            continue
    return out
