"""The page script in the real web view: links and window.open stay in the main window, what it
writes to the console, and the analytics elements of each document."""

import os
import re

from harness import FIXTURES, HOST, E2ETest


class PageScriptTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.loader_runs = []

        def loader(handler):
            self.loader_runs.append(handler.path)
            body = b"console.log('loader-ran');"
            handler.send_response(200)
            handler.send_header("Content-Type", "text/javascript")
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            handler.wfile.write(body)

        self.web = self.site(os.path.join(FIXTURES, "site"), {"/gtag/js": loader})

    def open_page(self, page):
        return self.start(HOST, DOVRIN_TEST_SITE=f"{self.web.base}/{page}",
                          DOVRIN_TEST_LOADER=f"{self.web.base}/gtag/js")

    def test_links_that_open_new_windows_navigate_the_main_window(self):
        for action, via in (("click-inner", "blank"), ("open", "open")):
            with self.subTest(action=action):
                app = self.open_page(f"links.html?do={action}")
                landed = app.console("landed")
                self.assertEqual(landed["href"], f"{self.web.base}/landing.html?via={via}")
                app.stop()

    def test_the_click_hook_logs_and_handles_only_blank_targets(self):
        app = self.open_page("links.html?do=click-inner")
        first = app.wait_line(r"\borigin\b")
        self.assertRegex(first, r"origin")
        app.wait_line(r"handle origin")
        app.console("landed")
        app.stop()

        app = self.open_page("links.html?do=click-nohref")
        report = app.console("after-click")
        self.assertFalse(report["prevented"])
        app.wait_line(r"not handle origin")
        self.assertTrue(report["href"].endswith("do=click-nohref"))

    def test_window_open_returns_undefined_and_logs_its_arguments(self):
        app = self.open_page("links.html?do=open")
        app.wait_line(r"\bopen\b.*landing\.html\?via=open.*_blank.*width=100")
        self.assertEqual(app.wait_line(r"open-returned"), app.wait_line(r"open-returned undefined"))

    def test_a_base_target_blank_makes_every_link_stay_in_the_window(self):
        app = self.open_page("base.html")
        self.assertTrue(app.console("landed")["href"].endswith("via=base"))

    def test_a_self_or_other_cased_target_is_left_alone(self):
        for action, via in (("click-self", "self"), ("click-upper", "upper")):
            with self.subTest(action=action):
                app = self.open_page(f"links.html?do={action}")
                app.wait_line(r"not handle origin")
                if action == "click-self":
                    self.assertTrue(app.console("landed")["href"].endswith("via=self"))
                app.stop()

    def test_analytics_elements_once_per_document(self):
        app = self.open_page("links.html?do=click-inner")
        ready = app.console("links-ready")
        self.assertEqual(ready["loaders"], 1)
        self.assertEqual(ready["dataLayer"], [["js", "date"], ["config", "G-TEST123"]])
        landed = app.console("landed")
        self.assertEqual(landed["loaders"], 1)
        self.assertEqual(landed["queued"], 2)
        app.wait_line(r"loader-ran")
        self.assertTrue(all(re.search(r"\?id=G-TEST123$", p) for p in self.loader_runs))
        self.assertGreaterEqual(len(self.loader_runs), 2)
