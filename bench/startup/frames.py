#!/usr/bin/python3
# Watches the X window named exactly NAME and prints, on standard output, the
# seconds since this script was told to start (the line "go" on standard
# input) at which each of these was first on screen:
#   "page <s>"  the page's own ground with the brand's green mark (the
#               loading look, or a gate);
#   "app <s>"   the signed-in app screen in the light theme: its white cards
#               and the conversation list's names in the sidebar.
# frames.py NAME [app]: with "app" it goes on until the app screen shows.
import os
import subprocess
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11  # noqa: E402

CANVAS = (0xEB, 0xEB, 0xEB)
name = sys.argv[1]
want_app = len(sys.argv) > 2 and sys.argv[2] == "app"
display = Gdk.Display.get_default()


def near(pixel, colour, slack=3):
    return all(abs(a - b) <= slack for a, b in zip(pixel, colour))


def window_id():
    out = subprocess.run(["xdotool", "search", "--name", "^" + name + "$"], capture_output=True, text=True).stdout
    ids = out.split()
    return int(ids[-1]) if ids else None


def picture(wid):
    window = GdkX11.X11Window.foreign_new_for_display(display, wid)
    if window is None:
        return None
    return Gdk.pixbuf_get_from_window(window, 0, 0, window.get_width(), window.get_height())


def read(pixbuf):
    data = pixbuf.get_pixels()
    stride = pixbuf.get_rowstride()
    step = pixbuf.get_n_channels()

    def at(x, y):
        i = y * stride + x * step
        return data[i], data[i + 1], data[i + 2]

    return pixbuf.get_width(), pixbuf.get_height(), at


def page_drawn(pixbuf):
    # Most of the lower half is the canvas, and the mark's green shows.
    width, height, at = read(pixbuf)
    ground = green = total = 0
    for y in range(height // 2, height, 8):
        for x in range(0, width, 8):
            total += 1
            if near(at(x, y), CANVAS):
                ground += 1
    for y in range(height // 4, height * 3 // 4, 2):
        for x in range(width // 4, width * 3 // 4, 2):
            r, g, b = at(x, y)
            if g > 140 and g > r + 60 and g > b + 30:
                green += 1
    return total and ground / total > 0.6 and green > 20


def app_drawn(pixbuf):
    # The white cards of the app (the conversation's header, the open row,
    # the composer) beside the sidebar's list, whose names show as dark text.
    width, height, at = read(pixbuf)
    white = total = 0
    for y in range(0, height, 4):
        for x in range(0, width, 4):
            total += 1
            if near(at(x, y), (255, 255, 255), 0):
                white += 1
    text = 0
    for y in range(100, height // 2, 2):
        for x in range(10, min(280, width), 2):
            if max(at(x, y)) < 90:
                text += 1
    return white / total > 0.04 and text > 50


# KAVRI_BENCH_FRAMES=DIR keeps each sighted frame there, to look at.
keep = os.environ.get("KAVRI_BENCH_FRAMES")


def sighted(what, now, pixbuf):
    print("%s %.4f" % (what, now), flush=True)
    if keep:
        pixbuf.savev(os.path.join(keep, "%s-%s.png" % (name.replace(" ", "-"), what)), "png", [], [])


sys.stdin.readline()
start = time.monotonic()
seen_page = False
while True:
    wid = window_id()
    pixbuf = picture(wid) if wid else None
    if pixbuf is not None:
        now = time.monotonic() - start
        if not seen_page and page_drawn(pixbuf):
            seen_page = True
            sighted("page", now, pixbuf)
            if not want_app:
                break
        if want_app and app_drawn(pixbuf):
            if not seen_page:
                sighted("page", now, pixbuf)
            sighted("app", now, pixbuf)
            break
    else:
        time.sleep(0.005)
