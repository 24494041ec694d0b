"""The menu service from a remote page: a menu bar that replaces the Edit menu, driven from the
keyboard (F10, the arrow keys, an accelerator) and a context menu popped up at the pointer, each
choice checked by the events the page logs; refusals of bad input; and the menu bar that outlives
its page, whose choices then reach the next page. Shortcuts on keys without modifiers that leave
typing alone; an icon item's text beside its icon; submenus nested to the deepest level allowed."""

import os
import subprocess

from harness import HOST, E2ETest, FIXTURES, active_window, visible_windows, wait_for, window_info

# How deep items may nest below the top of a menu.
MAX_MENU_DEPTH = 16


def key(*keys):
    subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], check=True)


def app_windows():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "^(dovrin|dovrin_test_host)$"],
                       capture_output=True, text=True)
    return set(r.stdout.split())


def screenshot(info):
    """The pixels of a window's area of the screen: width, height, and rows of (r, g, b)."""
    ppm = subprocess.run(["import", "-silent", "-window", "root", "-crop",
                          f"{info['width']}x{info['height']}+{info['x']}+{info['y']}", "+repage", "-depth", "8", "ppm:-"],
                         capture_output=True, check=True, timeout=60).stdout
    magic, width, height, _, data = ppm.split(maxsplit=4)
    width, height = int(width), int(height)
    return width, height, [[tuple(data[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)]
                           for y in range(height)]


def text_beside_red_icon(info):
    """How many dark (text) pixels lie right of the red icon, on the icon's rows."""
    width, height, rows = screenshot(info)
    red = [(x, y) for y in range(height) for x in range(width) if rows[y][x][0] > 200 and max(rows[y][x][1:]) < 60]
    assert red, "no red icon in the menu"
    right = max(x for x, _ in red)
    top, bottom = min(y for _, y in red), max(y for _, y in red)
    return sum(1 for y in range(top, bottom + 1) for x in range(right + 3, width) if sum(rows[y][x]) < 300)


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
            'menu.new: the accelerator "CmdOrCtrl+Shift" does not end in a key: a letter, a digit, F1 to F24 or a '
            "named key such as Delete or PageUp",
            'menu.append: the normal "save" is in a menu already: remove it there first',
            "invalid args `icon` for command `new`: invalid type: string, expected an image: an Image, its resource id, "
            "or the bytes of an image file",
        ])
        self.assertRegex(refusals[3], r"^no menu is open under the resource id \d+$")  # a closed item
        self.assertEqual(refusals[4], 4)  # the File menu as it was
        wait_for(lambda: active_window() == wid, what="the focused window")

        def heard(what, count):
            return app.logged("menu-" + what, count)[-1]

        def choose(*walk):
            """F10 opens the bar's first menu, File; the arrow keys walk its items."""
            before = visible_windows()
            key("F10")
            wait_for(lambda: visible_windows() > before, what="the File menu")
            key(*walk, "Return")
            wait_for(lambda: visible_windows() == before, what="the File menu closing")

        # The icon item shows its text beside its icon.
        before = app_windows()
        key("F10")
        opened = wait_for(lambda: app_windows() - before, what="the File menu")
        self.assertGreater(text_beside_red_icon(window_info(opened.pop())), 20)
        key("Escape", "Escape")
        wait_for(lambda: app_windows() == before, what="the File menu closing")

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

    def test_shortcuts_without_modifiers_take_their_keys_and_leave_typing_alone(self):
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{self.web.base}/menu_keys.html")
        typing = "would take what the user types: a letter, a digit, Space, Plus or Minus needs CmdOrCtrl or Alt"
        self.assertEqual(app.logged("keys-refused", 2), [f'menu.new: the accelerator "E" {typing}',
                                                         f'menu.new: the accelerator "Shift+E" {typing}'])
        self.assertEqual(app.console("keys-ready"), 3)
        wid = app.window()
        wait_for(lambda: active_window() == wid, what="the focused window")

        def typed():
            lines = [line for line in app.all_lines if "keys-typed " in line]
            return lines[-1].split("keys-typed ", 1)[1] if lines else None

        subprocess.run(["xdotool", "type", "--delay", "40", "hello eve E1"], check=True)
        wait_for(lambda: typed() == '"hello eve E1"', what="the typed text in the field")
        key("F5")
        self.assertEqual(app.logged("keys-action", 1), ["refresh"])
        # Delete at the start of the field goes to the item, not the field.
        key("Home")
        key("Delete")
        self.assertEqual(app.logged("keys-action", 2)[-1], "delete")
        key("ctrl+plus")
        self.assertEqual(app.logged("keys-action", 3)[-1], "bigger")
        key("exclam")
        wait_for(lambda: typed() == '"!hello eve E1"', what="the field's text after the shortcuts")

    def test_submenus_nest_to_the_deepest_level_and_go_with_their_page(self):
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{self.web.base}/menu_deep.html?depth={MAX_MENU_DEPTH}")
        self.assertEqual(app.console("deep-refusals"), [
            f'menu.append: the submenu "below" would reach {MAX_MENU_DEPTH + 1} levels deep, deeper than the bound of '
            f"{MAX_MENU_DEPTH} levels",
            "accepted",
        ])
        self.assertEqual(app.console("deep-found"), "Deepest")
        self.assertTrue(app.console("deep-ready"))
        wid = app.window()
        wait_for(lambda: active_window() == wid, what="the focused window")
        # Down the menus of the window's menu bar from the keyboard to the deepest item.
        before = app_windows()
        key("F10")
        wait_for(lambda: app_windows() - before, what="the first menu")
        # At a person's pace: GTK 3's accessibility layer aborts the process when keys open
        # nested submenus faster than its idle handler runs (a fault of GTK's, seen here with a
        # dozen keys 12 ms apart).
        subprocess.run(["xdotool", "key", "--clearmodifiers", "--delay", "150", "Down",
                        *["Right"] * (MAX_MENU_DEPTH - 2), "Return"], check=True)
        self.assertEqual(app.console("deep-action"), "deepest")
        self.gates.add("chosen")
        self.assertEqual(app.console("deep-replaced"), "bar")
        # The chain is the page's alone now: it goes with the page, and the application lives on.
        self.gates.add("navigate")
        app.wait_line("menu-next-ready")
        self.assertIsNone(app.proc.poll())

    def test_a_page_cannot_send_the_shells_own_events(self):
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{self.web.base}/forge.html")
        result = app.console("forge-result")

        def refused(name, command="emit"):
            return {"ok": False, "value": f"event.{command}: the event `{name}` is sent by the shell only: a page may listen for it but "
                                          "not send it"}
        self.assertEqual(result, {
            "tried": {
                "click": refused("menu://click"),
                "clickToAll": refused("menu://click", "emit_to"),
                "tray": refused("tray://event"),
                "closeRequested": refused("window://close-requested", "emit_to"),
                "resized": refused("window://resized"),
                "watch": refused("fs://watch"),
                "store": refused("store://change"),
                "theme": refused("app://theme-changed", "emit_to"),
                # A page's answer to a close request is its own to send.
                "closeRefused": {"ok": True, "value": None},
                "own": {"ok": True, "value": None},
            },
            # No forged click ran the item's action, nor reached the page's listener.
            "ran": [],
            "heard": [],
        })
