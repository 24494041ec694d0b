"""The window service from a remote page: each change checked from outside (xwininfo, xprop) and
by the page's own queries; the monitor of the screen; refusals of bad input; and the close request
that the page refuses once and then allows."""

import json
import os
import re
import struct
import subprocess
import time
import urllib.parse
import zlib

from harness import HOST, E2ETest, FIXTURES, process_gone, screen_size, status_kib, wait_for, window_info


def net_wm_state(wid):
    return subprocess.run(["xprop", "-id", str(wid), "_NET_WM_STATE"], capture_output=True, text=True).stdout


def png(width, height, rgba):
    """A PNG file of RGBA pixels (bytes, row after row)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + rgba[y * width * 4:(y + 1) * width * 4] for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def net_wm_icon(wid):
    """The window's _NET_WM_ICON as (width, height, [ARGB numbers]), or None."""
    out = subprocess.run(["xprop", "-id", str(wid), "-notype", "32c", "_NET_WM_ICON"], capture_output=True,
                         text=True).stdout
    if "=" not in out:
        return None
    numbers = [int(n) for n in out.split("=", 1)[1].replace(",", " ").split()]
    return numbers[0], numbers[1], numbers[2:2 + numbers[0] * numbers[1]]


def outer(info):
    left, right, top, bottom = info["frame"]
    return {"x": info["x"] - left, "y": info["y"] - top,
            "width": info["width"] + left + right, "height": info["height"] + top + bottom}


class WindowServiceTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.web = self.gated_site(os.path.join(FIXTURES, "site"))

    def run_steps(self, steps, **query):
        query["steps"] = json.dumps(steps)
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{self.web.base}/window.html?" + urllib.parse.urlencode(query))

        def result(i, timeout=40.0):
            line = app.wait_line(r'step-result \{"i":%d,' % i, timeout)
            r = json.loads(line.split("step-result ", 1)[1])
            return r["ok"], r["value"]
        return app, result

    def test_a_page_moves_resizes_centres_maximizes_minimizes_and_goes_full_screen(self):
        w = ["$0"]
        steps = [
            ["window", "getCurrentWindow", []],                                        # 0
            ["$0", "setPosition", [100, 120, {"unit": "physical"}]],                   # 1
            ["$0", "setSize", [640, 480, {"unit": "physical"}]],                       # 2
            ["$0", "setTitle", ["Renamed by the page"]],                               # 3
            ["$0", "innerSize", [], {"until": {"width": 640, "height": 480}}],         # 4
            ["$0", "outerPosition", [], {"until": {"x": 100, "y": 120}}],             # 5
            ["$0", "title", []],                                                       # 6
            ["$gate", "center"],                                                       # 7 the test opens it
            ["$0", "center", []],                                                      # 8
            ["$gate", "centred"],                                                      # 9
            ["$0", "outerPosition", []],                                               # 10
            ["$0", "maximize", []],                                                    # 11
            ["$0", "isMaximized", [], {"until": True}],                                # 12
            ["$gate", "minimize"],                                                     # 13
            ["$0", "unmaximize", []],                                                  # 14
            ["$0", "isMaximized", [], {"until": False}],                               # 15
            ["$0", "minimize", []],                                                    # 16
            ["$0", "isMinimized", [], {"until": True}],                                # 17
            ["$gate", "restore"],                                                      # 18
            ["$0", "unminimize", []],                                                  # 19
            ["$0", "isMinimized", [], {"until": False}],                               # 20
            ["$0", "setFullscreen", [True]],                                           # 21
            ["$0", "isFullscreen", [], {"until": True}],                               # 22
            ["$gate", "leave"],                                                        # 23
            ["$0", "setFullscreen", [False]],                                          # 24
            ["$0", "isFullscreen", [], {"until": False}],                              # 25
            ["$0", "isVisible", []],                                                   # 26
        ]
        app, result = self.run_steps(steps)
        wid = app.window()
        self.assertEqual(result(4), (True, {"width": 640, "height": 480}))
        self.assertEqual(result(5), (True, {"x": 100, "y": 120}))
        self.assertEqual(result(6), (True, "Renamed by the page"))
        info = wait_for(lambda: (lambda i: i if (i["width"], i["height"]) == (640, 480) else None)(window_info(wid)),
                        what="640x480 from outside")
        self.assertEqual(info["title"], "Renamed by the page")
        self.assertEqual((outer(info)["x"], outer(info)["y"]), (100, 120))

        self.gates.add("center")
        sw, sh = screen_size()

        def centred():
            o = outer(window_info(wid))
            return o if abs(o["x"] - (sw - o["width"]) // 2) <= 1 and abs(o["y"] - (sh - o["height"]) // 2) <= 1 else None
        o = wait_for(centred, what="the window centred on the screen")
        self.gates.add("centred")
        self.assertEqual(result(10), (True, {"x": o["x"], "y": o["y"]}))

        self.assertEqual(result(12), (True, True))
        wait_for(lambda: "_NET_WM_STATE_MAXIMIZED_HORZ" in net_wm_state(wid), what="maximized from outside")
        self.gates.add("minimize")
        self.assertEqual(result(15), (True, False))
        self.assertEqual(result(17), (True, True))
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in net_wm_state(wid), what="minimized from outside")
        self.gates.add("restore")
        self.assertEqual(result(20), (True, False))
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" not in net_wm_state(wid), what="restored from outside")
        self.assertEqual(result(22), (True, True))
        wait_for(lambda: "_NET_WM_STATE_FULLSCREEN" in net_wm_state(wid), what="full screen from outside")
        wait_for(lambda: (lambda i: (i["x"], i["y"], i["width"], i["frame"]) == (0, 0, sw, (0, 0, 0, 0)))(window_info(wid)),
                 what="the window across the screen without its frame")
        self.gates.add("leave")
        self.assertEqual(result(25), (True, False))
        wait_for(lambda: "_NET_WM_STATE_FULLSCREEN" not in net_wm_state(wid), what="full screen left")
        self.assertEqual(result(26), (True, True))

    def test_monitors_windows_and_refusals(self):
        sw, sh = screen_size()
        steps = [
            ["window", "getCurrentWindow", []],                             # 0
            ["window", "primaryMonitor", []],                               # 1
            ["window", "availableMonitors", []],                            # 2
            ["window", "monitorFromPoint", [10, 10]],                       # 3
            ["window", "monitorFromPoint", [sw + 10, 10]],                  # 4
            ["window", "currentMonitor", []],                               # 5
            ["window", "getAllWindows", []],                                # 6
            ["$0", "setSize", [0, 300]],                                    # 7
            ["$0", "setSize", [sw * 4, 300]],                               # 8
            ["$0", "setPosition", ["left", 3]],                             # 9
            ["$0", "setSize", [300, 200, {"unit": "inches"}]],              # 10
            ["$0", "activityName", []],                                     # 11
            ["$0", "sceneIdentifier", []],                                  # 12
            ["$0", "innerSize", []],                                        # 13
            ["$0", "scaleFactor", []],                                      # 14
            ["$0", "isDecorated", []],                                      # 15
            ["$0", "isResizable", []],                                      # 16
            ["$0", "setResizable", [False]],                                # 17
            ["$0", "isResizable", []],                                      # 18
            ["$0", "setAlwaysOnTop", [True]],                               # 19
            ["$0", "isAlwaysOnTop", []],                                    # 20
            ["$0", "theme", []],                                            # 21
        ]
        app, result = self.run_steps(steps)
        wid = app.window()
        ok, monitor = result(1)
        self.assertTrue(ok, monitor)
        self.assertEqual(monitor["position"], {"x": 0, "y": 0})
        self.assertEqual(monitor["size"], {"width": sw, "height": sh})
        # Openbox reserves nothing on this bare screen: the work area is the whole monitor.
        self.assertEqual(monitor["workArea"], {"position": {"x": 0, "y": 0}, "size": {"width": sw, "height": sh}})
        self.assertEqual(monitor["scaleFactor"], 1)
        self.assertEqual(result(2), (True, [monitor]))
        self.assertEqual(result(3), (True, monitor))
        self.assertEqual(result(4), (True, None))
        self.assertEqual(result(5), (True, monitor))
        ok, windows = result(6)
        self.assertEqual((ok, len(windows)), (True, 1))
        self.assertEqual(result(7), (False, 'window.set_size: the window "main": the size 0x300 is too small: '
                                            'each side must be at least one pixel'))
        self.assertEqual(result(8), (False, f'window.set_size: the window "main": the size {sw * 4}x300 is larger than '
                                            f'the screen ({sw}x{sh} physical pixels)'))
        self.assertEqual(result(9), (False, "invalid args `x` for command `set_position`: invalid type: string, "
                                            "expected a number"))
        self.assertEqual(result(10), (False, 'invalid args `unit` for command `set_size`: invalid value: string "inches", expected one of "logical", "physical"'))
        self.assertEqual(result(11), (False, "window.activity_name: the activity name is not available on this platform"))
        self.assertEqual(result(12), (False, "window.scene_identifier: the scene identifier is not available on this platform"))
        ok, size = result(13)
        info = window_info(wid)
        # The refused changes left the window as it was.
        self.assertEqual((ok, size), (True, {"width": info["width"], "height": info["height"]}))
        self.assertEqual(result(14), (True, 1))
        self.assertEqual(result(15), (True, True))
        self.assertEqual(result(16), (True, True))
        self.assertEqual(result(18), (True, False))
        self.assertEqual(result(20), (True, True))
        wait_for(lambda: "_NET_WM_STATE_ABOVE" in net_wm_state(wid), what="kept above from outside")
        self.assertIn(result(21), [(True, "light"), (True, "dark")])

    def test_the_application_reports_itself_changes_the_theme_and_hides_and_shows_every_window(self):
        steps = [
            ["window", "getCurrentWindow", []],                 # 0
            ["app", "getIdentifier", []],                       # 1
            ["app", "getShellVersion", []],                     # 2
            ["app", "getBundleType", []],                       # 3
            ["app", "supportsMultipleWindows", []],             # 4
            ["$gate", "theme"],                                 # 5 once the page listens
            ["app", "setTheme", ["dark"]],                      # 6
            ["$0", "theme", []],                                # 7
            ["app", "setTheme", ["dusk"]],                      # 8
            ["app", "hide", []],                                # 9
            ["$0", "isVisible", [], {"until": False}],          # 10
            ["$gate", "show"],                                  # 11
            ["app", "show", []],                                # 12
            ["$0", "isVisible", [], {"until": True}],           # 13
        ]
        app, result = self.run_steps(steps)
        wid = app.window()
        self.assertEqual(result(1), (True, self.home.identifier))
        self.assertEqual(result(2), (True, "1.0.0"))
        self.assertEqual(result(3), (True, None))
        self.assertEqual(result(4), (True, True))
        app.wait_line("window-listening")
        self.gates.add("theme")
        self.assertEqual(result(7), (True, "dark"))
        app.wait_line('window-event theme "dark"')
        app.wait_line('window-event app-theme "dark"')
        self.assertEqual(result(8), (False, 'invalid args `theme` for command `set_app_theme`: invalid value: string "dusk", expected one of "light", "dark"'))
        self.assertEqual(result(10), (True, False))
        wait_for(lambda: "IsUnMapped" in subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True,
                                                        text=True).stdout, what="hidden from outside")
        self.gates.add("show")
        self.assertEqual(result(13), (True, True))
        wait_for(lambda: "IsViewable" in subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True,
                                                        text=True).stdout, what="shown from outside")

    def test_a_theme_change_is_told_once_to_every_window_and_setting_the_same_theme_tells_nothing(self):
        # Two windows, each with a page that logs its window's and the application's theme events.
        steps = [
            ["window.Window", "create", ["side", {"url": f"{self.web.base}/window.html"}]],  # 0
            ["$gate", "theme"],                                                              # 1
            ["app", "setTheme", ["dark"]],                                                   # 2
            ["app", "setTheme", ["dark"]],                                                   # 3 the theme in force
            ["app", "setTheme", ["light"]],                                                  # 4
        ]
        app, result = self.run_steps(steps)
        wait_for(lambda: sum("window-listening" in line for line in list(app.all_lines)) == 2, what="both pages listening")
        self.gates.add("theme")
        for i in (2, 3, 4):
            self.assertEqual(result(i), (True, None))
        # Each page hears dark, then light: its light one comes after any second dark one would
        # have, as events reach a page in order, so the first four lines of both pages hold both
        # light ones only when no dark one came twice.
        for marker in ("window-event theme", "window-event app-theme"):
            self.assertEqual(sorted(app.logged(marker, 4)), ["dark", "dark", "light", "light"], marker)

    def test_images_round_trip_and_an_icon_from_png_bytes_reaches_the_window(self):
        # 3x2 pixels: red, green, blue / white, black, half-transparent grey.
        rgba = bytes([255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                      255, 255, 255, 255, 0, 0, 0, 255, 128, 128, 128, 128])
        steps = [
            ["window", "getCurrentWindow", []],                                          # 0
            ["image.Image", "new", [{"$bytes": list(rgba)}, 3, 2]],                       # 1
            ["$1", "size", []],                                                          # 2
            ["$1", "rgba", []],                                                          # 3
            ["image.Image", "new", [{"$bytes": list(rgba[:-1])}, 3, 2]],                 # 4
            ["image.Image", "fromBytes", [{"$bytes": list(png(3, 2, rgba))}]],            # 5
            ["$5", "rgba", []],                                                          # 6
            ["image.Image", "fromBytes", [{"$bytes": [1, 2, 3, 4]}]],                     # 7
            ["$0", "setIcon", [{"$bytes": list(png(3, 2, rgba))}]],                       # 8
            ["$gate", "icon from an Image"],                                             # 9
            ["$0", "setIcon", ["$1"]],                                                   # 10 the same pixels
            ["$1", "close", []],                                                         # 11
            ["$0", "setIcon", ["$1"]],                                                   # 12
            ["$0", "setIcon", ["not an image"]],                                         # 13
            ["app", "defaultWindowIcon", []],                                            # 14
        ]
        app, result = self.run_steps(steps)
        wid = app.window()
        self.assertEqual(result(2), (True, {"width": 3, "height": 2}))
        self.assertEqual(result(3), (True, {"bytes": list(rgba)}))
        self.assertEqual(result(4), (False, "image.new: RGBA bytes of a 3x2 image are 24 bytes (4 a pixel), these are 23"))
        self.assertEqual(result(6), (True, {"bytes": list(rgba)}))
        ok, reason = result(7)
        self.assertFalse(ok)
        self.assertTrue(reason.startswith("image.from_bytes: the bytes are no image that can be read: "), reason)
        self.assertEqual(result(8), (True, None))
        argb = [(a << 24) | (r << 16) | (g << 8) | b for r, g, b, a in zip(*[iter(rgba)] * 4)]
        wait_for(lambda: net_wm_icon(wid) == (3, 2, argb), what="_NET_WM_ICON of the PNG's pixels")
        subprocess.run(["xprop", "-id", str(wid), "-remove", "_NET_WM_ICON"], check=True)
        self.gates.add("icon from an Image")
        self.assertEqual(result(10), (True, None))
        wait_for(lambda: net_wm_icon(wid) == (3, 2, argb), what="_NET_WM_ICON of the Image")
        ok, reason = result(12)
        self.assertFalse(ok)
        self.assertIn("no image is open under the resource id", reason)
        self.assertEqual(result(13), (False, "invalid args `value` for command `set_icon`: invalid type: string, "
                                             "expected an image: an Image, its resource id, or the bytes of an image file"))
        ok, icon = result(14)
        self.assertTrue(ok, icon)
        self.assertTrue(icon is None or isinstance(icon.get("rid"), int), icon)

    def test_small_files_announcing_huge_images_are_refused_at_once_and_decoding_holds_no_other_call(self):
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{self.web.base}/images.html")
        app.wait_line(r"\bping \d+$")
        before = status_kib(app.proc.pid, "VmHWM")
        self.gates.add("bombs")
        side = "is larger than the bound of 8192 pixels a side"
        self.assertEqual(app.console("bombs-done"), [
            {"ok": False, "value": f"image.from_bytes: an image of 16000x16000 pixels {side}"},
            {"ok": False, "value": f"image.from_bytes: an image of 16000x16000 pixels {side}"},
            {"ok": False, "value": f"image.from_bytes: an image of 12000x12000 pixels {side}"},
            {"ok": False, "value": f"invalid args `value` for command `set_icon`: an image of 16000x16000 pixels {side}"},
            {"ok": False, "value": f"invalid args `value` for command `set_icon`: an image of 16000x16000 pixels {side}"},
        ])
        # Decoded, each would have taken a gigabyte or more.
        self.assertLess(status_kib(app.proc.pid, "VmHWM") - before, 100 * 1024)

        # Eight icons at the bound at once (in few bytes): decoded off the main thread, so the other
        # web view's calls go on being answered while they are.
        app.console("heavy-ready", timeout=60)
        self.gates.add("heavy")
        heavy = app.console("heavy-done", timeout=120)
        self.assertEqual(heavy["answers"], [{"ok": True, "value": None}] * 8)
        pings = [int(m.group(1)) for m in map(re.compile(r"\bping (\d+)$").search, list(app.all_lines)) if m]
        meanwhile = [t for t in pings if heavy["sent"] < t < heavy["done"]]
        # Decoded on the main thread, the icons would let a ping through only between two of them.
        self.assertGreater(len(meanwhile), 2 * len(heavy["answers"]), (heavy, pings[-20:]))
        # The icon, scaled to fit, reached the window.
        wait_for(lambda: (net_wm_icon(app.window()) or (0, 0))[:2] == (256, 256), what="a 256x256 _NET_WM_ICON")

    def test_a_close_request_is_refused_by_the_page_then_allowed(self):
        app, _ = self.run_steps([], refuse=1)
        wid = app.window()
        app.wait_line("window-listening")
        app.close_window(wid)
        app.wait_line('window-event close-requested "refused"')
        # Past the bound in which a page may answer, the refused window is still there.
        time.sleep(3)
        self.assertIsNone(app.proc.poll())
        self.assertEqual(window_info(wid)["width"] > 0, True)
        app.close_window(wid)
        app.wait_line('window-event close-requested "allowed"')
        self.assertEqual(app.wait(), 0)
        self.assertTrue(process_gone(app.proc.pid))


if __name__ == "__main__":
    import unittest
    unittest.main()
