# A Python program with GTK 3 (PyGObject) that opens the window library and
# runs two waits, a press-the-key window and a transaction window; a GLib
# timeout inside each window's main loop finds the window and closes it from
# another thread.
#   python3 gtk_host.py library animation
import ctypes
import sys
import threading

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def popup_shown():
    return any(w.get_window_type() == Gtk.WindowType.POPUP and w.get_mapped()
               for w in Gtk.Window.list_toplevels())


def main():
    library, animation = sys.argv[1], sys.argv[2].encode()
    lib = ctypes.CDLL(library)
    lib.gtkShow.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p]
    lib.gtkShow.restype = ctypes.c_int
    lib.gtkShowTrans.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_int,
                                 ctypes.c_char_p]
    lib.gtkShowTrans.restype = ctypes.c_int
    lib.gtkClose.argtypes = []
    lib.gtkClose.restype = None

    area = b"Payee:Li Si\0Amount:100.00\0\0"
    items = (b"\x02\x00\x01" + len(area).to_bytes(2, "big") + area +
             b"\x00\x02\x00\x01\x0c\x00\x03\x00\x02\x00\x02\x00\x04\x00\x01\x02")

    window = Gtk.Window(title="host")
    window.show_all()
    failures = 0
    for wait in (1, 2):
        state = {"seen": False, "closer": None}

        def probe():
            if not state["seen"] and popup_shown():
                state["seen"] = True
                state["closer"] = threading.Timer(0.3, lib.gtkClose)
                state["closer"].start()
            return True

        source = GLib.timeout_add(100, probe)
        if wait == 1:
            result = lib.gtkShow(b"1033.qm", 30, animation)
        else:
            result = lib.gtkShowTrans("Check the transaction".encode(), items, len(items), 30,
                                      animation)
        GLib.source_remove(source)
        if state["closer"] is not None:
            state["closer"].join()
        gone = not popup_shown()
        print(f"wait {wait} result {result} seen {int(state['seen'])} gone {int(gone)}", flush=True)
        if result != 0 or not state["seen"] or not gone:
            failures += 1
    window.destroy()
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
