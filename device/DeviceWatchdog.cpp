#include "device/DeviceWatchdog.h"

DeviceWatchdog::DeviceWatchdog (juce::AudioDeviceManager& deviceManagerToWatch, const RealtimeCallback& callbackToWatch)
    : deviceManager (deviceManagerToWatch),
      callback (callbackToWatch)
{
    startTimer (1000);
}

DeviceWatchdog::~DeviceWatchdog()
{
    stopTimer();
}

void DeviceWatchdog::timerCallback()
{
    // No device from the start (none on this machine) is not ours to change.
    if (deviceManager.getCurrentAudioDevice() == nullptr && ! closedByUs)
        return;

    const auto count = callback.getCallbackCount();

    if (deviceManager.getCurrentAudioDevice() != nullptr && count != lastCount)
    {
        lastCount = count;
        silentSeconds = 0;
        return;
    }

    if (++silentSeconds < silentSecondsAllowed)
        return;

    silentSeconds = 0;
    closedByUs = true;
    deviceManager.closeAudioDevice();
    deviceManager.restartLastAudioDevice();

    if (deviceManager.getCurrentAudioDevice() != nullptr)
    {
        closedByUs = false;
        ++restarts;
    }
}
