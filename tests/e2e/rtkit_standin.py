#!/usr/bin/python3
"""A stand-in for RTKit (org.freedesktop.RealtimeKit1) on a private bus given as the system bus.

It grants MakeThreadRealtime as RTKit does, running as root: only for a thread of the calling
process (the bus tells its pid), at a priority from 1 to MaxRealtimePriority, and only when the
process's hard RLIMIT_RTTIME is at most RTTimeUSecMax; the thread is then made SCHED_RR with
SCHED_RESET_ON_FORK. A refusal is org.freedesktop.DBus.Error.AccessDenied, as RTKit answers.
Each call is one line in the log it is given:
"MakeThreadRealtime pid=P thread=T priority=N rttime=R granted|refused: WHY".
Prints "ready" once it owns its name.

    /usr/bin/python3 tests/e2e/rtkit_standin.py LOG [--max-priority N] [--rttime-max USEC]
                                                    [--refuse] [--hang]

--refuse answers every call with a refusal (as a policy that grants nothing); --hang never
answers MakeThreadRealtime (as a daemon that is stuck), though it still logs it.
"""

import argparse
import os

from gi.repository import Gio, GLib

NAME = "org.freedesktop.RealtimeKit1"
PATH = "/org/freedesktop/RealtimeKit1"

# The interface as RTKit declares it (only what a client calls to be made real-time).
INTERFACE = Gio.DBusNodeInfo.new_for_xml("""
<node>
  <interface name="org.freedesktop.RealtimeKit1">
    <method name="MakeThreadRealtime">
      <arg type="t" name="thread" direction="in"/><arg type="u" name="priority" direction="in"/>
    </method>
    <property name="RTTimeUSecMax" type="x" access="read"/>
    <property name="MaxRealtimePriority" type="i" access="read"/>
    <property name="MinNiceLevel" type="i" access="read"/>
  </interface>
</node>""").lookup_interface(NAME)


def hard_rttime(pid):
    """The process's hard RLIMIT_RTTIME in microseconds, None when unlimited."""
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max realtime timeout"):
                hard = line[len("Max realtime timeout"):].split()[1]
                return None if hard == "unlimited" else int(hard)
    return None


class StandIn:
    def __init__(self, args):
        self.args = args
        self.log = open(args.log, "a", buffering=1)
        self.held = []

    def caller_pid(self, connection, sender):
        reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetConnectionUnixProcessID", GLib.Variant("(s)", (sender,)),
                                     GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 1000, None)
        return reply.unpack()[0]

    def why_not(self, pid, thread, priority, rttime):
        if self.args.refuse:
            return "refused by policy"
        if not os.path.exists(f"/proc/{pid}/task/{thread}"):
            return "not a thread of the caller"
        if not 1 <= priority <= self.args.max_priority:
            return f"priority out of 1..{self.args.max_priority}"
        if rttime is None or rttime > self.args.rttime_max:
            return f"RLIMIT_RTTIME not at most {self.args.rttime_max}"
        return None

    def method(self, connection, sender, path, interface, method, parameters, invocation):
        thread, priority = parameters.unpack()
        pid = self.caller_pid(connection, sender)
        rttime = hard_rttime(pid)
        line = f"{method} pid={pid} thread={thread} priority={priority} rttime={rttime}"

        if self.args.hang:
            self.held.append(invocation)
            self.log.write(line + " unanswered\n")
            return

        refusal = self.why_not(pid, thread, priority, rttime)
        if refusal is None:
            try:
                os.sched_setscheduler(thread, os.SCHED_RR | os.SCHED_RESET_ON_FORK, os.sched_param(priority))
            except OSError as error:
                refusal = str(error)

        if refusal is None:
            self.log.write(line + " granted\n")
            invocation.return_value(None)
        else:
            self.log.write(line + f" refused: {refusal}\n")
            invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", refusal)

    def get_property(self, connection, sender, path, interface, name):
        values = {"RTTimeUSecMax": GLib.Variant("x", self.args.rttime_max),
                  "MaxRealtimePriority": GLib.Variant("i", self.args.max_priority),
                  "MinNiceLevel": GLib.Variant("i", -15)}
        return values[name]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    # RTKit's own defaults.
    parser.add_argument("--max-priority", type=int, default=20)
    parser.add_argument("--rttime-max", type=int, default=200000)
    parser.add_argument("--refuse", action="store_true")
    parser.add_argument("--hang", action="store_true")
    stand_in = StandIn(parser.parse_args())
    loop = GLib.MainLoop()

    def connected(connection, name):
        connection.register_object(PATH, INTERFACE, stand_in.method, stand_in.get_property, None)

    def acquired(connection, name):
        print("ready", flush=True)

    Gio.bus_own_name(Gio.BusType.SYSTEM, NAME, Gio.BusNameOwnerFlags.NONE, connected, acquired,
                     lambda connection, name: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
