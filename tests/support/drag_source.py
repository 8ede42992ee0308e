"""A window of another program that a test drags an address from.

Shows a small window at the screen's top left corner whose contents can be
dragged (left button), offering the address given as a URI list and as
text. Prints "ready" once it is shown and "drag-end" after each drag.
Run with Debian's python3 (python3-gi, gir1.2-gtk-3.0).
"""
import sys

import gi

gi.require_version('Gdk', '3.0')
gi.require_version('Gtk', '3.0')
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

URI_LIST, TEXT = 0, 1


def main():
    uri = sys.argv[1]
    window = Gtk.Window(title='drag source')
    window.move(0, 0)
    window.set_default_size(120, 80)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label='drag me'))
    window.add(box)
    targets = [Gtk.TargetEntry.new('text/uri-list', 0, URI_LIST), Gtk.TargetEntry.new('text/plain', 0, TEXT)]
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, targets, Gdk.DragAction.COPY | Gdk.DragAction.LINK)

    def data_get(_widget, _context, data, info, _time):
        if info == URI_LIST:
            data.set_uris([uri])
        else:
            data.set_text(uri, -1)

    def say(text):
        print(text, flush=True)
        return False

    box.connect('drag-data-get', data_get)
    box.connect('drag-end', lambda *_: say('drag-end'))
    window.connect('destroy', Gtk.main_quit)
    # The window is mapped before it is drawn: a moment for that.
    window.connect('map-event', lambda *_: GLib.timeout_add(200, say, 'ready'))
    window.show_all()
    Gtk.main()


if __name__ == '__main__':
    main()
