#pragma once

#include "player/DecoderAudioFormat.h"

/** FLAC decoded by libFLAC, through a reader of our own.

    The framework's FLAC reader trusts every frame to carry the channel count and sample
    size that the stream's header declared, and reads through the wrong pointers when a
    damaged frame does not; this one checks each frame first.
*/
class FlacAudioFormat : public DecoderAudioFormat
{
public:
    FlacAudioFormat();
    ~FlacAudioFormat() override;

    juce::Array<int> getPossibleSampleRates() override;
    juce::Array<int> getPossibleBitDepths() override;

    juce::AudioFormatReader* createReaderFor (juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FlacAudioFormat)
};
