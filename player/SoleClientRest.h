#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

/** Holds a TimeSliceThread still while nothing but this client is on it.

    A TimeSliceThread with no work still wakes every 500 ms. The waveform's cache thread has work
    only while a file is scanned (and for 3 s after, until the scan lets its reader go); then this
    client, called with no other on the thread, waits for the thread's own wake-up, which the next
    client added (the next file's scan) or the thread's end gives.

    Any thread: construction and destruction (not the thread's own). The thread: useTimeSlice(). */
class SoleClientRest : public juce::TimeSliceClient
{
public:
    explicit SoleClientRest (juce::TimeSliceThread& threadToHold);
    ~SoleClientRest() override;

    int useTimeSlice() override;

    /** How often the client looks again while others have work. */
    static constexpr int lookAgainMs = 250;

private:
    juce::TimeSliceThread& thread;
    std::atomic<bool> ending { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SoleClientRest)
};
