"""Resources and bytes from real pages: a resource id belongs to the document that made it, goes
when that document goes, and bytes travel both ways between the application and a remote page,
or a frame that may make no connection, as bytes."""

import json
import re
import urllib.parse

from harness import LOCAL, PageCallTest

# Local pages from the fixtures, and the test host's own service "test".
WITH_TEST_SERVICE = {"DOVRIN_TEST_ASSETS": LOCAL, "DOVRIN_TEST_SERVICE": "1"}


class ResourcesTest(PageCallTest):
    def test_a_resource_id_is_refused_to_other_documents(self):
        query = urllib.parse.urlencode({"step": "frames", "remote": self.web.base})
        app = self.start(DOVRIN_TEST_SITE=f"app://localhost/resources.html?{query}", **WITH_TEST_SERVICE)
        rid = app.console("res-frames")["store"]
        refusals = set()
        start = 0
        for _ in range(2):
            line = app.wait_line(r"call-result ", start=start)
            start = app.all_lines.index(line) + 1
            result = json.loads(line.split("call-result ", 1)[1])
            self.assertFalse(result["ok"], result)
            refusals.add(result["value"])
        # The cross-origin frame's store call, and the same-origin frame's close.
        self.assertEqual(refusals, {f"no store is open under the resource id {rid}",
                                    f"no resource is open under the resource id {rid}"})

    def test_a_documents_resources_go_with_it(self):
        app = self.start(DOVRIN_TEST_SITE="app://localhost/resources.html?step=first", **WITH_TEST_SERVICE)
        first = app.console("res-first")
        self.assertEqual(first["count"], 2)
        second = app.console("res-second")
        # The new page finds the table empty and the first page's ids closed, and keeps its own.
        self.assertEqual(second, {
            "count": 0,
            "store": {"ok": False, "value": f"no store is open under the resource id {first['store']}"},
            "held": {"ok": False, "value": f"no resource is open under the resource id {first['held']}"},
            "own": {"ok": True, "value": None},
        })
        # Closing the store saved it.
        self.assertEqual(json.loads(open(self.home.data_dir() + "/e2e_resources.json").read()), {"k": 1})

    def transfers(self, app):
        """What the page's bytes.js logged: the bytes answered to it and those it sent, by size."""
        def results(marker, count):
            found, start = {}, 0
            for _ in range(count):
                # 64 MiB each way on a busy machine: a generous wait.
                line = app.wait_line(marker + " ", timeout=180, start=start)
                start = app.all_lines.index(line) + 1
                r = json.loads(line.split(marker + " ", 1)[1])
                found[r["size"]] = r
            return found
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
