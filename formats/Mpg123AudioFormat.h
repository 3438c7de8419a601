#pragma once

#include "formats/DecoderAudioFormat.h"
#include "framework/JuceWorkaround.h"

ARDAVEL_JUCE_WORKAROUND ("JUCE's own MP3 decoder: its write past a granule buffer, and random bytes taken for MP3 (JUCE_USE_MP3AUDIOFORMAT=0)");

/** MP3 (MPEG-1/2/2.5 audio, layers I to III) decoded by libmpg123.

    Each reader decodes through the stream it is given, to 32-bit float, with the encoder's
    delay and padding removed.

    JUCE 7.0.5 workaround: the framework's own MP3 decoder writes past a granule buffer on
    some files (intensity stereo) and takes random bytes for MP3; it is not compiled.
*/
class Mpg123AudioFormat : public DecoderAudioFormat
{
public:
    Mpg123AudioFormat();
    ~Mpg123AudioFormat() override;

    juce::Array<int> getPossibleSampleRates() override;
    juce::Array<int> getPossibleBitDepths() override;

    juce::AudioFormatReader* createReaderFor (juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Mpg123AudioFormat)
};
