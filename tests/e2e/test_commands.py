"""The six page commands from a real page: answers, rejections, progress events and files on
disk; and the same names refused to a remote page."""

import json
import os
import signal
import urllib.parse

from harness import FIXTURES, HOST, LOCAL, PageCallTest, process_gone, wait_for


class CommandsTest(PageCallTest):
    def test_run_command_answers_with_output_or_error_text(self):
        calls = [
            ["run_command", {"command": "printf 'out\\n'; printf 'err' >&2"}],
            ["run_command", {"command": "printf 'bad news' >&2; exit 3"}],
            ["run_command", {"command": "printf '\\377ok'"}],
            ["run_command", {}],
        ]
        _, r = self.run_calls("app://localhost/index.html", calls)
        self.assertEqual(r[0], [(True, "out\n")])
        self.assertEqual(r[1], [(False, "bad news")])
        self.assertEqual(r[2], [(True, "\ufffdok")])
        self.assertEqual(r[3], [(False, "invalid args `command` for command `run_command`: "
                                       "command run_command missing required key command")])

    def test_a_command_ends_on_sigterm_like_any_program(self):
        # The application handles the quit signals itself; a program it starts must get neither
        # its handlers nor a blocked or ignored signal.
        pid_file = os.path.join(self.home.root, "child.pid")
        command = f"echo $$ > '{pid_file}'; exec sleep 600"
        app, _ = self.run_calls("app://localhost/index.html", [["run_command", {"command": command}]], count=0)

        def sleeping_child():
            try:
                with open(pid_file) as f:
                    pid = int(f.read())
                with open(f"/proc/{pid}/comm") as f:
                    return f.read().strip() == "sleep" and pid
            except (OSError, ValueError):
                return None
        pid = wait_for(sleeping_child, what="the command's sleep")
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        self.assertEqual(int(status["SigBlk"], 16), 0)
        # Signals 1 to 31: the C library's spawn leaves its own two internal signals (32, 33),
        # which no program sends, ignored in every child.
        self.assertEqual(int(status["SigIgn"], 16) & 0x7fffffff, 0)
        self.assertEqual(int(status["SigCgt"], 16), 0)

        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: process_gone(pid), what="the command to end")
        # It failed, with its empty standard error; the application runs on.
        line = app.wait_line(r"call-result ")
        self.assertEqual(json.loads(line.split("call-result ", 1)[1]), {"i": 0, "ok": False, "value": ""})
        self.assertIsNone(app.proc.poll())

    def test_open_url_hands_the_address_to_the_default_handler(self):
        folder, record = self.home.fake_launcher(0)
        address = "https://example.invalid/a b?q=1"
        _, r = self.run_calls("app://localhost/index.html", [["open_url", {"url": address}]],
                              PATH=folder + os.pathsep + os.environ["PATH"])
        self.assertEqual(r[0], [(True, None)])
        with open(record) as f:
            self.assertEqual(f.read(), address + "\n")

    def test_open_url_reports_a_failing_launcher(self):
        folder, _ = self.home.fake_launcher(4)
        _, r = self.run_calls("app://localhost/index.html", [["open_url", {"url": "mailto:x@example.invalid"}]],
                              PATH=folder + os.pathsep + os.environ["PATH"])
        ok, text = r[0][0]
        self.assertFalse(ok)
        self.assertRegex(text, r'^Launcher "xdg-open" "mailto:x@example.invalid" failed with exit status: 4$')

    def test_download_writes_the_file_and_reports_each_chunk(self):
        body = bytes(range(256)) * 12000  # about 3 MiB: several chunks

        def payload(h):
            h.send_response(200)
            h.send_header("Content-Length", str(len(body)))
            h.end_headers()
            h.wfile.write(body)

        site = self.site(os.path.join(FIXTURES, "site"), {"/files/data.bin": payload})
        target = os.path.join(self.home.root, "target")
        os.makedirs(target)
        open(os.path.join(target, "data.bin"), "wb").close()  # taken: the download picks another name
        query = urllib.parse.urlencode({"url": f"{site.base}/files/data.bin", "savePath": target,
                                        "fileId": 'id "1"\n'})
        app = self.start(HOST, DOVRIN_TEST_SITE=f"app://localhost/download.html?{query}", DOVRIN_TEST_ASSETS=LOCAL)
        result = app.console("download-result", timeout=60)
        self.assertEqual((result["ok"], result["value"]), (True, None))
        saved = app.wait_line(r"^save_path: ", stream="out")
        path = saved[len("save_path: "):]
        self.assertEqual(os.path.dirname(path), target)
        self.assertNotEqual(os.path.basename(path), "data.bin")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), body)
        self.assertEqual(os.path.getsize(os.path.join(target, "data.bin")), 0)

        # Events travel apart from the answer: wait for the last one.
        app.wait_line(r'progress .*"downloaded":%d[,}]' % len(body))
        events = [json.loads(l.split("progress ", 1)[1]) for l in app.all_lines if "progress {" in l]
        self.assertGreater(len(events), 1)
        self.assertTrue(all(e["event"] == "download_progress" for e in events))
        payloads = [e["payload"] for e in events]
        self.assertTrue(all(p["fileId"] == 'id "1"\n' and p["total"] == len(body) for p in payloads))
        downloaded = [p["downloaded"] for p in payloads]
        self.assertEqual(downloaded, sorted(downloaded))
        self.assertEqual(downloaded[-1], len(body))
        self.assertLessEqual(result["events"], len(events))

    def test_remote_page_is_refused_all_six(self):
        names = ["get_env_var", "get_exe_dir", "find_port", "open_url", "run_command", "download_file"]
        _, r = self.run_calls(f"{self.web.base}/remote.html", [[n, {}] for n in names])
        for i, name in enumerate(names):
            self.assertEqual(r[i], [(False, f"Command {name} not allowed by ACL")])
