#!/usr/bin/python3
# Prints the application menu of a running program as its accessibility tree
# shows it, as JSON: [{"name", "items": ["-" | {"name", "enabled", "keys"}]}]
# ("keys" is the shortcut the item shows, in GTK's accelerator form).
# menu.py PROGRAM-NAME; the program must run with the accessibility bridge.
import json
import select
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def find_application(name, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            try:
                app = desktop.get_child_at_index(i)
                if app is not None and app.get_name() == name:
                    bars = menu_bars(app)
                    if bars:
                        return bars
            except GLib.Error:
                pass  # an application that has gone, or is going
        pause(0.2)
    return []


def pause(seconds):
    # Under a faked wall clock (libfaketime) time.sleep may refuse its
    # deadline; a wait on no files is a plain relative time-out.
    try:
        time.sleep(seconds)
    except OSError:
        select.select([], [], [], seconds)


def menu_bars(node):
    if node is None:
        return []
    if node.get_role() == Atspi.Role.MENU_BAR:
        return [node]
    found = []
    for i in range(node.get_child_count()):
        found += menu_bars(node.get_child_at_index(i))
    return found


def describe(item):
    if item.get_role() == Atspi.Role.SEPARATOR:
        return "-"
    states = item.get_state_set()
    binding = ""
    action = item.get_action_iface()
    if action is not None:
        # "mnemonic;path;shortcut": the shortcut is the last part. A greyed-out
        # item offers no action, but still tells the shortcut it shows.
        binding = (action.get_key_binding(0) or "").split(";")[-1]
    return {
        "name": item.get_name(),
        "enabled": states.contains(Atspi.StateType.SENSITIVE),
        "keys": binding,
    }


bars = find_application(sys.argv[1], 60)
if not bars:
    sys.exit("menu.py: no menu bar of " + sys.argv[1])
menus = []
for bar in bars:
    for i in range(bar.get_child_count()):
        menu = bar.get_child_at_index(i)
        items = [describe(menu.get_child_at_index(j)) for j in range(menu.get_child_count())]
        menus.append({"name": menu.get_name(), "items": items})
print(json.dumps(menus))
