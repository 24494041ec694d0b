"""Start-up as a user sees it: the main window's first place and size, the window state that comes
back at the next start, one running instance, and the starts that fail."""

import json
import os
import stat
import subprocess

from harness import (APP, FIXTURES, HOST, LOCAL, E2ETest, active_window, screen_size, visible_windows, wait_for,
                     window_info)


class StartupTest(E2ETest):
    def site_url(self):
        site = self.site(os.path.join(FIXTURES, "site"))
        return site.base + "/index.html"

    def start_host(self, **env):
        return self.start(HOST, DOVRIN_TEST_SITE=self.site_url(), **env)

    def test_first_start_opens_the_site_centred_at_the_configured_size(self):
        app = self.start_host()
        app.wait_line(r"site-loaded")
        info = window_info(app.window())
        self.assertEqual(info["title"], "Dovrin")
        # 500 by 1400 asked, brought within the greatest height of 1080.
        self.assertEqual((info["width"], info["height"]), (500, 1080))
        # The whole window, frame included, is centred on the screen.
        left, right, top, bottom = info["frame"]
        sw, sh = screen_size()
        self.assertLessEqual(abs((info["x"] - left) * 2 + info["width"] + left + right - sw), 1)
        self.assertLessEqual(abs((info["y"] - top) * 2 + info["height"] + top + bottom - sh), 1)
        # The first notifications after the reveal are saved.
        state = wait_for(lambda: (s := self.home.store_json()) and "window_size" in s and s, what="a saved store")
        self.assertEqual(state["window_size"], {"height": 1080, "width": 500})
        self.assertIs(state["maximized"], False)
        self.assertIs(state["fullscreen"], False)

    def test_moved_and_resized_window_comes_back_there(self):
        app = self.start_host()
        wid = app.window()
        wait_for(lambda: self.home.store_json(), what="a first save")
        subprocess.run(["xdotool", "windowsize", wid, "700", "800"], check=True)
        subprocess.run(["xdotool", "windowmove", wid, "300", "150"], check=True)

        # The resize and the move may reach the store in separate saves: wait for both. The
        # saved place may lie a frame's width from the place asked.
        def saved():
            s = self.home.store_json()
            at = s.get("window_position", {}) if s else {}
            return s if s and s.get("window_size") == {"height": 800, "width": 700} and \
                0 <= at.get("x", -1) - 300 <= 64 and 0 <= at.get("y", -1) - 150 <= 64 else None
        state = wait_for(saved, what="the moved and resized window in the store")
        position = state["window_position"]
        # The file is the store's own pretty form: sorted members, two-space indent, no final
        # line break.
        self.assertEqual(self.home.store(), json.dumps(state, indent=2, sort_keys=True))

        app.close_window(wid)
        self.assertEqual(app.wait(), 0)

        saved_before = os.stat(self.store_path()).st_ino
        again = self.start_host()
        info = window_info(again.window())
        self.assertEqual((info["width"], info["height"]), (700, 800))
        # A save replaces the file: what the restored window saves first keeps the same place.
        wait_for(lambda: os.stat(self.store_path()).st_ino != saved_before, what="a save after the restart")
        state = self.home.store_json()
        self.assertEqual(state["window_position"], position)
        self.assertEqual(state["window_size"], {"height": 800, "width": 700})

    def test_the_sites_cookies_and_storage_last_to_the_next_start(self):
        visits = []

        def page(handler):
            # Only the first visit gets a cookie, one that lasts a day, as a login would give.
            visits.append(handler.path)
            body = (b"<!doctype html><script>console.log('kept ' + JSON.stringify("
                    b"{cookie: document.cookie, local: localStorage.getItem('k')}));"
                    b"localStorage.setItem('k', 'v');</script>")
            handler.send_response(200)
            handler.send_header("Content-Type", "text/html")
            handler.send_header("Content-Length", str(len(body)))
            if len(visits) == 1:
                handler.send_header("Set-Cookie", "session=s1; Max-Age=86400; Path=/")
            handler.end_headers()
            handler.wfile.write(body)
        site = self.site(os.path.join(FIXTURES, "site"), {"/account": page})

        first = self.start(HOST, DOVRIN_TEST_SITE=site.base + "/account")
        self.assertEqual(first.console("kept"), {"cookie": "session=s1", "local": None})
        first.close_window(first.window())
        self.assertEqual(first.wait(), 0)
        # The session is a secret: only the user can reach the file that keeps it.
        jars = [os.path.join(root, name) for root, _, names in os.walk(self.home.root)
                for name in names if name.startswith("cookies")]
        self.assertTrue(jars)
        for jar in jars:
            self.assertEqual(os.stat(os.path.dirname(jar)).st_mode & 0o077, 0, jar)

        again = self.start(HOST, DOVRIN_TEST_SITE=site.base + "/account")
        self.assertEqual(again.console("kept"), {"cookie": "session=s1", "local": "v"})

    def store_path(self):
        return os.path.join(self.home.data_dir(), "app_data.json")

    def write_store(self, state):
        os.makedirs(self.home.data_dir(), exist_ok=True)
        with open(self.store_path(), "w") as f:
            json.dump(state, f)

    def test_maximized_and_full_screen_states_are_restored(self):
        for key in ("maximized", "fullscreen"):
            with self.subTest(key=key):
                self.write_store({key: True, "window_size": {"width": 900, "height": 700}})
                app = self.start_host()
                wid = app.window()
                wait_for(lambda: window_info(wid)[key], what=f"a {key} window")
                sw, sh = screen_size()
                info = window_info(wid)
                self.assertGreater(info["width"], 900)
                app.close_window(wid)
                self.assertEqual(app.wait(), 0)
                self.assertIs(self.home.store_json()[key], True)
                os.remove(os.path.join(self.home.data_dir(), "app_data.json"))

    def test_a_store_that_is_a_fifo_starts_empty_with_a_warning(self):
        os.makedirs(self.home.data_dir(), exist_ok=True)
        path = os.path.join(self.home.data_dir(), "app_data.json")
        os.mkfifo(path)  # nobody writes to it
        app = self.start_host()
        app.window()
        app.wait_line(r"warning: the store starts empty: .*app_data\.json is not a regular file", stream="err")
        # The first save puts a file in its place.
        wait_for(lambda: stat.S_ISREG(os.lstat(path).st_mode), what="a store file in place of the FIFO")
        self.assertIn("window_size", wait_for(lambda: self.home.store_json(), what="a saved store"))

    def test_second_start_hands_over_and_brings_the_window_back(self):
        first = self.start_host()
        wid = first.window()
        for _ in range(3):
            subprocess.run(["xdotool", "windowminimize", wid], check=True)
            wait_for(lambda: window_info(wid)["hidden"], what="a minimized window")
            second = self.start_host()
            self.assertEqual(second.wait(), 0)
            self.assertEqual(second.out_lines + second.err_lines, [])
            wait_for(lambda: not window_info(wid)["hidden"], what="the window unminimized")
            wait_for(lambda: active_window() == wid, what="the window focused")

        # Ten quick starts: every one hands over and ends with status 0.
        starts = [self.start_host() for _ in range(10)]
        self.assertEqual([s.wait() for s in starts], [0] * 10)
        self.assertIsNone(first.proc.poll())

    def test_a_context_that_fails_to_build_ends_with_101(self):
        app = self.start_host(DOVRIN_TEST_FAIL="context")
        self.assertEqual(app.wait(), 101)
        err = "\n".join(app.err_lines)
        self.assertIn("context-create", err)
        self.assertIn("https://(bad", err)
        self.assertRegex(app.err_lines[-1], r"context failed during its creation")
        self.assertFalse(os.path.exists(self.home.socket_path()))
        self.assertFalse(os.path.exists(self.home.socket_path() + ".lock"))

    def test_a_failing_menu_builder_ends_with_the_run_failure(self):
        app = self.start_host(DOVRIN_TEST_FAIL="menu")
        self.assertEqual(app.wait(), 101)
        self.assertRegex(app.err_lines[-1], r"running the application.*refused the cut item")
        self.assertFalse(os.path.exists(self.home.socket_path()))
        self.assertFalse(os.path.exists(self.home.socket_path() + ".lock"))

    def test_the_product_starts_with_its_window_and_edit_menu(self):
        app = self.start(APP)
        info = window_info(app.window())
        self.assertEqual(info["title"], "Dovrin")
        self.assertEqual((info["width"], info["height"]), (500, 1080))
        # F10 opens the menu bar's first menu, Edit, in a popup window of the application's own.
        wait_for(lambda: active_window() == app.window(), what="the focused window")

        before = visible_windows()
        subprocess.run(["xdotool", "key", "F10"], check=True)
        wait_for(lambda: visible_windows() > before, what="the Edit menu's popup")

    def test_edit_shortcuts_act_on_the_focused_page(self):
        app = self.start(HOST, DOVRIN_TEST_SITE="app://localhost/edit.html", DOVRIN_TEST_ASSETS=LOCAL)
        app.wait_line("edit-ready")
        wid = app.window()
        wait_for(lambda: active_window() == wid, what="the focused window")
        marks = len(app.all_lines)

        def value_after(keys):
            nonlocal marks
            if keys:
                subprocess.run(["xdotool", "key", "--clearmodifiers", *keys.split()], check=True)
            line = app.wait_line(r"edit-value ", start=marks)
            marks = app.all_lines.index(line, marks) + 1
            return json.loads(line.split("edit-value ", 1)[1])

        # The shortcuts.
        subprocess.run(["xdotool", "key", "ctrl+a"], check=True)  # Select All
        self.assertEqual(value_after("ctrl+x"), "")  # Cut
        self.assertEqual(value_after("ctrl+v"), "hello world")  # Paste
        self.assertEqual(value_after("ctrl+z"), "")  # Undo
        self.assertEqual(value_after("ctrl+shift+z"), "hello world")  # Redo
        # The menu itself: F10 opens Edit, the arrow keys walk its items, Return chooses one.
        def choose(*walk):
            before = visible_windows()
            subprocess.run(["xdotool", "key", "F10"], check=True)
            wait_for(lambda: visible_windows() > before, what="the Edit menu")
            subprocess.run(["xdotool", "key", *walk, "Return"], check=True)
            wait_for(lambda: visible_windows() == before, what="the Edit menu closing")

        choose("Up")  # the last item, Select All
        choose("Down", "Down", "Down")  # Undo, Redo, Cut
        self.assertEqual(value_after(""), "")
        choose("Down", "Down", "Down", "Down", "Down")  # ..., Copy, Paste
        self.assertEqual(value_after(""), "hello world")
