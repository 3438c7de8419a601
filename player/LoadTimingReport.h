#pragma once

/** Opt-in for scripts/bench-compare: with ARDAVEL_REPORT_WAVEFORM=1 in the environment, lines
    such as "file chosen 1234.567" on standard output, stamped with the monotonic clock, so that
    the time the dialog takes to hand over a file can be told from the time the waveform takes. */
namespace LoadTimingReport
{
    /** Prints the event and the time now, when the report is on; does nothing otherwise. */
    void note (const char* event);
} // namespace LoadTimingReport
