#include "device/DeviceWatchdog.h"
#include "timing/OutputRest.h"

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

void DeviceWatchdog::resume()
{
    if (isTimerRunning())
        return;

    lastCount = callback.getCallbackCount();
    silentSeconds = 0;
    startTimer (1000);
}

void DeviceWatchdog::timerCallback()
{
    // A device whose thread rests is alive and silent on purpose: nothing to watch until resume().
    if (OutputRest::instance().isResting())
    {
        stopTimer();
        return;
    }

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

    // The setup is kept from the device that worked: a reopen that fails leaves the manager
    // with no device names, so restartLastAudioDevice() could never try again.
    if (! closedByUs)
        lastWorkingSetup = deviceManager.getAudioDeviceSetup();

    closedByUs = true;
    deviceManager.closeAudioDevice();
    deviceManager.setAudioDeviceSetup (lastWorkingSetup, false);

    if (deviceManager.getCurrentAudioDevice() != nullptr)
    {
        closedByUs = false;
        ++restarts;
    }
}
