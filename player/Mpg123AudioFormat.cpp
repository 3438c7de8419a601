/*
 * Describes MP3 to the format manager and opens streams with Mpg123AudioFormatReader. The reader
 * is built first and asked afterwards whether it opened, so a failure has to settle who keeps the
 * stream.
 */
#include "player/Mpg123AudioFormat.h"
#include "player/Mpg123AudioFormatReader.h"

Mpg123AudioFormat::Mpg123AudioFormat() : AudioFormat ("MP3 file", ".mp3") {}

Mpg123AudioFormat::~Mpg123AudioFormat() = default;

juce::Array<int> Mpg123AudioFormat::getPossibleSampleRates()
{
    return { 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000 };
}

juce::Array<int> Mpg123AudioFormat::getPossibleBitDepths() { return { 32 }; }
bool Mpg123AudioFormat::canDoStereo() { return true; }
bool Mpg123AudioFormat::canDoMono() { return true; }
bool Mpg123AudioFormat::isCompressed() { return true; }

juce::AudioFormatReader* Mpg123AudioFormat::createReaderFor (juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails)
{
    if (sourceStream == nullptr)
        return nullptr;

    auto reader = std::make_unique<Mpg123AudioFormatReader> (sourceStream);

    if (reader->isOpen())
        return reader.release();

    // The reader owns the stream from construction on; hand it back if the caller keeps it.
    if (! deleteStreamIfOpeningFails)
        reader->input = nullptr;

    // The reader is destroyed on return and deletes its input with it, so the stream survives only
    // if input was cleared above.
    return nullptr;
}

juce::AudioFormatWriter* Mpg123AudioFormat::createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                                             const juce::StringPairArray&, int)
{
    return nullptr;
}
