#!/usr/bin/python3
"""The desktop side of the native session test, as a user (or a screen reader) would work it:
controls of a running application pressed by their accessible names through AT-SPI, so the test
needs neither screen coordinates nor a hook inside the program; and a window of one known colour
painted on the screen for the capture to pick up.

    desktop.py press APPLICATION NAME [SECONDS]  press the first control so named; exits 0 when
                                                 pressed, 1 when none appeared within SECONDS (20)
    desktop.py find APPLICATION NAME [SECONDS]   the same without pressing it
    desktop.py dump APPLICATION                  print the application's tree of named objects
    desktop.py paint X Y WIDTH HEIGHT RRGGBB     show an undecorated window of that colour there
                                                 until ended (prints "shown" once it is mapped)
"""
import sys
import time

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib  # noqa: E402


def applications(name):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and name in (app.get_name() or ''):
            yield app


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node, depth
    try:
        count = node.get_child_count()
    except GLib.Error:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except GLib.Error:
            continue
        yield from walk(child, depth + 1)


def enabled(node):
    return node.get_state_set().contains(Atspi.StateType.ENABLED)


def find(application, name):
    for app in applications(application):
        for node, _ in walk(app):
            try:
                if node.get_name() == name and enabled(node) and Atspi.Accessible.get_action_iface(node) is not None:
                    return node
            except GLib.Error:
                continue
    return None


def press(application, name, seconds, act=True):
    deadline = time.monotonic() + seconds
    while True:
        node = find(application, name)
        if node is not None:
            try:
                if act:
                    Atspi.Action.do_action(node, 0)
                return 0
            except GLib.Error:
                pass  # the control went away meanwhile: look again
        if time.monotonic() > deadline:
            print(f'no enabled control named "{name}" in {application}', file=sys.stderr)
            return 1
        time.sleep(0.2)


def dump(application):
    for app in applications(application):
        for node, depth in walk(app):
            try:
                state = '' if enabled(node) else ' (disabled)'
                print('  ' * depth + f'{node.get_role_name()}: {node.get_name()}{state}')
            except GLib.Error:
                continue
    return 0


def paint(x, y, width, height, colour):
    gi.require_version('Gtk', '3.0')
    from gi.repository import Gtk  # noqa: E402
    window = Gtk.Window(type=Gtk.WindowType.POPUP)  # placed where asked, even under a window manager
    window.move(x, y)
    window.set_default_size(width, height)
    css = Gtk.CssProvider()
    css.load_from_data(('window { background-color: #%s; background-image: none; }' % colour).encode())
    window.get_style_context().add_provider(css, Gtk.STYLE_PROVIDER_PRIORITY_USER)
    window.connect('map-event', lambda *_: print('shown', flush=True))
    window.show_all()
    Gtk.main()
    return 0


def main(argv):
    if len(argv) >= 4 and argv[1] == 'press':
        return press(argv[2], argv[3], float(argv[4]) if len(argv) > 4 else 20.0)
    if len(argv) >= 4 and argv[1] == 'find':
        return press(argv[2], argv[3], float(argv[4]) if len(argv) > 4 else 20.0, act=False)
    if len(argv) == 3 and argv[1] == 'dump':
        return dump(argv[2])
    if len(argv) == 7 and argv[1] == 'paint':
        return paint(*map(int, argv[2:6]), argv[6])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
