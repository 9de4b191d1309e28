"""A small window at X,Y whose whole area is a drag source of the given
files (text/uri-list), for the end-to-end run's drop. Needs PyGObject with
GTK 3 (Debian: python3-gi, gir1.2-gtk-3.0); prints "ready" once it is shown.

usage: e2e_dragsrc.py X Y FILE...
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    x, y = int(sys.argv[1]), int(sys.argv[2])
    uris = [GLib.filename_to_uri(p, None) for p in sys.argv[3:]]
    win = Gtk.Window(title="e2e-drag-source")
    win.set_decorated(False)
    win.set_default_size(160, 160)
    win.move(x, y)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="drag me"))
    win.add(box)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    box.drag_source_add_uri_targets()
    box.connect("drag-data-get", lambda w, ctx, sel, info, t: sel.set_uris(uris))
    win.connect("destroy", Gtk.main_quit)

    def shown(*_):
        print("ready", flush=True)
    win.connect("map-event", shown)
    win.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
