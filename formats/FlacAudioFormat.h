#pragma once

#include "formats/CheckedAudioFormat.h"
#include "formats/DecoderAudioFormat.h"
#include "framework/JuceWorkaround.h"

ARDAVEL_JUCE_WORKAROUND ("JUCE's FLAC reader on frames whose layout is not the stream header's (JUCE_USE_FLAC=0)");

/** FLAC decoded by libFLAC, through a reader of our own.

    JUCE 7.0.5 workaround: the framework's FLAC reader trusts every frame to carry the channel count and sample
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

    /** The check the checked FLAC format runs before the decoder: only a native FLAC stream
        ("fLaC" first, or after an ID3v2 tag) is opened, since libFLAC would skip any bytes until
        it met "fLaC" and decode whatever followed (such as a FLAC stream inside an Ogg page);
        and a file cut short reports the frames it really holds, found from the last complete
        frame in its tail, not the length its header promised. */
    static CheckedAudioFormat::StreamVerdict checkStream (juce::InputStream& stream);

    /** What the bytes of a native FLAC stream tell without decoding it. */
    struct StreamScan
    {
        juce::int64 start = -1;         // where "fLaC" is; -1 when the stream is no native FLAC stream
        juce::int64 declaredTotal = 0;  // the samples its STREAMINFO declares; 0 when the encoder did not know
        juce::int64 framesPresent = -1; // the samples up to the end of its last complete frame; -1 when not known
    };

    /** Reads the stream from its current position (and leaves it anywhere): the check's findings. */
    static StreamScan scanStream (juce::InputStream& stream);

    /** Where the STREAMINFO's 36-bit total sample count lies, from "fLaC": the low four bits of
        this byte and the four bytes after it. */
    static constexpr int totalSamplesOffset = 8 + 13;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FlacAudioFormat)
};
