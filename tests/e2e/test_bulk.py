"""What a remote page on loopback can make the application hold, and for how long: a number past
a double's range, bytes announced past a call's bound, reads that pile up faster than the page
fetches them, and answers and texts of many megabytes, which keep no other web view waiting. Memory
is read from /proc."""

import json
import os
import urllib.parse

from harness import HOST, FIXTURES, E2ETest, wait_for

MIB = 1 << 20


def memory(pid):
    """VmRSS and VmHWM of a process, in bytes."""
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    return {key: int(status[key].split()[0]) * 1024 for key in ("VmRSS", "VmHWM")}


class BulkTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.web = self.gated_site(os.path.join(FIXTURES, "site"))

    def open_page(self, **query):
        return self.start(HOST, DOVRIN_TEST_SITE=f"{self.web.base}/bulk.html?" + urllib.parse.urlencode(query))

    def results(self, app, count, timeout=120):
        return {r["step"]: (r["ok"], r["value"]) for r in app.logged("bulk-result", count, timeout)}

    def test_a_hostile_page_and_its_foreign_frame_are_refused_and_the_application_lives_on(self):
        other = self.site(os.path.join(FIXTURES, "site"))  # another port: another origin
        frame = f"{other.base.replace('127.0.0.1', 'localhost')}/bulk.html?step=overflow"
        app = self.open_page(step="hostile", frame=frame)
        overflow = (False, "invalid message from the page: the message is not valid JSON: "
                           "number overflow parsing '1e400'")
        self.assertEqual(self.results(app, 1)["overflow"], overflow)
        self.assertEqual(self.results(app, 2)["frame-overflow"], overflow)
        before = memory(app.proc.pid)
        self.gates.add("frame-done")
        results = self.results(app, 4)
        self.assertEqual(results["announced"], (False, "invalid args for command `plugin:fs|write`: its bytes come to "
                                                       "268435457 bytes, more than the 268435456 that one call may send"))
        self.assertEqual(results["after"], (True, "string"))
        self.assertIsNone(app.proc.poll())
        # Refused before a byte was taken: nothing near the 256 MiB announced was held.
        self.assertLess(memory(app.proc.pid)["VmHWM"] - before["VmHWM"], 64 * MIB)

    def test_reads_that_the_page_has_not_fetched_are_bounded(self):
        data = self.home.data_dir()
        os.makedirs(data, exist_ok=True)
        size, count = 16 * MIB, 64
        with open(os.path.join(data, "big.bin"), "wb") as f:
            f.write(os.urandom(1 << 16) * (size >> 16))
        app = self.open_page(step="reads", count=count, size=size)
        self.assertEqual(self.results(app, 1)["opened"], (True, count))
        before = memory(app.proc.pid)
        self.gates.add("go")
        self.assertEqual(self.results(app, 2, timeout=300)["read"], (True, count * size))
        # A gibibyte asked for at once (held whole, it grew by about that); what waits for the
        # page stays within its bound (128 MiB for a document), with a wide margin for the
        # engine's own (measured: about 260 MiB in all).
        grown = memory(app.proc.pid)["VmHWM"] - before["VmHWM"]
        self.assertLess(grown, 512 * MIB, f"VmHWM grew by {grown >> 20} MiB")

    def test_large_answers_and_texts_travel_whole(self):
        data = self.home.data_dir()
        many = os.path.join(data, "many")
        os.makedirs(many)
        entries = 20000
        for i in range(entries):
            open(os.path.join(many, f"entry-{i:06d}"), "w").close()
        app = self.open_page(step="large", size=4000000)
        results = self.results(app, 3)
        self.assertEqual(results["listed"], (True, {
            "length": entries, "first": {"name": "entry-000000", "isFile": True, "isDirectory": False, "isSymlink": False},
            "last": f"entry-{entries - 1:06d}"}))
        self.assertEqual(results["written"], (True, None))
        self.assertEqual(results["read back"], (True, True))
        with open(os.path.join(data, "large.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "ä" * 2000000 + "\U0001F600" * 1000000)

    def test_large_calls_keep_no_other_web_view_waiting(self):
        # What each large call costs the main thread is bounded, whatever its size: a second web
        # view, in a web process of its own, keeps being answered while each runs.
        many = os.path.join(self.home.data_dir(), "many")
        os.makedirs(many)
        entries, size, keys = 20000, 16 * MIB, 20000
        for i in range(entries):
            open(os.path.join(many, f"entry-{i:06d}"), "w").close()
        app = self.open_page(step="busy", size=size, keys=keys)
        lines = app.logged("bulk-result", 10, timeout=300)
        results = {r["step"]: (r["ok"], r["value"]) for r in lines}
        self.assertEqual({name: results[name] for name in ("readDir", "writeTextFile", "readTextFile", "writeFile", "entries")},
                         {"readDir": (True, entries), "writeTextFile": (True, None), "readTextFile": (True, True),
                          "writeFile": (True, None), "entries": (True, keys)})
        for name in ("readDir", "writeTextFile", "readTextFile", "writeFile", "entries"):
            ok, ticked = results["ticked " + name]
            self.assertGreaterEqual(ticked, 3, f"the other web view's calls answered during {name}")
        self.assertEqual(os.path.getsize(os.path.join(self.home.data_dir(), "busy.bin")), size)
