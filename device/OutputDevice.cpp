/*
 * Presents a two-channel, output-only JUCE audio device on top of whichever backend opens first.
 * Opening prepares the renderer, tries the candidates in order and keeps the one that succeeds;
 * from then on the backend draws its blocks through the shared renderer, which start() points at
 * the player's callback. Callback and rest flag together decide whether the stream is active, and
 * updateActive() passes that on whenever either changes. Media name and relaxed state are
 * remembered here, so they can be set before a backend exists and outlive it.
 */
#include "device/OutputDevice.h"
#include "device/AlsaOutput.h"
#include "device/PipeWireOutput.h"
#include "device/PulseOutput.h"
#include "device/RealtimeCallback.h"
#include "device/RealtimeKit.h"

#include <cstdlib>

OutputDevice::OutputDevice (const juce::String& deviceName, const juce::String& deviceTypeName, OutputClock& clock)
    : juce::AudioIODevice (deviceName, deviceTypeName),
      renderer (clock)
{
}

OutputDevice::~OutputDevice()
{
    close();
}

juce::StringArray OutputDevice::getBackendOrder()
{
    const juce::StringArray all { "PipeWire", "PulseAudio", "ALSA" };
    const juce::String chosen (std::getenv ("ARDAVEL_OUTPUT"));

    // Unset or empty gives the full order. A recognised name, in any case, gives that backend
    // alone with no fallback: "alsa" yields just "ALSA". An unrecognised name falls through to the
    // full order.
    if (chosen.isEmpty())
        return all;

    for (const auto& backendName : all)
        if (backendName.equalsIgnoreCase (chosen))
            return { backendName };

    return all;
}

std::unique_ptr<OutputBackend> OutputDevice::makeBackend (const juce::String& backendName)
{
    if (backendName == "PipeWire")
        return std::make_unique<PipeWireOutput> (renderer);

    if (backendName == "PulseAudio")
        return std::make_unique<PulseOutput> (renderer);

    return std::make_unique<AlsaOutput> (renderer);
}

juce::StringArray OutputDevice::getOutputChannelNames()
{
    return { "Left", "Right" };
}

juce::StringArray OutputDevice::getInputChannelNames()
{
    return {};
}

juce::Array<double> OutputDevice::getAvailableSampleRates()
{
    // The sound server converts whatever it is given; 44100 comes first, as JUCE prefers it.
    return { 44100.0, 48000.0, 88200.0, 96000.0 };
}

juce::Array<int> OutputDevice::getAvailableBufferSizes()
{
    return { 256, 512, 1024, 2048 };
}

int OutputDevice::getDefaultBufferSize()
{
    return defaultBlockFrames;
}

juce::String OutputDevice::open (const juce::BigInteger&, const juce::BigInteger& outputChannels,
                                 double sampleRate, int bufferSizeSamples)
{
    close();

    // Only an empty mask is refused: one set bit still opens both channels, because the format
    // below is fixed at two.
    if (outputChannels.countNumberOfSetBits() == 0)
        return lastError = "No output channels asked for";

    rate = sampleRate > 0.0 ? sampleRate : 44100.0;
    blockFrames = bufferSizeSamples > 0 ? bufferSizeSamples : defaultBlockFrames;
    // Done before any backend opens, since each candidate is given this renderer and the same
    // block size.
    renderer.prepare (2, blockFrames);

    const OutputBackend::Format format { rate, 2, blockFrames };
    juce::StringArray reasons;

    for (const auto& backendName : getBackendOrder())
    {
        auto candidate = makeBackend (backendName);
        const auto error = candidate->open (format, properties);

        if (error.isEmpty())
        {
            // Asked for here, off the audio thread: through RTKit it is a round trip on the bus.
            if (const auto thread = candidate->getAudioThreadId(); thread != 0)
                RealtimeKit::makeRealtime (thread, RealtimeCallback::priority);

            backend = std::move (candidate);
            backend->setRelaxed (relaxed);
            lastError = {};
            return {};
        }

        reasons.add (backendName + ": " + error);
    }

    // Reached when no candidate opened: the result joins each reason, as in "PipeWire: x; ALSA:
    // y", and backend stays null, so isOpen() is false.
    return lastError = reasons.joinIntoString ("; ");
}

void OutputDevice::close()
{
    // Stops first, while the backend still exists, so that it is made inactive and the callback
    // hears audioDeviceStopped() before the stream goes.
    stop();

    if (backend != nullptr)
        backend->close();

    backend = nullptr;
}

bool OutputDevice::isOpen()
{
    return backend != nullptr;
}

void OutputDevice::start (juce::AudioIODeviceCallback* newCallback)
{
    if (backend == nullptr || newCallback == nullptr || newCallback == callback)
        return;

    stop();
    // The callback prepares itself before the renderer can reach it and before the stream turns
    // active.
    newCallback->audioDeviceAboutToStart (this);
    callback = newCallback;
    renderer.setCallback (this, callback);
    updateActive();
}

void OutputDevice::stop()
{
    if (callback == nullptr)
        return;

    auto* stopped = callback;
    // Cleared first because updateActive() reads it: the backend goes inactive, then the renderer
    // lets go of the callback, and only then is the callback told.
    callback = nullptr;
    updateActive();
    renderer.setCallback (nullptr, nullptr);
    stopped->audioDeviceStopped();
}

bool OutputDevice::isPlaying()
{
    return callback != nullptr;
}

juce::String OutputDevice::getLastError()
{
    return lastError;
}

int OutputDevice::getCurrentBufferSizeSamples()
{
    return blockFrames;
}

double OutputDevice::getCurrentSampleRate()
{
    return rate;
}

int OutputDevice::getCurrentBitDepth()
{
    return 32;
}

juce::BigInteger OutputDevice::getActiveOutputChannels() const
{
    juce::BigInteger channels;
    channels.setRange (0, backend != nullptr ? 2 : 0, true);
    return channels;
}

juce::BigInteger OutputDevice::getActiveInputChannels() const
{
    return {};
}

int OutputDevice::getOutputLatencyInSamples()
{
    return backend != nullptr ? backend->getLatencyFrames() : 0;
}

int OutputDevice::getInputLatencyInSamples()
{
    return 0;
}

void OutputDevice::setResting (bool shouldRest)
{
    if (resting == shouldRest)
        return;

    // The callback stays registered during a rest, so isPlaying() remains true and waking needs no
    // new start().
    resting = shouldRest;
    updateActive();
}

void OutputDevice::updateActive()
{
    if (backend != nullptr)
        backend->setActive (callback != nullptr && ! resting);
}

void OutputDevice::setMediaName (const juce::String& title)
{
    properties.mediaName = title.isNotEmpty() ? title : juce::String ("Ardavel");

    if (backend != nullptr)
        backend->setMediaName (properties.mediaName);
}

void OutputDevice::setRelaxed (bool shouldRelax)
{
    relaxed = shouldRelax;

    if (backend != nullptr)
        backend->setRelaxed (relaxed);
}

juce::String OutputDevice::getBackendName() const
{
    return backend != nullptr ? backend->getName() : juce::String();
}

bool OutputDevice::isConnected() const
{
    return backend != nullptr && backend->isConnected();
}
