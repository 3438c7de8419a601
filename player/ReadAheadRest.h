#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

/** Holds the read-ahead thread still while the output rests.

    A transport's buffer with nothing new to read still asks every 100 ms, and a TimeSliceThread
    wakes every 500 ms whatever its clients say. While resting, this client is called and does
    not return until woken: the thread sleeps, and the buffer keeps what it read. Anything that
    moves the place to read, or may play, wakes it first.

    Message thread: rest(), wake(). The read-ahead thread: useTimeSlice(). */
class ReadAheadRest : public juce::TimeSliceClient
{
public:
    explicit ReadAheadRest (juce::TimeSliceThread& readAheadThread);
    ~ReadAheadRest() override;

    /** The thread stops at its next turn, until wake(). */
    void rest();

    /** The thread goes on at once (also before it is asked to end). */
    void wake();

    int useTimeSlice() override;

private:
    juce::TimeSliceThread& thread;
    std::atomic<bool> resting { false };
    juce::WaitableEvent woken;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ReadAheadRest)
};
