#pragma once

#include "formats/CheckedAudioFormat.h"
#include "formats/DecoderAudioFormat.h"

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
        and a file cut short reports the frames it really holds, found from the last frame
        header in its tail, not the length its header promised. */
    static CheckedAudioFormat::StreamVerdict checkStream (juce::InputStream& stream);

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FlacAudioFormat)
};
