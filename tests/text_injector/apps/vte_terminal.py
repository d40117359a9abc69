#!/usr/bin/env python3
"""A VTE terminal window running tty_reader.py into the file argv[1]."""
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Vte", "2.91")
from gi.repository import GLib, Gtk, Vte  # noqa: E402

GLib.set_prgname("vte-test-terminal")
out = sys.argv[1]
reader = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tty_reader.py")
win = Gtk.Window(title="murmex-vte")
win.set_default_size(600, 300)
term = Vte.Terminal()
term.spawn_async(Vte.PtyFlags.DEFAULT, None, ["/usr/bin/python3", reader, out], None, GLib.SpawnFlags.DEFAULT,
                 None, None, -1, None, None, None)
term.connect("child-exited", lambda *_: Gtk.main_quit())
win.add(term)
win.connect("destroy", Gtk.main_quit)
win.show_all()
term.grab_focus()
Gtk.main()
