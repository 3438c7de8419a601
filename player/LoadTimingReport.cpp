/*
 * Prints time-stamped event lines on standard output when an environment variable asks for them.
 */
#include "player/LoadTimingReport.h"

#include <juce_core/juce_core.h>

#include <cstdio>

void LoadTimingReport::note (const char* event)
{
    // Looked up once, at the first call; later changes go unnoticed.
    static const bool on = juce::SystemStats::getEnvironmentVariable ("ARDAVEL_REPORT_WAVEFORM", {}) == "1";

    if (! on)
        return;

    std::printf ("%s %.3f\n", event, juce::Time::getMillisecondCounterHiRes() / 1000.0);
    // Piped output is buffered, so without this a waiting script would see the line late.
    std::fflush (stdout);
}
