#pragma once

#include "device/OutputBackend.h"
#include "device/OutputRenderer.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <memory>

class OutputClock;

/** The program's own output device: two output channels, no inputs, through the first of
    PipeWire, PulseAudio and ALSA's default device that opens (ARDAVEL_OUTPUT=pipewire, pulseaudio
    or alsa names one alone).

    The backend keeps its stream while the device is open, through a sound server that goes away
    and comes back; the device's callback is simply not called meanwhile. Between Stop and Play the
    player lets the output rest (setResting()): the stream stops on the server, which can then
    suspend the sink, and starts again at the next Play without a new stream.

    Message thread, as every juce::AudioIODevice.
*/
class OutputDevice : public juce::AudioIODevice
{
public:
    static constexpr int defaultBlockFrames = 1024;

    OutputDevice (const juce::String& deviceName, const juce::String& deviceTypeName, OutputClock& clock);
    ~OutputDevice() override;

    /** The backends tried, in order, as their names: ARDAVEL_OUTPUT's one, or all three. */
    static juce::StringArray getBackendOrder();

    //==============================================================================
    juce::StringArray getOutputChannelNames() override;
    juce::StringArray getInputChannelNames() override;
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override;

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                       double sampleRate, int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override;
    void start (juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    bool isPlaying() override;
    juce::String getLastError() override;

    int getCurrentBufferSizeSamples() override;
    double getCurrentSampleRate() override;
    int getCurrentBitDepth() override;
    juce::BigInteger getActiveOutputChannels() const override;
    juce::BigInteger getActiveInputChannels() const override;
    int getOutputLatencyInSamples() override;
    int getInputLatencyInSamples() override;

    //==============================================================================
    /** While resting the stream is stopped on the server and nothing is rendered. */
    void setResting (bool shouldRest);
    bool isResting() const noexcept { return resting; }

    /** What mixers show as the stream's name: the playing file's title. */
    void setMediaName (const juce::String& title);

    /** While nothing on screen follows what is heard, the output may hold more and wake less
        (OutputBackend::setRelaxed); kept for every backend opened later. */
    void setRelaxed (bool shouldRelax);

    /** The open backend's name ("PipeWire", "PulseAudio", "ALSA"), or empty when closed. */
    juce::String getBackendName() const;

    /** False while the sound server is away. */
    bool isConnected() const;

private:
    std::unique_ptr<OutputBackend> makeBackend (const juce::String& name);
    void updateActive();

    OutputRenderer renderer;
    std::unique_ptr<OutputBackend> backend;
    OutputBackend::Properties properties;
    juce::AudioIODeviceCallback* callback = nullptr;
    double rate = 0.0;
    int blockFrames = defaultBlockFrames;
    bool resting = false;
    bool relaxed = false;
    juce::String lastError;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OutputDevice)
};
