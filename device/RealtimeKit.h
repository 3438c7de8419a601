#pragma once

/** Real-time scheduling for a thread of this process, as a desktop grants it: directly when the
    process may (CAP_SYS_NICE, or an RLIMIT_RTPRIO high enough), else through RTKit
    (org.freedesktop.RealtimeKit1 on the system bus), which desktops run for exactly this.

    Never on the audio thread itself: asking RTKit is a round trip on the bus. */
class RealtimeKit
{
public:
    /** Moves the thread of that kernel id into SCHED_FIFO at `priority` (or the highest RTKit
        allows, if lower); a thread already real-time is left alone. True when it runs real-time. */
    static bool makeRealtime (int threadId, int priority);
};
