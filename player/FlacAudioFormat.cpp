/*
 * Describes FLAC to the format manager and opens streams by passing them, with the caller's wish
 * about deleting on failure, to openReader, which is told to use FlacAudioFormatReader.
 */
#include "player/FlacAudioFormat.h"
#include "player/FlacAudioFormatReader.h"

FlacAudioFormat::FlacAudioFormat() : DecoderAudioFormat ("FLAC file", ".flac") {}

FlacAudioFormat::~FlacAudioFormat() = default;

juce::Array<int> FlacAudioFormat::getPossibleSampleRates()
{
    return { 8000, 11025, 12000, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000 };
}

juce::Array<int> FlacAudioFormat::getPossibleBitDepths() { return { 8, 16, 24, 32 }; }

juce::AudioFormatReader* FlacAudioFormat::createReaderFor (juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails)
{
    return openReader<FlacAudioFormatReader> (sourceStream, deleteStreamIfOpeningFails);
}
