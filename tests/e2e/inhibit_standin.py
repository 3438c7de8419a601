#!/usr/bin/python3
"""Stand-ins for the services a player asks to keep the system from suspending, on private buses
where neither runs: the desktop portal's Inhibit on the session bus, or logind's on the system bus.

Each answers as the real one does (the portal with a request object, closed to let go; logind with
a file descriptor, closed to let go) and writes one line per event to the log it is given:
"inhibit WHAT REASON" when asked, "release" when let go, so that a test can tell when an inhibit
was held. Prints "ready" once it owns its name.

    /usr/bin/python3 tests/e2e/inhibit_standin.py portal|logind LOG
"""

import os
import sys

from gi.repository import Gio, GLib

# The interfaces as the real services declare them (only what a player calls).
INTERFACES = Gio.DBusNodeInfo.new_for_xml("""
<node>
  <interface name="org.freedesktop.portal.Inhibit">
    <method name="Inhibit">
      <arg type="s" name="window" direction="in"/><arg type="u" name="flags" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
  </interface>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" name="what" direction="in"/><arg type="s" name="who" direction="in"/>
      <arg type="s" name="why" direction="in"/><arg type="s" name="mode" direction="in"/>
      <arg type="h" name="pipe_fd" direction="out"/>
    </method>
  </interface>
</node>""")
PORTAL = INTERFACES.lookup_interface("org.freedesktop.portal.Inhibit")
REQUEST = INTERFACES.lookup_interface("org.freedesktop.portal.Request")
LOGIND = INTERFACES.lookup_interface("org.freedesktop.login1.Manager")


class StandIn:
    def __init__(self, log_path):
        self.log = open(log_path, "a", buffering=1)
        self.count = 0
        self.requests = {}

    def write(self, text):
        self.log.write(text + "\n")

    def portal_inhibit(self, connection, sender, path, interface, method, parameters, invocation):
        _, flags, options = parameters.unpack()
        self.count += 1
        handle = f"/org/freedesktop/portal/desktop/request/{sender[1:].replace('.', '_')}/ardavel{self.count}"
        self.requests[handle] = connection.register_object(handle, REQUEST, self.portal_close, None, None)
        self.write(f"inhibit flags={flags} {options.get('reason', '')}")
        invocation.return_value(GLib.Variant("(o)", (handle,)))

    def portal_close(self, connection, sender, path, interface, method, parameters, invocation):
        registration = self.requests.pop(path, None)
        if registration is not None:
            connection.unregister_object(registration)
        self.write("release")
        invocation.return_value(None)

    def logind_inhibit(self, connection, sender, path, interface, method, parameters, invocation):
        what, who, why, mode = parameters.unpack()
        # As logind: the caller holds one end of a pipe, and closing it lets go.
        read_end, write_end = os.pipe()
        fds = Gio.UnixFDList()
        fds.append(write_end)
        os.close(write_end)
        self.write(f"inhibit {what}:{mode} {why}")

        def let_go(fd, condition):
            os.close(fd)
            self.write("release")
            return False

        GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, read_end, GLib.IOCondition.HUP | GLib.IOCondition.ERR, let_go)
        invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)


def main():
    kind, log_path = sys.argv[1], sys.argv[2]
    stand_in = StandIn(log_path)
    loop = GLib.MainLoop()
    if kind == "portal":
        bus, name, path, interface, handler = (Gio.BusType.SESSION, "org.freedesktop.portal.Desktop",
                                               "/org/freedesktop/portal/desktop", PORTAL, stand_in.portal_inhibit)
    else:
        bus, name, path, interface, handler = (Gio.BusType.SYSTEM, "org.freedesktop.login1",
                                               "/org/freedesktop/login1", LOGIND, stand_in.logind_inhibit)

    def acquired(connection, owned):
        print("ready", flush=True)

    def connected(connection, owned):
        connection.register_object(path, interface, handler, None, None)

    Gio.bus_own_name(bus, name, Gio.BusNameOwnerFlags.NONE, connected, acquired, lambda connection, owned: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
