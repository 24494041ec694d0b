"""Resources and bytes from real pages: a resource id belongs to the document that made it, goes
when that document goes, and bytes travel both ways between the application and a remote page,
or a frame that may make no connection, as bytes."""

import json
import os
import re
import urllib.parse

from harness import LOCAL, PageCallTest, wait_for

# Local pages from the fixtures, and the test host's own service "test".
WITH_TEST_SERVICE = {"DOVRIN_TEST_ASSETS": LOCAL, "DOVRIN_TEST_SERVICE": "1"}


class ResourcesTest(PageCallTest):
    def test_a_resource_id_is_refused_to_other_documents(self):
        query = urllib.parse.urlencode({"step": "frames", "remote": self.web.base})
        app = self.start(DOVRIN_TEST_SITE=f"app://localhost/resources.html?{query}", **WITH_TEST_SERVICE)
        rid = app.console("res-frames")["store"]
        refusals = set()
        for result in app.logged("call-result", 2):
            self.assertFalse(result["ok"], result)
            refusals.add(result["value"])
        # The cross-origin frame's store call, and the same-origin frame's close.
        self.assertEqual(refusals, {f"no store is open under the resource id {rid}",
                                    f"resources.close: no resource is open under the resource id {rid}"})

    def test_a_documents_resources_go_with_it(self):
        app = self.start(DOVRIN_TEST_SITE="app://localhost/resources.html?step=first", **WITH_TEST_SERVICE)
        first = app.console("res-first")
        self.assertEqual(first["count"], 2)
        second = app.console("res-second")
        # The new page finds the table empty and the first page's ids closed, and keeps its own.
        self.assertEqual(second, {
            "count": 0,
            "store": {"ok": False, "value": f"no store is open under the resource id {first['store']}"},
            "held": {"ok": False, "value": f"resources.close: no resource is open under the resource id {first['held']}"},
            "own": {"ok": True, "value": None},
        })
        # Closing the store saved it, on a task of its own.
        saved = self.home.data_dir() + "/e2e_resources.json"
        wait_for(lambda: os.path.exists(saved), what="the closed store's save")
        self.assertEqual(json.loads(open(saved).read()), {"k": 1})

    def test_a_store_closed_by_navigation_saves_while_the_main_thread_goes_on(self):
        app = self.start(DOVRIN_TEST_SITE="app://localhost/resources.html?step=held", **WITH_TEST_SERVICE)
        # The save is held on its way to the file, and a call is answered meanwhile.
        self.assertEqual(app.console("held-save"), {"held": 1, "echo": {"ok": True, "value": "answered"}})
        saved = self.home.data_dir() + "/held_save.json"
        wait_for(lambda: os.path.exists(saved), what="the held save")
        self.assertEqual(json.loads(open(saved).read()), {"k": 2})

    def test_a_page_reads_a_stream_as_a_readable_stream(self):
        app = self.start(DOVRIN_TEST_SITE="app://localhost/resources.html?step=stream", **WITH_TEST_SERVICE)
        result = app.console("stream-result")
        endless = result.pop("after")
        self.assertFalse(endless["ok"])
        self.assertRegex(endless["value"], r"^no test stream is open under the resource id \d+$")
        by_break = result.pop("closedByBreak")
        self.assertFalse(by_break["ok"])
        self.assertRegex(by_break["value"], r"^resources.close: no resource is open under the resource id \d+$")
        self.assertEqual(result, {"chunks": 40, "right": 40, "texts": ["aaaaa", "bbbbb", "ccccc"],
                                  "first": [True, True], "streams": 0})

    def transfers(self, app):
        """What the page's bytes.js logged: the bytes answered to it and those it sent, by size."""
        # 64 MiB each way on a busy machine: a generous wait.
        def results(marker, count):
            return {r["size"]: r for r in app.logged(marker, count, timeout=180)}
        return results("bytes-result", 4), results("upload-result", 2)

    def check_transfers(self, app):
        answered, sent = self.transfers(app)
        for size in (64 * 1024 * 1024, 1000003, 0, 2):
            expected = [(i * 7) % 256 for i in range(min(size, 8))]
            tail = [(i * 7) % 256 for i in range(max(0, size - 4), size)]
            self.assertEqual(answered[size], {
                "size": size, "type": "[object ArrayBuffer]", "length": size, "sum": size // 256 * 32640 + sum(
                    (i * 7) % 256 for i in range(size - size % 256, size)),
                "head": expected[:4], "tail": tail,
            })
        self.assertEqual(sent, {
            64 * 1024 * 1024: {"size": 64 * 1024 * 1024, "how": "beside",
                               "answer": {"length": 64 * 1024 * 1024, "sum": 256 * 1024 * 32640}},
            3: {"size": 3, "how": "as the arguments", "answer": {"length": 3, "sum": 0 + 7 + 14}},
        })

    def test_bytes_both_ways_in_a_remote_page(self):
        app = self.start(DOVRIN_TEST_SITE=f"{self.web.base}/bytes.html", **WITH_TEST_SERVICE)
        self.check_transfers(app)
        self.assertTrue(app.wait_line(r"fetch-refused (true|false)").endswith("false"))

    def test_bytes_both_ways_in_a_frame_that_may_make_no_connection(self):
        app = self.start(DOVRIN_TEST_SITE=f"{self.web.base}/strict_parent.html", **WITH_TEST_SERVICE)
        self.check_transfers(app)
        self.assertTrue(app.wait_line(r"fetch-refused (true|false)").endswith("true"))


class DocumentEndTest(PageCallTest):
    """A remote page that tries to keep its resources past its document: what it held goes all
    the same, and its page API fails at once where it cannot go on."""

    def each_run(self, cases, check):
        """Runs the test host on ends.html once for each case (its address query) and checks the
        run with check(query, app). A run ends before the next starts, also when its check
        failed: a second instance would hand over to it."""
        for query in cases:
            with self.subTest(**query):
                app = self.start(DOVRIN_TEST_SITE=f"{self.web.base}/ends.html?{urllib.parse.urlencode(query)}",
                                 DOVRIN_TEST_SERVICE="1")
                try:
                    check(query, app)
                finally:
                    app.stop()

    def test_a_resource_made_after_its_document_went_goes_at_once(self):
        # The six calls' work ends only when the next page opens the gate: in the main frame after
        # a new page committed, in a frame after the frame's document noted that it went.
        def check(query, app):
            self.assertEqual(app.console("late-result"),
                             {"in": query.get("in", "frame"), "waiting": 6, "opened": 6, "count": 0})
        self.each_run([{"step": "late-start", "in": "main"}, {"step": "late"}], check)

    def test_a_document_whose_page_api_was_cut_off_fails_its_calls_and_lets_go(self):
        cut_off = "the page API is cut off in this document: document.open() or removing its root element ends it"
        def check(query, app):
            self.assertEqual(app.console("cut-result"),
                             {"how": query["how"], "call": {"ok": False, "value": cut_off}, "count": 0})
        self.each_run([{"step": "cut", "how": how} for how in ("open", "write", "parent", "emptied")], check)

    def test_a_frame_that_stops_or_outlives_its_pagehide_keeps_nothing(self):
        def check(query, app):
            self.assertEqual([r["count"] for r in app.logged("round", 3)], [0, 0, 0])
        self.each_run([{"step": "rounds", "how": how} for how in ("stop", "late", "open")], check)
