/*
 * Relays the device's calls to the inner callback with their arguments unchanged, and fills the
 * output with silence when there is none. The pointer is plain, neither owned nor synchronised, so
 * the wrapped object must outlive the device's calls.
 */
#include "device/ForwardingCallback.h"

ForwardingCallback::ForwardingCallback() = default;

ForwardingCallback::ForwardingCallback (juce::AudioIODeviceCallback& callbackToWrap)
    : inner (&callbackToWrap)
{
}

ForwardingCallback::~ForwardingCallback() = default;

void ForwardingCallback::audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                                           int numInputChannels,
                                                           float* const* outputChannelData,
                                                           int numOutputChannels,
                                                           int numSamples,
                                                           const juce::AudioIODeviceCallbackContext& context)
{
    if (inner != nullptr)
    {
        inner->audioDeviceIOCallbackWithContext (inputChannelData, numInputChannels,
                                                 outputChannelData, numOutputChannels,
                                                 numSamples, context);
        return;
    }

    // Input is ignored here. A null channel pointer is skipped; each of the others gets numSamples
    // zeros, so two channels of 256 samples take 512 floats.
    for (int channel = 0; channel < numOutputChannels; ++channel)
        if (outputChannelData[channel] != nullptr)
            juce::FloatVectorOperations::clear (outputChannelData[channel], numSamples);
}

void ForwardingCallback::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    // A start that arrives while inner is null is dropped, not replayed once a callback is set.
    if (inner != nullptr)
        inner->audioDeviceAboutToStart (device);
}

void ForwardingCallback::audioDeviceStopped()
{
    if (inner != nullptr)
        inner->audioDeviceStopped();
}

void ForwardingCallback::audioDeviceError (const juce::String& errorMessage)
{
    if (inner != nullptr)
        inner->audioDeviceError (errorMessage);
}
