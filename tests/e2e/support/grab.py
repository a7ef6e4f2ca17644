#!/usr/bin/python3
# Writes the picture of one X window (as the screen shows it) to standard
# output as PNG: grab.py WINDOW-ID. Under Xvfb nothing composites, so this is
# what the program drew.
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11  # noqa: E402

display = Gdk.Display.get_default()
if display is None:
    sys.exit("grab.py: no display")
window = GdkX11.X11Window.foreign_new_for_display(display, int(sys.argv[1], 0))
if window is None:
    sys.exit("grab.py: no window " + sys.argv[1])
pixbuf = Gdk.pixbuf_get_from_window(window, 0, 0, window.get_width(), window.get_height())
if pixbuf is None:
    sys.exit("grab.py: the window is not viewable")
ok, data = pixbuf.save_to_bufferv("png", [], [])
sys.stdout.buffer.write(data)
