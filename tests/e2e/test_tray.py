"""Tray icons from a remote page, on a private session bus with a panel of the test's own: the
icon registers, the panel reads its pixmap, tooltip, title and menu, its activation and a menu
choice reach the page, hiding makes it passive, and removing it takes it off the bus; icons share
one connection, and those past the bound are refused while the application lives on; a frame of
another origin cannot reach the site's icon."""

import json
import os
import shutil
import subprocess
import unittest

from harness import HOST, E2ETest, FIXTURES, open_descriptors, visible_windows, wait_for

# As docs/page-api.md gives it.
MAX_TRAY_ICONS = 128

HERE = os.path.dirname(os.path.abspath(__file__))
# The panel needs the GObject bindings, which the system's Python has.
SYSTEM_PYTHON = "/usr/bin/python3"


def has_bindings():
    if not os.path.exists(SYSTEM_PYTHON):
        return False
    return subprocess.run([SYSTEM_PYTHON, "-c", "import gi"], capture_output=True).returncode == 0


@unittest.skipUnless(shutil.which("dbus-daemon") and has_bindings(), "needs dbus-daemon and python3-gi")
class PanelTest(E2ETest):
    """A private session bus with a panel of the test's own."""

    def setUp(self):
        super().setUp()
        out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             capture_output=True, text=True, check=True).stdout.split("\n")
        self.bus, self.bus_pid = out[0], int(out[1])
        self.panel = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "tray_panel.py")], text=True,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.bus))
        self.assertEqual(json.loads(self.panel.stdout.readline()), {"ready": True})
        self.web = self.gated_site(os.path.join(FIXTURES, "site"))

    def tearDown(self):
        super().tearDown()
        self.panel.stdin.close()
        self.panel.wait(30)
        os.kill(self.bus_pid, 15)

    def ask(self, *request):
        self.panel.stdin.write(json.dumps(list(request)) + "\n")
        self.panel.stdin.flush()
        reply = json.loads(self.panel.stdout.readline())
        self.assertNotIn("error", reply, request)
        return reply["ok"]


