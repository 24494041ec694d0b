"""The path, system-information, process control and key-value store services, called by a remote
page (the site on loopback) through its page-side functions: answers, refusals, the Store object,
and the ends of the process."""

import json
import os
import signal
import socket
import subprocess
import urllib.parse

from harness import HOST, E2ETest, FIXTURES, listening_socket_owner, process_gone, visible_window_of, wait_for


class ServicesTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.web = self.site(os.path.join(FIXTURES, "site"))

    def run_steps(self, steps, **env):
        """Loads the steps page with `steps`; returns the app and a function that waits for the
        answer (ok, value) of step i, or with `whole` its whole record (with "same")."""
        url = f"{self.web.base}/steps.html?" + urllib.parse.urlencode({"steps": json.dumps(steps)})
        app = self.start(HOST, DOVRIN_TEST_SITE=url, **env)

        def result(i, timeout=20.0, whole=False):
            line = app.wait_line(r'step-result \{"i":%d,' % i, timeout)
            r = json.loads(line.split("step-result ", 1)[1])
            return r if whole else (r["ok"], r["value"])
        return app, result

    def test_a_remote_page_calls_every_path_and_granted_os_command(self):
        data = self.home.data_dir()
        cases = [
            (["path", "basename", ["a/b/"]], (True, "b")),
            (["path", "dirname", ["/"]], (True, "/")),
            (["path", "extname", [".bashrc"]], (True, "")),
            (["path", "extname", ["a.tar.gz"]], (True, ".gz")),
            (["path", "isAbsolute", ["/a"]], (True, True)),
            (["path", "join", ["a", "/b"]], (True, "a/b")),
            (["path", "normalize", ["a/../../b"]], (True, "../b")),
            (["path", "resolve", ["x", "../y"]], (True, os.path.join(os.getcwd(), "y"))),
            (["path", "resolveDirectory", ["appdata", "s/t.json"]], (True, os.path.join(data, "s/t.json"))),
            (["path", "resolveDirectory", ["download"]], (True, os.path.join(self.home.root, "Downloads"))),
            (["path", "resolveDirectory", ["appdata", "../../../../../../etc/passwd"]],
             (False, "path.resolve_directory: the path ../../../../../../etc/passwd leads out of the appdata folder")),
            (["path", "resolveDirectory", ["desktop"]],
             (False, "path.resolve_directory: no desktop folder: the user-dirs settings have no XDG_DESKTOP_DIR entry")),
            (["path", "basename", [5]],
             (False, "invalid args `path` for command `basename`: invalid type: integer `5`, expected a string")),
            (["os", "hostname", []], (True, socket.gethostname())),
            (["os", "locale", []], (True, "de-DE")),
            (["os", "arch", []], (False, "Command plugin:os|arch not allowed by ACL")),
            (["os", "osType", []], (False, "Command plugin:os|os_type not allowed by ACL")),
            (["path", "basename", []], (False, "path.basename(path): path is missing")),
        ]
        # LC_ALL is set but empty, so LC_MESSAGES decides before LANG.
        _, result = self.run_steps([step for step, _ in cases],
                                   LC_ALL="", LC_MESSAGES="de_DE.UTF-8", LANG="fr_FR.UTF-8")
        for i, (step, expected) in enumerate(cases):
            self.assertEqual(result(i), expected, step)

    def test_a_listeners_target_narrows_what_it_hears_and_bad_options_are_refused(self):
        # The web view "main" and the web view "other" in the window "main", each listening with
        # every kind of target; "main" sends one event to each kind.
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{self.web.base}/event_targets.html?role=main")
        signature = "event.listen(event, handler, {target})"
        invalid = "invalid args `target` for command `listen`: "
        self.assertEqual([(r["ok"], r["value"]) for r in app.console("targets-refused")], [
            (False, f'{signature}: unknown option "targets", expected target'),
            (False, f"{signature}: the options must be an object"),
            (False, invalid + 'the target kind "App" is the application\'s own listeners: a page listens with "Any" or a label'),
            (False, invalid + 'invalid type: integer `5`, expected a label, or an object with the kind "Any" or with a label'),
            (False, invalid + 'the target kind "Window" needs a label'),
            (False, invalid + "the text is 129 bytes long, longer than the bound of 128 bytes"),
        ])
        to_main = ["to-main", "to-main-window"]
        to_other = ["to-other", "to-other-webview"]
        everyone = ["all", *to_main, "to-any"]
        # What is sent to everyone passes every target; of what is sent to a label, a listener
        # with a target hears only its label's.
        broadcasts = ["all", "to-any"]
        self.assertEqual(app.console("targets-heard main"), {
            "none": everyone, "any": everyone,
            "main": everyone, "mainWindow": everyone,
            "other": broadcasts, "otherWebview": broadcasts,
        })
        # "other" lies in the window "main": what is sent to the window reaches it too.
        in_order = ["all", *to_main, *to_other, "to-any"]
        self.assertEqual(app.console("targets-heard other"), {
            "none": in_order, "any": in_order,
            "main": ["all", *to_main, "to-any"], "mainWindow": ["all", *to_main, "to-any"],
            "other": ["all", *to_other, "to-any"], "otherWebview": ["all", *to_other, "to-any"],
        })

    def test_a_million_part_resolve_answers_and_lets_the_next_call_through(self):
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{self.web.base}/big_resolve.html")
        results = {r["what"]: (r["ok"], r["value"]) for r in app.logged("big-result", 2)}
        # "/r" and 999,996 more "/p": the parts after the absolute one, less the last, which ".." removed.
        self.assertEqual(results["resolve"], (True, {"length": 2 + 2 * 999_996, "head": "/r/p/p/p", "tail": "/p/p"}))
        self.assertEqual(results["basename"], (True, "b"))

    def test_the_store_object_loads_sets_gets_saves_and_closes(self):
        os.makedirs(self.home.data_dir(), exist_ok=True)
        with open(os.path.join(self.home.data_dir(), "prefs.json"), "w", encoding="utf-8") as f:
            json.dump({"theme": "light", "none": None}, f)
        steps = [
            ["store.Store", "load", ["prefs.json"]],      # 0
            ["store.Store", "load", ["prefs.json"]],      # 1: the same object
            ["store.Store", "get", ["prefs.json"]],       # 2: the open one, the same object
            ["store.Store", "get", ["other.json"]],       # 3: none open
            ["$0", "get", ["theme"]],                     # 4
            ["$0", "get", ["none"]],                      # 5: a stored null
            ["$0", "get", ["missing"]],                   # 6: undefined, logged as null
            ["$0", "has", ["missing"]],                   # 7
            ["$0", "set", ["theme", "dark"]],             # 8
            ["$1", "set", ["size", {"w": 3}]],            # 9
            ["$0", "entries", []],                        # 10
            ["$0", "set", ["theme"]],                     # 11: refused before any call
            ["$0", "save", []],                           # 12
            ["$0", "close", []],                          # 13
            ["$1", "keys", []],                           # 14: the same object, closed
            ["store.Store", "load", ["prefs.json"]],      # 15: a new object of the same store
            ["$15", "length", []],                        # 16
            ["store.Store", "load", [{"path": "prefs.json"}]],  # 17: the old form
        ]
        _, result = self.run_steps(steps)
        records = [result(i, whole=True) for i in range(len(steps))]
        rid = records[0]["value"]["rid"]
        self.assertIsInstance(rid, int)
        self.assertEqual([(r["ok"], r["value"], r["same"]) for r in records], [
            (True, {"rid": rid}, None),
            (True, {"rid": rid}, 0),
            (True, {"rid": rid}, 0),
            (True, None, None),
            (True, "light", None),
            (True, None, None),
            (True, None, None),
            (True, False, None),
            (True, None, None),
            (True, None, None),
            (True, [["none", None], ["size", {"w": 3}], ["theme", "dark"]], None),
            (False, "store.set(key, value): value is missing", None),
            (True, None, None),
            (True, None, None),
            (False, "store.keys(): this Store is closed", None),
            # Nobody held the store after the close: its id is the same only if it had not been
            # let go of yet (a save timer still held it), and its contents are the file's either way.
            (True, {"rid": records[15]["value"]["rid"]}, None),
            (True, 3, None),
            (False, "invalid args `path` for command `load`: invalid type: map, expected a string", None),
        ])
        with open(os.path.join(self.home.data_dir(), "prefs.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"none": None, "size": {"w": 3}, "theme": "dark"})

    def test_store_calls_wait_for_a_held_store_off_the_main_thread(self):
        """While a task holds the window state's store and the registry of open stores, as a
        listing or a save of a large store does, every store call waits for it beside the main
        thread: the window moves and its state is written, the page's other calls are answered.
        Then the store's calls take effect in the order the page made them."""
        os.makedirs(self.home.data_dir(), exist_ok=True)
        with open(os.path.join(self.home.data_dir(), "app_data.json"), "w", encoding="utf-8") as f:
            json.dump({"a": 1}, f)
        self.web = self.gated_site(os.path.join(FIXTURES, "site"))
        later = {"wait": False}
        steps = [
            ["store.Store", "load", ["app_data.json"]],                              # 0
            ["", "invoke", ["plugin:test|hold_store", {"path": "app_data.json"}]],   # 1
            ["$gate", "moved"],                                                      # 2
            ["$0", "set", ["k", 1], later],                                          # 3
            ["$0", "get", ["k"], later],                                             # 4
            ["$0", "delete", ["a"], later],                                          # 5
            ["$0", "keys", [], later],                                               # 6
            ["$0", "length", [], later],                                             # 7
            ["store.Store", "get", ["app_data.json"], later],                        # 8
            ["$0", "has", ["a"], later],                                             # 9
            ["", "invoke", ["plugin:test|echo", {"value": "answered"}]],             # 10
            ["path", "basename", ["/a/b.txt"]],                                      # 11
            ["", "invoke", ["plugin:test|release_store"]],                           # 12
        ]
        app, result = self.run_steps(steps, DOVRIN_TEST_SERVICE="1")
        self.assertEqual(result(1), (True, True))
        subprocess.run(["xdotool", "windowmove", "--sync", app.window(), "40", "30"], check=True)
        self.gates.add("moved")
        # Answered while the store is held: the main thread waited for none of it.
        self.assertEqual(result(10), (True, "answered"))
        self.assertEqual(result(11), (True, "b.txt"))
        self.assertEqual(result(12), (True, True), "the store was let go before the page said so")
        self.assertEqual(result(3), (True, None))
        self.assertEqual(result(4), (True, 1))
        self.assertEqual(result(5), (True, True))
        ok, keys = result(6)
        self.assertTrue(ok)
        self.assertIn("k", keys)
        self.assertNotIn("a", keys)
        self.assertEqual(result(7), (True, len(keys)))
        self.assertTrue(result(8)[0])
        self.assertEqual(result(9), (True, False))

        # The window's new place, written while the store was held, is saved with the page's changes.
        def saved():
            s = self.home.store_json() or {}
            at = s.get("window_position", {})
            return s.get("k") == 1 and "a" not in s and 0 <= at.get("x", -1) - 40 <= 64 and 0 <= at.get("y", -1) - 30 <= 64
        wait_for(saved, what="the page's changes and the moved window in the store's file")

    def test_exit_saves_the_stores_and_ends_with_the_status(self):
        steps = [
            ["store.Store", "load", ["exit.json"]],
            ["$0", "set", ["saved", "before exit"]],
            ["process", "exit", [256]],
            ["process", "exit", [7]],
        ]
        app, result = self.run_steps(steps)
        self.assertEqual(result(2), (False, "invalid args `code` for command `exit`: "
                                            "invalid type: integer `256`, expected a whole number from 0 to 255"))
        self.assertEqual(app.wait(30), 7)
        with open(os.path.join(self.home.data_dir(), "exit.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"saved": "before exit"})

    def test_a_quit_signal_saves_the_stores_and_ends_with_status_0(self):
        # The system asks the application to end: logout or kill, Ctrl+C, a closed terminal.
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number.name):
                steps = [
                    ["store.Store", "load", ["quit.json"]],
                    ["$0", "set", ["signal", number.name]],
                ]
                app, result = self.run_steps(steps)
                self.assertEqual(result(1), (True, None))
                # Sent within the store's automatic-save delay: only the exit work saves it.
                app.proc.send_signal(number)
                self.assertEqual(app.wait(30), 0)
                with open(os.path.join(self.home.data_dir(), "quit.json"), encoding="utf-8") as f:
                    self.assertEqual(json.load(f), {"signal": number.name})
                self.assertFalse(os.path.exists(self.home.socket_path()))
                self.assertFalse(os.path.exists(self.home.socket_path() + ".lock"))

    def test_restart_hands_the_instance_to_a_new_process(self):
        url = f"{self.web.base}/restart.html"
        app = self.start(HOST, DOVRIN_TEST_SITE=url)
        app.wait_line(r"restart-run 1")
        old_pid = app.proc.pid
        new_pid = None
        try:
            self.assertEqual(app.wait(30), 0)
            # The new instance shares the old one's standard output and loads the same page.
            app.wait_line(r"restart-run 2", timeout=30)
            new_pid = wait_for(lambda: listening_socket_owner(self.home.socket_path()), 30,
                               what="an owner of the single-instance socket")
            self.assertNotEqual(new_pid, old_pid)
            visible_window_of(new_pid)
            # Started by its own path, the new instance carries the executable's name (the
            # system keeps its first 15 bytes), as ps, top and pgrep show it.
            with open(f"/proc/{new_pid}/comm", encoding="utf-8") as f:
                self.assertEqual(f.read().rstrip("\n"), os.path.basename(HOST)[:15])
            # A later start hands over to the new instance and ends at once.
            later = self.start(HOST, DOVRIN_TEST_SITE=url)
            self.assertEqual(later.wait(30), 0)
            self.assertFalse(process_gone(new_pid))
        finally:
            if new_pid is None:
                new_pid = listening_socket_owner(self.home.socket_path())
            if new_pid and new_pid != old_pid:
                os.kill(new_pid, signal.SIGTERM)
                wait_for(lambda: process_gone(new_pid), 30, what="the new instance to end")
