#!/usr/bin/python3
"""A user's editor for the benches: a GTK text view that publishes its text
over the accessibility bus. Prints "focused" whenever the window becomes
active with the view focused and "chars N" after each change (lengths only)."""
import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

window = Gtk.Window(title="bench editor")
window.set_default_size(600, 300)
view = Gtk.TextView()
window.add(view)
buffer = view.get_buffer()
buffer.connect("changed", lambda b: print("chars", b.get_char_count(), flush=True))


def on_active(*_):
    if window.is_active():
        view.grab_focus()
        print("focused", flush=True)


window.connect("notify::is-active", on_active)
window.connect("destroy", Gtk.main_quit)
window.show_all()
window.present()
print("started", flush=True)
Gtk.main()
