"""The installed application: `cmake --install` puts the executable, its desktop entry and its icon
under the usual folders of a prefix; the entry is valid, and the program that its Exec line names
starts with a window of the entry's class that shows the entry's icon."""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import zlib

from harness import BUILD_DIR, E2ETest

ENTRY = "share/applications/dovrin.desktop"
ICON = "share/icons/hicolor/32x32/apps/dovrin.png"


def desktop_entry(path):
    """The keys of the [Desktop Entry] group."""
    keys, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line:
                key, value = line.split("=", 1)
                keys[key] = value
    return keys


def png_rgba(path):
    """Width, height and RGBA bytes of a PNG of 8-bit RGBA rows without filters."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature"
    pos, chunks = 8, {}
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, f"bad CRC in {kind!r}"
        chunks[kind] = chunks.get(kind, b"") + body
        pos += 12 + length
    width, height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    assert (depth, colour) == (8, 6), "not 8-bit RGBA"
    raw = zlib.decompress(chunks[b"IDAT"])
    stride = width * 4 + 1
    assert all(raw[row * stride] == 0 for row in range(height)), "a filtered row"
    return width, height, b"".join(raw[row * stride + 1:(row + 1) * stride] for row in range(height))


def window_icon_rgba(wid):
    """The first icon of the window's _NET_WM_ICON (ARGB words) as width, height and RGBA bytes."""
    out = subprocess.run(["xprop", "-id", str(wid), "-notype", "32c", "_NET_WM_ICON"], capture_output=True,
                         text=True, check=True).stdout
    words = [int(w) for w in re.findall(r"\d+", out.split("=", 1)[1])]
    width, height = words[0], words[1]
    rgba = bytearray()
    for argb in words[2:2 + width * height]:
        rgba += bytes(((argb >> 16) & 0xff, (argb >> 8) & 0xff, argb & 0xff, argb >> 24))
    return width, height, bytes(rgba)


class InstallTest(E2ETest):
    def test_the_installed_entry_starts_the_installed_program_with_its_class_and_icon(self):
        prefix = tempfile.mkdtemp(prefix="dovrin-install-")
        self.addCleanup(shutil.rmtree, prefix, True)
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True, capture_output=True)

        installed = sorted(os.path.relpath(os.path.join(d, f), prefix) for d, _, fs in os.walk(prefix) for f in fs)
        self.assertEqual(installed, ["bin/dovrin", ENTRY, ICON])
        self.assertTrue(os.access(os.path.join(prefix, "bin/dovrin"), os.X_OK))

        entry_path = os.path.join(prefix, ENTRY)
        check = subprocess.run(["desktop-file-validate", entry_path], capture_output=True, text=True)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        entry = desktop_entry(entry_path)
        self.assertEqual((entry["Type"], entry["Name"]), ("Application", "Dovrin"))
        self.assertEqual(entry["Icon"] + ".png", os.path.basename(ICON))

        # Started as the desktop would: the Exec line's program, found on a PATH that leads with
        # the prefix's programs.
        argv = entry["Exec"].split()
        program = shutil.which(argv[0], path=os.path.join(prefix, "bin") + os.pathsep + os.environ["PATH"])
        self.assertEqual(program, os.path.join(prefix, "bin/dovrin"))
        app = self.start(program, args=argv[1:])
        wid = app.window()
        wm_class = subprocess.run(["xprop", "-id", str(wid), "WM_CLASS"], capture_output=True, text=True,
                                  check=True).stdout
        self.assertEqual(re.findall(r'"([^"]*)"', wm_class)[1], entry["StartupWMClass"])
        # The desktop shows the icon that the window has.
        self.assertEqual(png_rgba(os.path.join(prefix, ICON)), window_icon_rgba(wid))
