"""The page-command bridge in the real web view: who may call what, the answers and rejections
that reach pages, and a page whose policy forbids every connection."""

import json
import os
import urllib.parse

from harness import HOST, LOCAL, PageCallTest, wait_for


class BridgeTest(PageCallTest):
    def test_local_page_reaches_the_commands_and_gets_the_fixed_texts(self):
        calls = [
            ["get_env_var", {"name": "DOVRIN_E2E_VAR"}],
            ["get_env_var"],
            ["get_env_var", {"Name": "DOVRIN_E2E_VAR"}],
            ["get_env_var", {"name": 5}],
            ["get_env_var", {"name": 1.5}],
            ["no_such_command", {}],
            ["find_port", {}],
            ["plugin:nosuch|thing", {}],
        ]
        _, r = self.run_calls("app://localhost/index.html", calls, DOVRIN_E2E_VAR='a "quoted"\nvalue ✓')
        self.assertEqual(r[0], [(True, 'a "quoted"\nvalue ✓')])
        missing = "invalid args `name` for command `get_env_var`: command get_env_var missing required key name"
        self.assertEqual(r[1], [(False, missing)])
        self.assertEqual(r[2], [(False, missing)])
        self.assertEqual(r[3], [(False, "invalid args `name` for command `get_env_var`: "
                                       "invalid type: integer `5`, expected a string")])
        self.assertEqual(r[4], [(False, "invalid args `name` for command `get_env_var`: "
                                       "invalid type: floating point `1.5`, expected a string")])
        self.assertEqual(r[5], [(False, "Command no_such_command not found")])
        ok, port = r[6][0]
        self.assertTrue(ok)
        self.assertIsInstance(port, int)
        self.assertTrue(1 <= port <= 65535)
        self.assertEqual(r[7], [(False, "Command plugin:nosuch|thing not allowed by ACL")])

    def test_many_calls_at_once_each_get_their_own_answer_and_a_slow_one_holds_up_none(self):
        # Far more calls in one turn than go alone: most travel together.
        release = os.path.join(self.home.root, "release")
        calls = [["get_env_var", {"name": "DOVRIN_E2E_VAR"}] for _ in range(150)]
        slow = 100
        calls[slow] = ["run_command", {"command": f"while [ ! -e '{release}' ]; do sleep 0.05; done; echo slow"}]
        calls[120] = ["get_env_var", {"name": 5}]
        calls[140] = ["no_such_command", {}]
        query = urllib.parse.urlencode({"calls": json.dumps(calls)})
        app = self.start(HOST, DOVRIN_TEST_SITE=f"app://localhost/index.html?{query}", DOVRIN_TEST_ASSETS=LOCAL,
                         DOVRIN_E2E_VAR="value")
        first = app.logged("call-result", 149)
        self.assertNotIn(slow, [r["i"] for r in first])
        answers = {r["i"]: (r["ok"], r["value"]) for r in first}
        self.assertEqual(answers[120], (False, "invalid args `name` for command `get_env_var`: "
                                              "invalid type: integer `5`, expected a string"))
        self.assertEqual(answers[140], (False, "Command no_such_command not found"))
        self.assertEqual({answers[i] for i in answers if i not in (120, 140)}, {(True, "value")})
        open(release, "w").close()
        last = app.logged("call-result", 150)[-1]
        self.assertEqual((last["i"], last["ok"], last["value"]), (slow, True, "slow\n"))

    def test_remote_page_is_refused_the_application_commands(self):
        calls = [["find_port", {}], ["no_such_command", {}], ["get_env_var", {"name": "HOME"}]]
        _, r = self.run_calls(f"{self.web.base}/remote.html", calls)
        self.assertEqual(r[0], [(False, "Command find_port not allowed by ACL")])
        self.assertEqual(r[1], [(False, "Command no_such_command not allowed by ACL")])
        self.assertEqual(r[2], [(False, "Command get_env_var not allowed by ACL")])

    def test_remote_frame_inside_a_local_page_is_refused(self):
        frame_calls = urllib.parse.urlencode({"calls": json.dumps([["find_port", {}]])})
        frame = f"{self.web.base}/remote.html?{frame_calls}"
        _, r = self.run_calls("app://localhost/index.html", [["get_exe_dir", {}]], frame=frame, count=2)
        answers = r[0]
        self.assertIn((False, "Command find_port not allowed by ACL"), answers)
        ok = [value for good, value in answers if good]
        self.assertEqual(len(ok), 1)
        self.assertTrue(os.path.isabs(ok[0]))

    def test_a_page_that_forbids_every_connection_still_reaches_the_bridge(self):
        _, r = self.run_calls("app://localhost/strict.html", [["get_exe_dir", {}]])
        ok, value = r[0][0]
        self.assertTrue(ok, value)
        self.assertEqual(value, os.path.dirname(os.path.realpath(HOST)))

    def test_local_files_open_only_from_local_pages(self):
        folder = os.path.join(self.home.root, "files")
        os.makedirs(folder)
        with open(os.path.join(LOCAL, "calls.js"), "rb") as src, open(os.path.join(folder, "calls.js"), "wb") as dst:
            dst.write(src.read())
        with open(os.path.join(folder, "page.html"), "w") as f:
            f.write('<!doctype html><body><script src="calls.js"></script></body>')
        inner = urllib.parse.urlencode({"calls": json.dumps([["find_port", {}]])})
        frame = f"asset://localhost{folder}/page.html?{inner}"

        # From a local page the file opens, and is itself a local page.
        _, r = self.run_calls("app://localhost/index.html", [["get_exe_dir", {}]], frame=frame, count=2)
        self.assertTrue(all(ok for ok, _ in r[0]), r)
        self.apps[-1].stop()

        # A remote page cannot open it: only its own call is answered.
        app, r = self.run_calls(f"{self.web.base}/remote.html", [["get_exe_dir", {}]], frame=frame)
        self.assertEqual(r[0], [(False, "Command get_exe_dir not allowed by ACL")])
        with self.assertRaises(AssertionError):
            app.wait_line(r"call-result .*\"ok\":true", timeout=3)

    def test_a_value_nested_too_deep_is_refused_and_the_application_lives_on(self):
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{self.web.base}/deep.html", DOVRIN_TEST_ASSETS=LOCAL)

        def results():
            return [json.loads(line.split("deep-result ", 1)[1]) for line in list(app.all_lines)
                    if "deep-result " in line]
        wait_for(lambda: len(results()) == 7 or app.proc.poll() is not None, timeout=60,
                 what="the deep page's seven answers")
        self.assertIsNone(app.proc.poll(), "the application ended:\n" + "\n".join(app.err_lines[-20:]))
        too_deep = "invalid args for command `plugin:{}`: the arguments nest deeper than 1024 levels"
        self.assertEqual(results(), [
            {"step": "set", "ok": False, "value": too_deep.format("store|set")},
            {"step": "emit", "ok": False, "value": too_deep.format("event|emit")},
            {"step": "set-after", "ok": True, "value": None},
            {"step": "get-after", "ok": True, "value": [[1, 2], True]},
            {"step": "set-bound", "ok": True, "value": None},
            {"step": "get-bound", "ok": True, "value": 512},
            {"step": "set-past", "ok": False,
             "value": "invalid args `value` for command `set`: the value nests deeper than 512 levels"},
        ])

    def test_local_files_that_are_no_regular_files_fail_without_holding_up_page_calls(self):
        folder = os.path.join(self.home.root, "files")
        os.makedirs(folder)
        with open(os.path.join(folder, "plain.js"), "w") as f:
            f.write("void 0;")
        os.mkfifo(os.path.join(folder, "fifo.js"))  # nobody ever writes to it
        os.symlink("/dev/zero", os.path.join(folder, "zero.js"))
        scripts = {name: f"asset://localhost{folder}/{name}" for name in ("fifo.js", "zero.js", "plain.js")}

        app, r = self.run_calls("app://localhost/index.html", [["get_exe_dir", {}]], scripts=list(scripts.values()))
        self.assertTrue(r[0][0][0], r)
        loaded = {r["src"]: r["ok"] for r in app.logged("script-result", len(scripts))}
        self.assertEqual(loaded, {scripts["fifo.js"]: False, scripts["zero.js"]: False, scripts["plain.js"]: True})
