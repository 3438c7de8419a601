#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <vector>

/** The gains that fold a file of more than two channels down to stereo.

    Known speakers take the ITU-R BS.775 down-mix: the centre and every surround at -3 dB against
    left and right (a side's surrounds to that side), a back centre to both sides at -6 dB, the
    LFE left out; these are the gains of ffmpeg's down-mix (libswresample's defaults).
    A file with a channel of no known place gets an equal-weight mix of all its channels on
    both sides. Both sides are then scaled by the larger of their sums of gains (when above 1),
    as ffmpeg scales its matrices for integer output: every channel at full scale at once
    stays within full scale. A 5.1 file thus plays left and right at -7.66 dB and its centre at
    -10.67 dB; an unknown layout of N channels plays each at 1/N. */
class ChannelFoldDown
{
public:
    using Speaker = juce::AudioChannelSet::ChannelType;
    using Speakers = std::vector<Speaker>;

    /** The speakers in the order the file stores its channels; unknown or discrete channels
        make the equal-weight mix. */
    explicit ChannelFoldDown (const Speakers& speakersInFileOrder);

    /** The order the reader's file declares: a WAV's channel mask (without one, or with a zero
        one: ffmpeg's layout for the channel count, 2.1, 4.0, 5.0, 5.1, 6.1 or 7.1), FLAC's and
        Vorbis's fixed orders by channel count; otherwise (AIFF, a mask that does not name every
        channel, a count with no layout) the discrete channels of an unknown layout. */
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
