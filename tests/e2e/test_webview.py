"""Web views and new windows from a remote page, checked by the page's answers and from outside
(the X windows, screenshots, the files on disk): creating, listing, moving, resizing and closing;
the addresses a remote page may not open; zoom and background colour; the inspector; the print
dialog; clearing browsing data; and a download that the web engine starts by itself."""

import glob
import json
import os
import sqlite3
import subprocess
import urllib.parse

from harness import HOST, E2ETest, FIXTURES, PageCallTest, active_window, wait_for, window_info


def windows_named(name):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True, text=True,
                       timeout=60)
    return r.stdout.split()


def windows_of(pid):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True, text=True,
                       timeout=60)
    return set(r.stdout.split())


def pixel(wid, x, y):
    """The (r, g, b) of one pixel of the window's content, from a screenshot of the screen."""
    info = window_info(wid)
    ppm = subprocess.run(["import", "-silent", "-window", "root", "-crop", f"1x1+{info['x'] + x}+{info['y'] + y}",
                          "+repage", "-depth", "8", "ppm:-"], capture_output=True, check=True, timeout=60).stdout
    # P6, width, height, maxval, then the bytes.
    parts = ppm.split(b"\n", 3)
    return tuple(parts[3][:3])


class WebviewTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.web = self.gated_site(os.path.join(FIXTURES, "site"))

    def run_steps(self, page, steps):
        url = f"{self.web.base}/{page}?" + urllib.parse.urlencode({"steps": json.dumps(steps)})
        app = self.start(HOST, DOVRIN_TEST_SITE=url)

        def result(i, timeout=40.0):
            line = app.wait_line(r'step-result \{"i":%d,' % i, timeout)
            r = json.loads(line.split("step-result ", 1)[1])
            return r["ok"], r["value"]
        return app, result

    def test_a_remote_page_creates_lists_moves_resizes_and_closes_windows_and_web_views(self):
        base = self.web.base
        main = [{"label": "main"}]
        steps = [
            ["window.Window", "create", ["second", {"url": base + "/plain.html", "title": "Second window",
                                                    "width": 400, "height": 300}]],              # 0
            ["webview", "createWebview", ["second", "inner", base + "/plain.html", 10, 20, 120, 80]],  # 1
            ["webview", "getAllWebviews", []],                                                    # 2
            ["window", "getAllWindows", []],                                                      # 3
            ["$1", "setPosition", [30, 40]],                                                      # 4
            ["$1", "position", [], {"until": {"x": 30, "y": 40}}],                                # 5
            ["$1", "setSize", [150, 90]],                                                         # 6
            ["$1", "size", [], {"until": {"height": 90, "width": 150}}],                          # 7
            ["$gate", "created"],                                                                 # 8
            # Refused, and nothing made.
            ["webview", "createWebview", ["second", "local", "app://localhost/index.html", 0, 0, 10, 10]],  # 9
            ["window.Window", "create", ["third", {"url": "asset://localhost/etc/hostname"}]],  # 10
            ["window.Window", "create", ["fourth", {"url": "index.html"}]],                      # 11
            ["window.Window", "create", ["inner", {"url": base + "/plain.html"}]],              # 12
            ["webview", "createWebview", [None, "main", base + "/plain.html", 0, 0, 10, 10]],    # 13
            ["webview", "createWebview", [None, "flat", base + "/plain.html", 0, 0, 0, 10]],     # 14
            ["webview", "createWebview", [None, "odd", "http://[::1", 0, 0, 10, 10]],            # 15
            ["window.Window", "create", ["fifth", {"url": base + "/plain.html", "colour": 1}]],  # 16
            ["$1", "setZoom", [0]],                                                               # 17
            ["$1", "setBackgroundColor", ["red"]],                                                # 18
            ["webview", "getAllWebviews", []],                                                    # 19
            ["$0", "destroy", []],                                                                # 20
            ["webview", "getAllWebviews", [], {"until": main}],                                  # 21
            ["window", "getAllWindows", [], {"until": main}],                                    # 22
        ]
        app, result = self.run_steps("steps.html", steps)
        self.assertEqual(result(0), (True, {"label": "second"}))
        self.assertEqual(result(1), (True, {"label": "inner"}))
        self.assertEqual(result(2), (True, [{"label": "main"}, {"label": "second"}, {"label": "inner"}]))
        self.assertEqual(result(3), (True, [{"label": "main"}, {"label": "second"}]))
        self.assertEqual(result(5), (True, {"x": 30, "y": 40}))
        self.assertEqual(result(7), (True, {"width": 150, "height": 90}))
        # The second window is on the screen, its own web view filling it.
        wid = wait_for(lambda: windows_named("^Second window$"), what="the second window")[0]
        # The inner web view sits at its place over the window's own: the blue box of its page
        # begins at (30, 40) in the window, while the window's own box covers (0..100, 0..100).
        wait_for(lambda: pixel(wid, 35, 45) == (0, 0, 255) and pixel(wid, 31 + 100, 45) != (0, 0, 255),
                 what="the inner web view's box at its new place")
        self.gates.add("created")
        self.assertEqual(result(8), (True, True))
        refusals = {
            9: "a remote page may not open \"app://localhost/index.html\"",
            10: "a remote page may not open \"asset://localhost/etc/hostname\"",
            11: "a remote page may not open \"index.html\"",
            12: "the label \"inner\" is already in use",
            13: "the label \"main\" is already in use",
            14: "is too small",
            15: "does not parse",
            16: "colour",
            17: "must be above zero",
            18: "the colour \"red\" does not parse",
        }
        for i, text in refusals.items():
            ok, value = result(i)
            self.assertFalse(ok, (i, value))
            self.assertIn(text, value, i)
        self.assertEqual(result(19), (True, [{"label": "main"}, {"label": "second"}, {"label": "inner"}]))
        self.assertEqual(result(20), (True, None))
        self.assertEqual(result(21), (True, main))
        self.assertEqual(result(22), (True, main))
        wait_for(lambda: not windows_named("^Second window$"), what="the second window to go")

    def test_a_page_knows_its_own_window_and_web_view_by_label_in_every_web_view_and_frame(self):
        labels = f"{self.web.base}/labels.html"
        steps = [
            ["window", "getCurrentWindow", []],                                          # 0
            ["window", "getAllWindows", []],                                             # 1
            ["$1", "indexOf", ["$0"]],                                                   # 2
            ["webview", "getCurrentWebview", []],                                        # 3
            ["webview", "getAllWebviews", []],                                           # 4
            ["$4", "indexOf", ["$3"]],                                                   # 5
            ["window.Window", "create", ["side", {"url": labels}]],                      # 6
            ["webview", "createWebview", [None, "inner", labels, 0, 0, 200, 100]],       # 7
            ["webview", "createWebview", ["side", "inner2", labels, 0, 0, 200, 100]],    # 8
        ]
        app, result = self.run_steps("steps.html", steps)
        self.assertEqual(result(0), (True, {"label": "main"}))
        self.assertEqual(result(2), (True, 0))  # the very object that getAllWindows() lists
        self.assertEqual(result(3), (True, {"label": "main"}))
        self.assertEqual(result(5), (True, 0))
        for i in (6, 7, 8):
            self.assertTrue(result(i)[0], result(i))
        # Each new web view: its top page, a frame in it and the next page after a navigation.
        seen = sorted(app.logged("labels", 9), key=lambda r: (r["webview"], r["where"]))
        expected = [{"window": window, "webview": view, "windowListed": True, "webviewListed": True, "where": where}
                    for window, view in (("main", "inner"), ("side", "inner2"), ("side", "side"))
                    for where in ("frame", "next", "top")]
        self.assertEqual(seen, expected)

    def test_an_address_reads_as_it_parses_its_host_and_windows_and_titles_are_bounded(self):
        base = self.web.base
        long_title = "t" * 1025
        steps = [
            # A newline inside the scheme goes, as the parser drops it: a remote address, opened.
            ["window.Window", "create", ["nl", {"url": base.replace("http", "ht\ntp") + "/plain.html",
                                                "title": "Newline address"}]],                       # 0
            ["window.Window", "create", ["long", {"url": base + "/plain.html", "title": long_title}]],  # 1
            ["window", "getCurrentWindow", []],                                                      # 2
            ["$2", "title", []],                                                                     # 3
            ["$2", "setTitle", ["a\u0000b"]],                                                       # 4
            ["$2", "setTitle", [long_title]],                                                        # 5
            ["$2", "title", []],                                                                     # 6
        ]
        # The main window, "nl" and eight more make the bound; one more is refused.
        more = [f"w{i}" for i in range(8)]
        steps += [["window.Window", "create", [label, {"url": base + "/plain.html", "visible": False}]]
                  for label in more + ["past"]]                                                      # 7..15
        steps += [["window", "getAllWindows", []]]                                                   # 16
        long_host = "http://" + "a" * 4097 + "/"
        steps += [["webview", "createWebview", [None, "far", long_host, 0, 0, 10, 10]]]               # 17
        app, result = self.run_steps("steps.html", steps)
        self.assertEqual(result(0), (True, {"label": "nl"}))
        wait_for(lambda: windows_named("^Newline address$"), what="the window of the newline address")
        self.assertEqual(result(1), (False, 'window.create: the options of the window "long" are refused: "title": the text is 1025 '
                                            'bytes long, longer than the bound of 1024 bytes'))
        self.assertEqual(result(4), (False, "invalid args `value` for command `set_title`: the text holds a NUL "
                                            "character at byte 2, which cannot be shown"))
        self.assertEqual(result(5), (False, "invalid args `value` for command `set_title`: the text is 1025 bytes "
                                            "long, longer than the bound of 1024 bytes"))
        self.assertEqual(result(6), result(3))  # the title as it was
        for i, label in enumerate(more):
            self.assertEqual(result(7 + i), (True, {"label": label}))
        self.assertEqual(result(15), (False, 'window.create: the window "past": the application has 10 windows, '
                                             'the most it may have'))
        self.assertEqual(result(16), (True, [{"label": label} for label in ["main", "nl"] + more]))
        self.assertEqual(result(17), (False, f'webview.create_webview: the address "{long_host}" does not parse: host longer than 4096 bytes'))

    def test_zoom_and_background_colour_change_what_the_window_shows(self):
        steps = [
            ["webview", "getCurrentWebview", []],                 # 0
            ["$gate", "first"],                                   # 1
            ["$0", "setBackgroundColor", [[255, 0, 0]]],          # 2
            ["$0", "setZoom", [2]],                               # 3
            ["$gate", "second"],                                  # 4
            ["$0", "setBackgroundColor", ["#00ff00"]],            # 5
            ["$0", "setZoom", [1]],                               # 6
        ]
        app, result = self.run_steps("plain.html", steps)
        wid = app.window()
        # At first: the box is 100 pixels wide, the page's background the web view's white.
        wait_for(lambda: pixel(wid, 50, 50) == (0, 0, 255), what="the box")
        self.assertEqual(pixel(wid, 150, 50), (255, 255, 255))
        self.assertEqual(pixel(wid, 50, 150), (255, 255, 255))
        self.gates.add("first")
        self.assertEqual(result(2), (True, None))
        self.assertEqual(result(3), (True, None))
        wait_for(lambda: pixel(wid, 150, 150) == (0, 0, 255), what="the box twice as large")
        self.assertEqual(pixel(wid, 250, 50), (255, 0, 0))
        self.gates.add("second")
        self.assertEqual(result(6), (True, None))
        wait_for(lambda: pixel(wid, 150, 150) == (0, 255, 0), what="the green background at normal size")
        self.assertEqual(pixel(wid, 50, 50), (0, 0, 255))

    def test_the_inspector_opens_in_a_window_of_its_own_and_closes(self):
        steps = [
            ["webview", "getCurrentWebview", []],   # 0
            ["$gate", "open"],                      # 1
            ["$0", "toggleDevtools", []],           # 2
            ["$gate", "close"],                     # 3
            ["$0", "toggleDevtools", []],           # 4
        ]
        app, result = self.run_steps("steps.html", steps)
        main = app.window()
        before = windows_of(app.proc.pid)
        self.gates.add("open")
        self.assertEqual(result(2), (True, None))
        opened = wait_for(lambda: windows_of(app.proc.pid) - before, what="the inspector's window")
        self.assertNotIn(main, opened)
        self.gates.add("close")
        self.assertEqual(result(4), (True, None))
        wait_for(lambda: not (windows_of(app.proc.pid) - before), what="the inspector's window to go")

    def test_print_opens_the_dialog_and_answers_when_it_is_closed(self):
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{self.web.base}/print.html")
        app.wait_line(r"print-asked")
        # The page's next call is answered while the dialog is open.
        app.wait_line(r'answered-meanwhile \["main"\]')
        dialog = wait_for(lambda: windows_named("^Print$"), what="the print dialog")[0]
        self.assertFalse(any("print-answer" in line for line in app.all_lines))
        # A real key press (not one sent to the window, which GTK ignores) on the focused dialog.
        def focused():
            subprocess.run(["xdotool", "windowactivate", dialog], capture_output=True, timeout=60)
            return active_window() == dialog
        wait_for(focused, what="the print dialog focused")
        subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=60)
        self.assertEqual(app.console("print-answer"), {"ok": True, "value": None})
        wait_for(lambda: not windows_named("^Print$"), what="the print dialog to go")

    def test_clearing_browsing_data_removes_the_sites_cookie_from_disk(self):
        app, result = self.run_steps("cookie.html", [["$gate", "clear"], ["webview", "clearAllBrowsingData", []]])
        app.console("cookie-set")

        def stored_cookies():
            files = glob.glob(os.path.join(self.home.root, "data", "*", "cookies", "cookies.sqlite"))
            if not files:
                return None
            try:
                with sqlite3.connect(f"file:{files[0]}?mode=ro", uri=True) as db:
                    return [row[0] for row in db.execute("select value from moz_cookies")]
            except sqlite3.Error:
                return None
        wait_for(lambda: "marker-4711" in (stored_cookies() or []), what="the cookie on disk")
        self.gates.add("clear")
        self.assertEqual(result(1), (True, None))
        wait_for(lambda: stored_cookies() is not None and "marker-4711" not in stored_cookies(),
                 what="the cookie gone from disk")

    def test_an_engine_download_lands_in_the_download_folder_under_a_free_name(self):
        downloads = os.path.join(self.home.root, "Downloads")
        with open(os.path.join(downloads, "report.txt"), "w") as f:
            f.write("kept")
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{self.web.base}/download.html")
        app.wait_line("download-clicked")
        landed = os.path.join(downloads, "report1.txt")

        def complete():
            try:
                with open(landed) as f:
                    return f.read() == "the engine's download\n"
            except FileNotFoundError:
                return False
        wait_for(complete, what="the download in the download folder")
        with open(os.path.join(downloads, "report.txt")) as f:
            self.assertEqual(f.read(), "kept")
        self.assertFalse(os.path.exists(os.path.join(self.home.root, "report.txt")))


class WindowWithoutAddressTest(PageCallTest):
    """A window asked for without "url": a local page gets the default local page, a remote page
    is told what it must give."""

    CALLS = [["plugin:window|create", {"label": "side", "options": {"title": "Side"}}],
             ["plugin:webview|create_webview_window", {"label": "other", "options": {"title": "Other"}}]]

    def test_a_local_page_gets_the_default_page(self):
        app, r = self.run_calls("app://localhost/index.html", self.CALLS)
        self.assertEqual(r, {0: [(True, "side")], 1: [(True, "other")]})
        for title in ("Side", "Other"):
            wait_for(lambda: windows_named(f"^{title}$"), what=f"the window {title}")

    def test_a_remote_page_is_told_to_give_an_http_or_https_url(self):
        _, r = self.run_calls(f"{self.web.base}/remote.html", self.CALLS)
        for i, (operation, label) in enumerate([("window.create", "side"), ("webview.create_webview_window", "other")]):
            self.assertEqual(r[i], [(False, f'{operation}: the window "{label}" has no "url": '
                                            "a remote page must give an http or https url")])

