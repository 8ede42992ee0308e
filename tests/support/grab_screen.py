"""Writes the whole screen of $DISPLAY to standard output as a PNG (8-bit RGB).

What the X server shows, as a person sees it; run with Debian's python3
(python3-gi, gir1.2-gtk-3.0).
"""
import sys

import gi

gi.require_version('Gdk', '3.0')
from gi.repository import Gdk  # noqa: E402


def main():
    root = Gdk.get_default_root_window()
    shot = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    if shot is None:
        sys.exit('the screen could not be read')
    ok, data = shot.save_to_bufferv('png', [], [])
    if not ok:
        sys.exit('the picture could not be written')
    sys.stdout.buffer.write(data)


if __name__ == '__main__':
    main()
