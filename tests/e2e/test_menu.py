"""The menu service from a remote page: a menu bar that replaces the Edit menu, driven from the
keyboard (F10, the arrow keys, an accelerator) and a context menu popped up at the pointer, each
choice checked by the events the page logs; refusals of bad input; and the menu bar that outlives
its page, whose choices then reach the next page."""

import os
import subprocess

from harness import HOST, E2ETest, FIXTURES, active_window, visible_windows, wait_for, window_info


class MenuServiceTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.web = self.gated_site(os.path.join(FIXTURES, "site"))

    def test_menu_bar_accelerators_context_menu_and_navigation(self):
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{self.web.base}/menus.html")
        self.assertTrue(app.console("menu-ready"))
        wid = app.window()
        self.assertEqual(app.console("menu-replaced"), ["Edit"])
        self.assertTrue(app.console("menu-found"))
        refusals = app.console("menu-refusals")
        self.assertEqual(refusals[:3], [
            'menu.new: the accelerator "CmdOrCtrl+Shift" does not end in one letter or digit',
            'menu.append: the normal "save" is in a menu already: remove it there first',
            "invalid args `icon` for command `new`: invalid type: string, expected an image: an Image, its resource id, "
            "or the bytes of an image file",
        ])
        self.assertRegex(refusals[3], r"^no menu is open under the resource id \d+$")  # a closed item
        self.assertEqual(refusals[4], 4)  # the File menu as it was
        wait_for(lambda: active_window() == wid, what="the focused window")

        def key(*keys):
            subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], check=True)

        def heard(what, count):
            return app.logged("menu-" + what, count)[-1]

        def choose(*walk):
            """F10 opens the bar's first menu, File; the arrow keys walk its items."""
            before = visible_windows()
            key("F10")
            wait_for(lambda: visible_windows() > before, what="the File menu")
            key(*walk, "Return")
            wait_for(lambda: visible_windows() == before, what="the File menu closing")

        choose("Down")  # Save
        self.assertEqual(heard("action", 1), "save")
        self.assertEqual(heard("event", 1), "save")
        choose("Down", "Down")  # Dark, checked by the choice
        self.assertTrue(heard("checked", 1))
        self.assertEqual(heard("event", 2), "dark")
        choose("Down", "Down")  # Dark again: no longer checked
        self.assertFalse(heard("checked", 2))
        choose("Down", "Down", "Down")  # past the separator: Star
        self.assertEqual(heard("action", 2), "star")
        key("ctrl+shift+s")
        self.assertEqual(heard("action", 3), "save")
        self.assertEqual(heard("event", 5), "save")

        # A context menu at the pointer: the page's context-menu click pops it up.
        info = window_info(wid)
        subprocess.run(["xdotool", "mousemove", str(info["x"] + 200), str(info["y"] + 200)], check=True)
        before = visible_windows()
        subprocess.run(["xdotool", "click", "3"], check=True)
        self.assertTrue(app.console("menu-popped"))
        wait_for(lambda: visible_windows() > before, what="the context menu")
        key("Down", "Return")
        self.assertEqual(heard("action", 4), "context-item")
        self.assertEqual(heard("event", 6), "context-item")

        # The page goes; the menu bar stays, and its choices reach the next page's listeners.
        self.gates.add("navigate")
        app.wait_line("menu-next-ready")
        key("ctrl+shift+s")
        self.assertEqual(app.logged("menu-next-event", 1), ["save"])
        choose("Down", "Down")
        self.assertEqual(app.logged("menu-next-event", 2), ["save", "dark"])
        self.assertEqual(len(app.logged("menu-event", 6)), 6)
        self.assertFalse([line for line in app.all_lines if "menu-event" in line and "next" not in line][6:])

    def test_a_page_cannot_send_the_shells_own_events(self):
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{self.web.base}/forge.html")
        result = app.console("forge-result")

        def refused(name):
            return {"ok": False, "value": f"the event `{name}` is sent by the shell only: a page may listen for it but "
                                          "not send it"}
        self.assertEqual(result, {
            "tried": {
                "click": refused("menu://click"),
                "clickToAll": refused("menu://click"),
                "tray": refused("tray://event"),
                "closeRequested": refused("window://close-requested"),
                "resized": refused("window://resized"),
                "watch": refused("fs://watch"),
                "store": refused("store://change"),
                "theme": refused("app://theme-changed"),
                # A page's answer to a close request is its own to send.
                "closeRefused": {"ok": True, "value": None},
                "own": {"ok": True, "value": None},
            },
            # No forged click ran the item's action, nor reached the page's listener.
            "ran": [],
            "heard": [],
        })

