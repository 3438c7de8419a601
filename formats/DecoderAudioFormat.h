#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

/** What the formats decoded by a system library through a reader of ours have in common:
    they only read, and a reader is handed out only once it has opened.

    A reader type used with openReader() takes the stream in its constructor and has
    isOpen().
*/
class DecoderAudioFormat : public juce::AudioFormat
{
public:
    DecoderAudioFormat (const juce::String& name, const juce::String& extensions);
    ~DecoderAudioFormat() override;

    bool canDoStereo() override;
    bool canDoMono() override;
    bool isCompressed() override;

    /** Never writes: the program only reads files. */
    using juce::AudioFormat::createWriterFor;
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                              const juce::StringPairArray&, int) override;

    /** For a reader's readSamples(): silences what it did not decode, from `decoded` frames
        on in the file's channels and wholly in channels the file does not have, so the caller's
        buffer never keeps what it held before. */
    static void silenceUndecoded (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                                  int numSamples, int decoded, int fileChannels);

protected:
    template <typename Reader>
    static juce::AudioFormatReader* openReader (juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails)
    {
        if (sourceStream == nullptr)
            return nullptr;

        auto reader = std::make_unique<Reader> (sourceStream);

        if (reader->isOpen())
            return reader.release();

        // The reader owns the stream from construction on; hand it back if the caller keeps it.
        if (! deleteStreamIfOpeningFails)
            reader->input = nullptr;

        return nullptr;
    }

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DecoderAudioFormat)
};
