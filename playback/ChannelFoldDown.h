#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <vector>

/** The gains that fold a file of more than two channels down to stereo.

    Known speakers take the ITU-R BS.775 down-mix: left and right as they are, the centre and
    every surround at -3 dB (a side's surrounds to that side, a back centre to both), the LFE
    left out. A file with a channel of no known place gets an equal-weight mix of all its
    channels on both sides, which cannot clip. */
class ChannelFoldDown
{
public:
    using Speaker = juce::AudioChannelSet::ChannelType;
    using Speakers = std::vector<Speaker>;

    /** The speakers in the order the file stores its channels; unknown or discrete channels
        make the equal-weight mix. */
    explicit ChannelFoldDown (const Speakers& speakersInFileOrder);

    /** The order the reader's file declares: a WAV's channel mask, FLAC's and Vorbis's
        fixed orders by channel count; otherwise (a WAV without a mask, AIFF, a mask that does
        not name every channel) the discrete channels of an unknown layout. */
    static Speakers speakersOf (juce::AudioFormatReader& reader);

    int getNumInputChannels() const noexcept { return (int) leftGains.size(); }
    float getGain (int outputChannel, int inputChannel) const noexcept;

    /** Writes the fold-down of numSamples frames of input (getNumInputChannels channels) into
        the two channels of output, from their starts. Allocates nothing. */
    void process (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, int numSamples) const noexcept;

private:
    std::vector<float> leftGains, rightGains;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChannelFoldDown)
};
