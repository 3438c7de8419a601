#pragma once

#include "framework/JuceWorkaround.h"

#include <juce_audio_formats/juce_audio_formats.h>

ARDAVEL_JUCE_WORKAROUND ("AudioThumbnail's first frame of a thumbnail sample worked out as an int (files from 2^31 frames)");

/** The one format of the waveform view's own format manager: it opens a file through the
    formats of another manager, in their order, and hands the thumbnail a reader it can index.

    JUCE 7.0.5 workaround: AudioThumbnail works out the first frame of each of its samples as an
    int (thumbnail sample * frames per thumbnail sample), so from frame 2^31 on (13.5 hours at
    44.1 kHz) it asks for levels at negative positions and shows silence. A file longer than
    that reaches the thumbnail with every `fold` frames taken as one, at 1/fold of the rate: the
    same seconds, and each of its frames has the lowest and highest levels of all the frames it
    stands for. A shorter file's reader is handed over untouched.
*/
class WaveformReaderFormat : public juce::AudioFormat
{
public:
    explicit WaveformReaderFormat (juce::AudioFormatManager& formatsToOpenWith);
    ~WaveformReaderFormat() override;

    /** How many of a file's frames the thumbnail takes as one: 1 up to 2^31 - 1 frames, else
        the fewest that bring it below that, and of those, one that divides a whole-hertz rate
        (the thumbnail cache keeps rates as whole numbers). */
    static juce::int64 foldFor (juce::int64 lengthInSamples, double sampleRate);

    juce::AudioFormatReader* createReaderFor (juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails) override;

    juce::Array<int> getPossibleSampleRates() override { return {}; }
    juce::Array<int> getPossibleBitDepths() override { return {}; }
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }

    using juce::AudioFormat::createWriterFor;
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                              const juce::StringPairArray&, int) override { return nullptr; }

private:
    juce::AudioFormatManager& formats;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WaveformReaderFormat)
};
