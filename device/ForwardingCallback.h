#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

/** A device callback that passes every call on to another one.

    The wrappers the device calls instead of the player (real-time promotion, timing) each
    add a little work around the player's own callback; deriving from this keeps the plain
    passing-on in one place, so each wrapper overrides only the calls it adds to and calls
    the base from there.

    The wrapped callback may be set after construction, because the process-wide timer
    exists before it knows what it times. Until then the device calls go nowhere, except
    that the output is cleared so that the device never plays what was left in its buffers.

    Audio thread: audioDeviceIOCallbackWithContext() (no allocation, no lock). Other calls
    come from the thread that opens or closes the device.
*/
class ForwardingCallback : public juce::AudioIODeviceCallback
{
public:
    ForwardingCallback();
    explicit ForwardingCallback (juce::AudioIODeviceCallback& callbackToWrap);
    ~ForwardingCallback() override;

    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                           int numInputChannels,
                                           float* const* outputChannelData,
                                           int numOutputChannels,
                                           int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;
    void audioDeviceError (const juce::String& errorMessage) override;

protected:
    /** Sets the callback the calls go to; only before the device starts calling. */
    void setWrappedCallback (juce::AudioIODeviceCallback& callback) noexcept { inner = &callback; }

    /** The callback the calls go to, or nullptr while there is none. */
    juce::AudioIODeviceCallback* getWrappedCallback() const noexcept { return inner; }

private:
    juce::AudioIODeviceCallback* inner = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ForwardingCallback)
};
