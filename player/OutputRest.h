#pragma once

#include "analysis/DisplayTimer.h"
#include "device/OutputDevice.h"
#include "player/ReadAheadRest.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <array>

/** The output's rest: once nothing plays and every display has settled, the sound server holds
    no running stream of ours and can suspend the sound card, and the read-ahead thread is held
    still (ReadAheadRest); Play, a load or a seek ends it. Message thread only. */
class OutputRest
{
public:
    /** The displays whose settling the rest waits for. */
    using Displays = std::array<DisplayTimer*, 6>;

    OutputRest (juce::TimeSliceThread& readAheadThread, juce::AudioDeviceManager& deviceManager);

    /** Rests when nothing plays and every display has settled. */
    void restWhenSettled (bool playing, const Displays& displays);

    /** Ends the output's rest, and the read-ahead thread's. */
    void wakeOutput();

    /** The read-ahead thread goes on at once: a new place or file is read ahead, rested or not. */
    void wakeReadAhead();

    /** The program's own output device, or nullptr while another (or none) is open. */
    OutputDevice* getOutputDevice() const;

private:
    juce::AudioDeviceManager& deviceManager;
    ReadAheadRest readAheadRest; // holds the read-ahead thread still while the output rests

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OutputRest)
};
