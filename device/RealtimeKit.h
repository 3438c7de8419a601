#pragma once

/** Real-time scheduling for a thread of this process, as a desktop grants it: directly when the
    process may (CAP_SYS_NICE, or an RLIMIT_RTPRIO high enough), else through RTKit
    (org.freedesktop.RealtimeKit1 on the system bus), which desktops run for exactly this.

    Never on the audio thread itself: asking RTKit is a round trip on the bus. */
class RealtimeKit
{
public:
    /** Moves the thread of that kernel id (of this process) into real-time scheduling at
        `priority`: SCHED_FIFO when the process may do it itself, else RTKit's SCHED_RR, at the
        highest priority RTKit allows if that is lower. A thread already real-time is left alone.
        True when it runs real-time. Never throws; where neither way is open (no system bus, no
        RTKit, a refusal) the thread keeps its normal scheduling. A bus or an RTKit that does not
        answer costs the caller 0.6 s at most.

        Through RTKit this also lowers the process's RLIMIT_RTTIME to RTKit's maximum, as RTKit
        asks: a real-time thread of the process that then runs that long without sleeping is
        killed. */
    static bool makeRealtime (int threadId, int priority);
};
