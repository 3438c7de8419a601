/*
 * Describes MP3 to JUCE and hands each stream to an Mpg123AudioFormatReader, which does the
 * decoding.
 */
#include "formats/Mpg123AudioFormat.h"
#include "formats/Mpg123AudioFormatReader.h"

Mpg123AudioFormat::Mpg123AudioFormat() : DecoderAudioFormat ("MP3 file", ".mp3") {}

Mpg123AudioFormat::~Mpg123AudioFormat() = default;

juce::Array<int> Mpg123AudioFormat::getPossibleSampleRates()
{
    // Three rates each for MPEG-2.5, MPEG-2 and MPEG-1, in that order.
    return { 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000 };
}

// MP3 stores no sample size; 32 matches the float samples the reader gives.
juce::Array<int> Mpg123AudioFormat::getPossibleBitDepths() { return { 32 }; }

juce::AudioFormatReader* Mpg123AudioFormat::createReaderFor (juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails)
{
    return openReader<Mpg123AudioFormatReader> (sourceStream, deleteStreamIfOpeningFails);
}
