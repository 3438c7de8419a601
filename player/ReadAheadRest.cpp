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
    resting.store (false);
    woken.signal();
}

int ReadAheadRest::useTimeSlice()
{
    while (resting.load() && ! thread.threadShouldExit())
        woken.wait (-1);

    // Off the thread's list until the next rest.
    return -1;
}
