#include "player/ReadAheadRest.h"

ReadAheadRest::ReadAheadRest (juce::TimeSliceThread& readAheadThread)
    : thread (readAheadThread)
{
}

ReadAheadRest::~ReadAheadRest()
{
    wake();
    thread.removeTimeSliceClient (this);
}

void ReadAheadRest::rest()
{
    if (resting.exchange (true))
        return;

    thread.addTimeSliceClient (this);
}

void ReadAheadRest::wake()
{
    if (resting.exchange (false))
        thread.notify();
}

int ReadAheadRest::useTimeSlice()
{
    // Any notification is someone needing the thread: the rest ends with the first.
    if (resting.load() && ! thread.threadShouldExit())
        thread.wait (-1);

    resting.store (false);
    return -1; // off the thread's list until the next rest
}
