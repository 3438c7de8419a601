/*
 * Presents one fixed output and no inputs to the device manager, so there is nothing to scan and 0
 * is the only valid index. Each device created is given the clock this type was constructed with.
 */
#include "device/OutputDeviceType.h"
#include "device/OutputDevice.h"

OutputDeviceType::OutputDeviceType (OutputClock& clockToReport)
    : juce::AudioIODeviceType (typeName),
      clock (clockToReport)
{
}

OutputDeviceType::~OutputDeviceType() = default;

void OutputDeviceType::scanForDevices()
{
}

juce::StringArray OutputDeviceType::getDeviceNames (bool wantInputNames) const
{
    if (wantInputNames)
        return {};

    return { deviceName };
}

int OutputDeviceType::getDefaultDeviceIndex (bool) const
{
    return 0;
}

int OutputDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    // The cast fails for a null device too, which then gives -1.
    return ! asInput && dynamic_cast<OutputDevice*> (device) != nullptr ? 0 : -1;
}

bool OutputDeviceType::hasSeparateInputsAndOutputs() const
{
    return false;
}

juce::AudioIODevice* OutputDeviceType::createDevice (const juce::String& outputDeviceName, const juce::String&)
{
    // An empty name means the one device there is.
    if (outputDeviceName.isNotEmpty() && outputDeviceName != deviceName)
        return nullptr;

    // The device manager owns what this returns.
    return std::make_unique<OutputDevice> (deviceName, typeName, clock).release();
}
