#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

/** Holds the read-ahead thread still while the output rests.

    A transport's buffer with nothing new to read still asks every 100 ms, and a TimeSliceThread
    wakes every 500 ms whatever its clients say. While resting, this client is called and waits
    for the thread's own wake-up, so the thread sleeps and the buffer keeps what it read. Anyone
    who needs the thread notifies it (a buffer being prepared or moved to a new place, a client
    added, the thread asked to end), which ends the rest at once; wake() does too.

    Message thread: rest(), wake(). The read-ahead thread: useTimeSlice(). */
class ReadAheadRest : public juce::TimeSliceClient
{
public:
    explicit ReadAheadRest (juce::TimeSliceThread& readAheadThread);
    ~ReadAheadRest() override;

    /** The thread stops at its next turn, until it is needed again. */
    void rest();

    /** The thread goes on at once. */
    void wake();

    int useTimeSlice() override;

private:
    juce::TimeSliceThread& thread;
    std::atomic<bool> resting { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ReadAheadRest)
};
