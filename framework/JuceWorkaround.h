#pragma once

/** Every workaround of a JUCE fault is written against the one version it was found in, and
    each place that has one says so with this guard, naming what to look at again:

        ARDAVEL_JUCE_WORKAROUND ("what to re-check");

    Built against any other JUCE, the build stops there, so that no workaround is carried to
    another version unseen: still needed, still right, or given up for what the framework now
    does. It needs nothing but a JUCE header included before it (JUCE_VERSION); the CMake side's
    workarounds have ardavel_juce_workaround (cmake/ArdavelLibraries.cmake). */
#define ARDAVEL_JUCE_WORKAROUND(whatToRecheck) \
    static_assert (JUCE_VERSION == 0x70005, "a workaround written for JUCE 7.0.5, built against another JUCE: re-check " whatToRecheck)
