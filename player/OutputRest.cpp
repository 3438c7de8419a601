/*
 * Rests the output device and the read-ahead thread together, but can wake the thread alone.
 */
#include "player/OutputRest.h"

OutputRest::OutputRest (juce::TimeSliceThread& readAheadThread, juce::AudioDeviceManager& manager)
    : deviceManager (manager),
      readAheadRest (readAheadThread)
{
}

void OutputRest::restWhenSettled (bool playing, const Displays& displays)
{
    if (playing)
        return;

    // One display still moving puts the whole rest off until a later call.
    for (auto* display : displays)
        if (! display->isSettled())
            return;

    if (auto* output = getOutputDevice())
        output->setResting (true);

    readAheadRest.rest();
}

void OutputRest::wakeOutput()
{
    readAheadRest.wake();

    if (auto* output = getOutputDevice())
        output->setResting (false);
}

void OutputRest::wakeReadAhead()
{
    readAheadRest.wake();
}

OutputDevice* OutputRest::getOutputDevice() const
{
    // The cast gives nullptr for no device as for another type, so callers test the result.
    return dynamic_cast<OutputDevice*> (deviceManager.getCurrentAudioDevice());
}
