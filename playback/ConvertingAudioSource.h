#pragma once

#include "playback/ChannelFoldDown.h"

#include <atomic>
#include <memory>

struct soxr;

/** Plays a file's source at another rate and folds more than two channels down to stereo.

    It sits between the reader's source and the transport, so the transport's read-ahead
    thread runs it, never the audio thread. Positions and length are counted in samples of the
    output rate: the transport is given that rate as its source's, so its seconds are the
    file's own seconds. Output sample n is the file at n / outputRate seconds exactly: the
    converter's delay is primed away on every seek. A file that needs neither conversion nor
    fold-down passes through untouched. */
class ConvertingAudioSource : public juce::PositionableAudioSource
{
public:
    ConvertingAudioSource (juce::PositionableAudioSource& input, int numInputChannels,
                           double inputRate, double outputRate, const ChannelFoldDown::Speakers& speakers);
    ~ConvertingAudioSource() override;

    /** True when the output is the input itself. */
    bool passesThrough() const noexcept { return passThrough; }

    /** The rate the input is played at. */
    double getOutputRate() const noexcept { return outputRate; }

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    void setNextReadPosition (juce::int64 newPosition) override;
    juce::int64 getNextReadPosition() const override;
    juce::int64 getTotalLength() const override;
    bool isLooping() const override { return false; }

private:
    struct SoxrDeleter
    {
        void operator() (soxr* resampler) const noexcept;
    };

    void restartAt (juce::int64 outputPosition);
    void readInputBlock();
    void convertInto (float* const* destinations, int numSamples);
    void convertAndSpread (const juce::AudioSourceChannelInfo& info);
    void foldInto (const juce::AudioSourceChannelInfo& info, juce::int64 position);

    juce::PositionableAudioSource& input;
    const int numInputChannels;
    const double inputRate, outputRate;
    const bool passThrough, resamples;
    const ChannelFoldDown foldDown;

    // The rates' ratio in lowest terms: inputStep input samples span outputStep output samples.
    juce::int64 inputStep = 1, outputStep = 1;
    juce::int64 warmUpSteps = 0;

    std::unique_ptr<soxr, SoxrDeleter> resampler;
    juce::AudioBuffer<float> inputBlock, stereoBlock, discarded;
    juce::int64 inputPosition = 0;          // the next input sample to read
    int pendingStart = 0, pendingCount = 0; // what of stereoBlock soxr has not taken yet
    juce::int64 samplesToDiscard = 0;

    std::atomic<juce::int64> nextReadPosition { 0 };
    juce::int64 convertedPosition = -1; // the output position the converter's state is at; -1: none

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ConvertingAudioSource)
};