class TrayServiceTest(PanelTest):
    def test_icon_registers_shows_its_look_and_menu_takes_clicks_and_goes(self):
        # A folder link in the data folder that leads out of the file-system scope.
        outside = os.path.join(self.home.root, "outside")
        os.makedirs(outside)
        os.makedirs(self.home.data_dir(), exist_ok=True)
        os.symlink(outside, os.path.join(self.home.data_dir(), "out"))
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{self.web.base}/tray.html", DBUS_SESSION_BUS_ADDRESS=self.bus)
        self.assertEqual(app.console("tray-ready"), "main")
        self.assertEqual(app.console("tray-refusals")[:2], [
            'tray.new: a tray icon with the id "main" exists already',
            "invalid args `icon` for command `new`: invalid type: string, expected an image: an Image, its resource id, "
            "or the bytes of an image file",
        ])
        self.assertEqual(app.console("tray-refusals")[2:], [
            'tray.set_temp_dir_path: the path "/" is outside the allowed scope of the file-system service',
            f'tray.set_temp_dir_path: "{self.home.data_dir()}/missing": No such file or directory',
            f'tray.set_temp_dir_path: the path "{self.home.data_dir()}/out" leads to "{outside}", which is outside the '
            "allowed scope of the file-system service",
        ])
        items = self.ask("items")
        self.assertEqual(len(items), 1)
        item = items[0]
        self.assertEqual(self.ask("get", item, "Id"), "main")
        self.assertEqual(self.ask("get", item, "Title"), "Player")
        self.assertEqual(self.ask("get", item, "ToolTip")[2], "Player tip")
        self.assertEqual(self.ask("get", item, "Status"), "Active")
        # RGBA in, ARGB in network byte order out.
        self.assertEqual(self.ask("get", item, "IconPixmap"), [[2, 1, [40, 10, 20, 30, 80, 50, 60, 70]]])
        # And as a file in the folder that the page named, for panels that read icons by name.
        folder = os.path.join(self.home.data_dir(), "icons")
        # Written on the blocking pool, and named to the panel once it is there.
        wait_for(lambda: self.ask("get", item, "IconThemePath") == folder, what="the icon file")
        self.assertTrue(os.path.isfile(os.path.join(folder, self.ask("get", item, "IconName") + ".png")))

        self.ask("call", item, "item", "Activate", "(ii)", [7, 9])
        event = app.logged("tray-event", 1)[0]
        self.assertEqual(event, {"id": "main", "type": "Click", "button": "Left", "buttonState": "Up",
                                 "position": {"x": 7, "y": 9}})

        revision, layout = self.ask("call", item, "menu", "GetLayout", "(iias)", [0, -1, []])
        labels = [(child[0], child[1].get("label")) for child in layout[2]]
        self.assertEqual(labels, [(1, "_Show"), (2, "Mute")])
        self.assertEqual(layout[2][1][1]["toggle-type"], "checkmark")
        self.ask("click", item, 1)
        self.assertEqual(app.logged("tray-click", 1), ["show"])

        self.gates.add("hide")
        app.console("tray-hidden")
        wait_for(lambda: self.ask("get", item, "Status") == "Passive", what="a passive icon")

        self.gates.add("remove")
        # Removing it let the page's handle go as well.
        self.assertRegex(app.console("tray-removed"), r"^no tray is open under the resource id \d+$")
        wait_for(lambda: not self.ask("answers", item), what="the icon leaving the bus")

    def test_icons_share_one_connection_and_those_past_the_bound_are_refused(self):
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{self.web.base}/tray_many.html?bound={MAX_TRAY_ICONS}",
                         DBUS_SESSION_BUS_ADDRESS=self.bus)
        self.assertEqual(app.console("tray-first"), "first")
        before = open_descriptors(app.proc.pid)
        self.gates.add("many")
        self.assertEqual(app.console("tray-many"), {
            "made": MAX_TRAY_ICONS,
            "refusal": f"tray.new: the application has {MAX_TRAY_ICONS} tray icons already, as many as it may have",
        })
        # A connection apiece took a socket and more for each icon: 127 at the least.
        self.assertLess(open_descriptors(app.proc.pid) - before, 16)
        items = self.ask("items")
        self.assertEqual(len(items), MAX_TRAY_ICONS)
        self.assertEqual(len({item.split("/", 1)[0] for item in items}), 1)
        self.assertEqual(self.ask("get", items[-1], "Id"), f"icon{MAX_TRAY_ICONS - 1}")
        self.gates.add("still")
        self.assertEqual(app.console("tray-still"), "first")
        self.assertIsNone(app.proc.poll())

    def test_a_frame_of_another_origin_neither_finds_nor_removes_the_sites_icon(self):
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{self.web.base}/tray_origin.html", DBUS_SESSION_BUS_ADDRESS=self.bus)
        self.assertEqual(app.console("tray-frame"), {
            "found": {"ok": True, "value": None},
            "removed": {"ok": False, "value": 'tray.remove_by_id: the tray icon "main" belongs to a page of another origin'},
        })
        self.assertEqual(app.console("tray-site"), "main")
        items = self.ask("items")
        self.assertEqual(len(items), 1)
        self.assertEqual(self.ask("get", items[0], "Title"), "Site")


class LastSeenWindowTest(PanelTest):
    """When the user closes the last window that they see, the application ends, hidden windows
    with it, after its exit work; a tray icon on the panel keeps it, as a way back."""

    def start_unseen(self, tray):
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{self.web.base}/unseen.html?tray={tray}",
                         DBUS_SESSION_BUS_ADDRESS=self.bus)
        self.assertTrue(app.console("unseen-ready"))
        self.assertTrue(app.console("unseen-hidden-up"))
        return app

    def test_closing_the_last_shown_window_ends_the_application_and_its_hidden_window(self):
        app = self.start_unseen(tray=0)
        app.close_window(app.window())
        self.assertEqual(app.wait(), 0)
        self.assertFalse(os.path.exists(self.home.socket_path()))

    def test_a_tray_icon_on_the_panel_keeps_it_running(self):
        app = self.start_unseen(tray=1)
        self.assertEqual(len(self.ask("items")), 1)
        app.close_window(app.window())
        wait_for(lambda: not visible_windows(), what="no window of the application on screen")
        self.gates.add("after")
        self.assertTrue(app.console("unseen-hidden-alive"))
        self.assertIsNone(app.proc.poll())
