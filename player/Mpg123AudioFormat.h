#pragma once

#include "player/DecoderAudioFormat.h"

/** MP3 (MPEG-1/2/2.5 audio, layers I to III) decoded by libmpg123.

    Each reader decodes through the stream it is given, to 32-bit float, with the encoder's
    delay and padding removed.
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
