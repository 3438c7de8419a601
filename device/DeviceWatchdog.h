#pragma once

#include "device/RealtimeCallback.h"

/** Reopens the audio device when it stops calling back.

    JUCE 7.0.5 workaround: the framework's ALSA thread ends for good when a write fails and cannot be recovered,
    as happens when the sound server restarts or drops a client it thinks is stuck, and it
    tells nobody: the device stays "open", the transport stops advancing and nothing is heard
    again. Once a second this looks at how many callbacks the device has made; after a few
    seconds without one it closes the device and opens the same setup again, and keeps trying
    while that fails.

    Message thread only.
*/
class DeviceWatchdog : private juce::Timer
{
public:
    /** Seconds without a callback before the device counts as dead: longer than the two
        seconds the ALSA thread may legitimately wait for room in the output. */
    static constexpr int silentSecondsAllowed = 3;

    DeviceWatchdog (juce::AudioDeviceManager& deviceManagerToWatch, const RealtimeCallback& callbackToWatch);
    ~DeviceWatchdog() override;

    /** Looks again, counting from now, after the output rested: a resting output
        (timing/OutputRest.h) makes no callbacks on purpose, and the watchdog stops looking
        when it sees one. */
    void resume();

    /** How many times the device has been reopened. */
    int getRestartCount() const noexcept { return restarts; }

private:
    void timerCallback() override;

    juce::AudioDeviceManager& deviceManager;
    const RealtimeCallback& callback;
    juce::AudioDeviceManager::AudioDeviceSetup lastWorkingSetup;
    juce::uint32 lastCount = 0;
    int silentSeconds = 0, restarts = 0;
    bool closedByUs = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceWatchdog)
};
