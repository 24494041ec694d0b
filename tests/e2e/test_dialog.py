"""The dialog service from a remote page, its dialogs driven from outside with xdotool: picked
files become readable (their neighbours do not), a typed save target writable; the answers of
ask and confirm; and the page's other calls answered while a dialog is open."""

import json
import os
import subprocess
import urllib.parse

from harness import HOST, E2ETest, FIXTURES, wait_for


def dialog_window(title):
    """The visible window of that title, or None."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"],
                       capture_output=True, text=True)
    ids = r.stdout.split()
    return ids[0] if ids else None


def keys(*names):
    subprocess.run(["xdotool", "key", "--clearmodifiers", *names], check=True)


def type_text(text):
    subprocess.run(["xdotool", "type", "--clearmodifiers", "--delay", "20", text], check=True)


class DialogTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.web = self.gated_site(os.path.join(FIXTURES, "site"))

    def run_steps(self, steps):
        url = f"{self.web.base}/dialog.html?" + urllib.parse.urlencode({"steps": json.dumps(steps)})
        # The file chooser keeps its settings in memory, not in the private home's dconf.
        app = self.start(HOST, DOVRIN_TEST_SITE=url, GSETTINGS_BACKEND="memory")

        def result(i, timeout=60.0):
            line = app.wait_line(r'step-result \{"i":%d,' % i, timeout)
            r = json.loads(line.split("step-result ", 1)[1])
            return r["ok"], r["value"]
        return app, result

    def focused_dialog(self, title):
        """Waits for the dialog of that title and gives it the keyboard."""
        wid = wait_for(lambda: dialog_window(title), what=f'the dialog "{title}"')
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], check=False)
        wait_for(lambda: subprocess.run(["xdotool", "getactivewindow"], capture_output=True,
                                        text=True).stdout.strip() == wid, what=f'"{title}" focused')
        return wid

    def choose(self, title, path, select):
        """Types `path` into the file dialog of that title (after the keys `select`, which put
        the keyboard in its text field with the text selected) and accepts it. Keys sent while
        the dialog is still settling may be lost: then it is still open, and the path is typed
        again."""
        for attempt in range(5):
            wid = self.focused_dialog(title)
            keys(*select)
            type_text(path)
            keys("Return")
            try:
                wait_for(lambda: dialog_window(title) is None, timeout=10, what=f'"{title}" closed')
                return
            except AssertionError:
                if attempt == 4:
                    raise

    def click_button(self, title, index, count):
        """Clicks the button `index` of the `count` buttons that fill the bottom of the message
        dialog of that title, from the left."""
        wid = self.focused_dialog(title)
        geometry = dict(line.split("=", 1) for line in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True).stdout.split())
        width, height = int(geometry["WIDTH"]), int(geometry["HEIGHT"])
        subprocess.run(["xdotool", "mousemove", "--window", wid, str(width * (2 * index + 1) // (2 * count)),
                        str(height - 14), "click", "1"], check=True)

    def test_picked_files_are_readable_and_a_typed_save_target_writable(self):
        picks = os.path.join(self.home.root, "picks")
        os.makedirs(picks)
        chosen, neighbour = os.path.join(picks, "chosen.txt"), os.path.join(picks, "neighbour.txt")
        for path in (chosen, neighbour):
            with open(path, "w") as f:
                f.write(os.path.basename(path))
        saved = os.path.join(picks, "saved.txt")
        steps = [
            ["dialog", "open", [{"title": "Pick a note", "defaultPath": picks}]],       # 0
            ["fs", "readTextFile", [chosen]],                                          # 1
            ["fs", "readTextFile", [neighbour]],                                       # 2
            ["dialog", "open", [{"title": "Dismiss me"}]],                             # 3
            ["dialog", "save", [{"title": "Save the note", "defaultPath": picks}]],    # 4
            ["fs", "writeTextFile", [saved, "saved by the page"]],                     # 5
            ["fs", "readTextFile", [saved]],                                           # 6
        ]
        app, result = self.run_steps(steps)

        self.choose("Pick a note", chosen, ["ctrl+l", "ctrl+a"])
        self.assertEqual(result(0), (True, chosen))
        self.assertEqual(result(1), (True, "chosen.txt"))
        self.assertEqual(result(2), (False, f'fs.read_text_file: the path "{neighbour}" is outside the allowed scope of the '
                                            "file-system service"))

        self.focused_dialog("Dismiss me")
        keys("Escape")
        self.assertEqual(result(3), (True, None))
        wait_for(lambda: dialog_window("Dismiss me") is None, what="the dismissed dialog gone")

        self.choose("Save the note", saved, ["ctrl+a"])
        self.assertEqual(result(4), (True, saved))
        self.assertEqual(result(5), (True, None))
        with open(saved) as f:
            self.assertEqual(f.read(), "saved by the page")
        # Saving lets the page write the file, not read it.
        self.assertEqual(result(6), (False, f'fs.read_text_file: the path "{saved}" is outside the allowed scope of the '
                                            "file-system service"))

    def test_ask_and_confirm_answer_while_the_page_goes_on_and_a_second_dialog_is_refused(self):
        steps = [
            ["dialog", "ask", ["Go on?", {"title": "Question one"}], {"wait": False}],  # 0
            ["$gate", "shown"],                                                        # 1
            ["path", "basename", ["/notes/today.txt"]],                                # 2
            ["dialog", "message", ["Me too"]],                                         # 3
            ["$gate", "answered"],                                                     # 4
            ["dialog", "ask", ["Go on?", {"title": "Question two", "noLabel": "Stop"}]],  # 5
            ["dialog", "confirm", ["Sure?", {"title": "Question three"}]],             # 6
            ["dialog", "confirm", ["Really?", {"title": "Question four"}]],            # 7
        ]
        app, result = self.run_steps(steps)

        self.focused_dialog("Question one")
        self.gates.add("shown")
        self.assertEqual(result(2), (True, "today.txt"))
        self.assertEqual(result(3), (False, 'dialog.message: the window "main": a dialog is already open '
                                            "there; it must close before another opens"))
        self.assertIsNotNone(dialog_window("Question one"), "the first dialog is still open")
        keys("Return")
        self.assertEqual(result(0), (True, True))
        self.gates.add("answered")

        self.click_button("Question two", 0, 2)  # "Stop", left of "Yes"
        self.assertEqual(result(5), (True, False))

        self.focused_dialog("Question three")
        keys("Return")
        self.assertEqual(result(6), (True, True))

        self.focused_dialog("Question four")
        keys("Escape")
        self.assertEqual(result(7), (True, False))

    def test_a_dialog_closes_when_the_frame_that_asked_for_it_goes(self):
        # A frame of another origin (localhost, beside the page's 127.0.0.1) asks; then the page
        # removes it. Nobody is left for the choice: the dialog closes, and the window takes the
        # page's own next one.
        frame = f"http://localhost:{self.web.port}/dialog_frame.html?" + urllib.parse.urlencode({"title": "From the frame"})
        steps = [
            ["$frame", "add", [frame]],                                      # 0
            ["$gate", "shown"],                                              # 1
            ["$frame", "remove", []],                                        # 2
            ["dialog", "message", ["After it", {"title": "After the frame"}]],  # 3
        ]
        app, result = self.run_steps(steps)
        self.focused_dialog("From the frame")
        self.gates.add("shown")
        self.assertEqual(result(2), (True, None))
        wait_for(lambda: dialog_window("From the frame") is None, what="the frame's dialog closed")
        self.focused_dialog("After the frame")
        keys("Return")
        self.assertEqual(result(3), (True, "OK"))
        self.assertFalse([line for line in app.all_lines if "frame-answer" in line], "the choice reached a frame that went")

    def test_a_window_that_closes_with_a_dialog_open_ends_cleanly(self):
        steps = [
            ["window", "getCurrentWindow", []],                                        # 0
            ["dialog", "confirm", ["Leave?", {"title": "Open at the end"}], {"wait": False}],  # 1
            ["$gate", "shown"],                                                        # 2
            ["$0", "destroy", []],                                                     # 3
        ]
        app, result = self.run_steps(steps)
        self.focused_dialog("Open at the end")
        self.gates.add("shown")
        # The dialog goes with its window, its call answered as cancelled, and the application,
        # its last window gone, ends as usual.
        self.assertEqual(app.wait(), 0)
        self.assertIsNone(dialog_window("Open at the end"))
        self.assertFalse([line for line in app.err_lines if "ended without an answer" in line or "CRITICAL" in line],
                         "\n".join(app.err_lines[-20:]))
