/*
 * Declares a device type with a single, fixed output that hands its clock on to the devices it
 * creates.
 */
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

class OutputClock;

/** The device type the program registers first with its device manager: one device, the
    desktop's default output (device/OutputDevice.h). */
class OutputDeviceType : public juce::AudioIODeviceType
{
public:
    static constexpr const char* typeName = "Desktop output";
    /* createDevice() compares names with this exact text, so a name stored earlier stops matching
       once it changes. */
    static constexpr const char* deviceName = "Default output";

    explicit OutputDeviceType (OutputClock& clockToReport);
    ~OutputDeviceType() override;

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override;
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override;

private:
    /* Held by reference: the clock must outlive this object. */
    OutputClock& clock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OutputDeviceType)
};
