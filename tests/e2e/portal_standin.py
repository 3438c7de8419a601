#!/usr/bin/python3
"""A stand-in for the desktop portal's Inhibit on a private session bus, where no portal runs.

Owns org.freedesktop.portal.Desktop, answers Inhibit with a request object as the portal does, and
writes one line per call to the log it is given: "inhibit FLAGS REASON" and "close PATH", so that a
test can tell when an inhibit was held and when it was let go. Prints "ready" once it owns the name.

    /usr/bin/python3 tests/e2e/portal_standin.py LOG
"""

import sys

from gi.repository import Gio, GLib

INHIBIT = Gio.DBusNodeInfo.new_for_xml("""
<node>
  <interface name="org.freedesktop.portal.Inhibit">
    <method name="Inhibit">
      <arg type="s" name="window" direction="in"/>
      <arg type="u" name="flags" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
</node>""").interfaces[0]

REQUEST = Gio.DBusNodeInfo.new_for_xml("""
<node>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
  </interface>
</node>""").interfaces[0]


class Portal:
    def __init__(self, log_path):
        self.log = open(log_path, "a", buffering=1)
        self.count = 0
        self.requests = {}

    def write(self, text):
        self.log.write(text + "\n")

    def on_inhibit(self, connection, sender, path, interface, method, parameters, invocation):
        _, flags, options = parameters.unpack()
        self.count += 1
        handle = f"/org/freedesktop/portal/desktop/request/{sender[1:].replace('.', '_')}/ardavel{self.count}"
        self.requests[handle] = connection.register_object(handle, REQUEST, self.on_close, None, None)
        self.write(f"inhibit {flags} {options.get('reason', '')}")
        invocation.return_value(GLib.Variant("(o)", (handle,)))

    def on_close(self, connection, sender, path, interface, method, parameters, invocation):
        registration = self.requests.pop(path, None)
        if registration is not None:
            connection.unregister_object(registration)
        self.write(f"close {path}")
        invocation.return_value(None)


def main():
    portal = Portal(sys.argv[1])
    loop = GLib.MainLoop()

    def acquired(connection, name):
        print("ready", flush=True)

    def bus(connection, name):
        connection.register_object("/org/freedesktop/portal/desktop", INHIBIT, portal.on_inhibit, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                     bus, acquired, lambda connection, name: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
