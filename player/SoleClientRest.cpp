#include "player/SoleClientRest.h"

SoleClientRest::SoleClientRest (juce::TimeSliceThread& threadToHold)
    : thread (threadToHold)
{
    thread.addTimeSliceClient (this, lookAgainMs);
}

SoleClientRest::~SoleClientRest()
{
    // Removing a client that is being called waits for the call to end: the wake ends it, and
    // one that has not begun waiting yet sees the flag, or the wake still pending.
    ending.store (true);
    thread.notify();
    thread.removeTimeSliceClient (this);
}

int SoleClientRest::useTimeSlice()
{
    if (thread.getNumClients() == 1 && ! ending.load() && ! thread.threadShouldExit())
        thread.wait (-1);

    return lookAgainMs;
}
