#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>

/** One of the framework's formats, made safe to point at any file.

    Each format brings its own check when it is registered, run on the stream before the
    decoder sees it (WAV and AIFF: PcmHeaderCheck; FLAC: FlacAudioFormat::checkStream): a
    stream the check refuses never reaches the decoder. Every reader it makes is wrapped in a
    CheckedAudioFormatReader, so a file cut short reports the length it really holds (when
    the check could tell it) rather than playing silence to the length its header promised.
*/
class CheckedAudioFormat : public juce::AudioFormat
{
public:
    static constexpr int maxChannels = 64;
    static constexpr double minSampleRate = 1000.0;
    static constexpr double maxSampleRate = 768000.0;

    /** Where a PCM stream (WAV, AIFF) keeps its interleaved frames, and how each sample is stored. */
    struct PcmLayout
    {
        int numChannels = 0;
        int bitsPerSample = 0;
        double sampleRate = 0.0;
        juce::int64 dataStart = -1; // the first frame's byte offset in the stream; -1 when not known
        bool isFloat = false;
        bool bigEndian = false;
        bool unsignedBytes = false; // 8-bit samples centred on 128 (WAV), rather than signed (AIFF)
    };

    /** What a format's check made of a stream. */
    struct StreamVerdict
    {
        bool canOpen = true;
        juce::int64 framesPresent = -1; // frames the stream's bytes really hold; -1 when not known
        PcmLayout pcm {};               // for a PCM stream whose header was read, else dataStart -1
    };

    /** Looks at a stream from its current position (which the caller restores afterwards). */
    using StreamCheck = std::function<StreamVerdict (juce::InputStream&)>;

    explicit CheckedAudioFormat (std::unique_ptr<juce::AudioFormat> formatToWrap, StreamCheck checkToRun = {});
    ~CheckedAudioFormat() override;

    /** Registers the checked WAV (the default), AIFF, FLAC, Ogg-Vorbis and MP3 formats, in that order. */
    static void registerBasicFormats (juce::AudioFormatManager& manager);

    juce::Array<int> getPossibleSampleRates() override;
    juce::Array<int> getPossibleBitDepths() override;
    bool canDoStereo() override;
    bool canDoMono() override;
    bool isCompressed() override;
    juce::StringArray getQualityOptions() override;

    juce::AudioFormatReader* createReaderFor (juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails) override;

    /** Never writes: the program only reads files. */
    using juce::AudioFormat::createWriterFor;
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                              const juce::StringPairArray&, int) override;

private:
    std::unique_ptr<juce::AudioFormat> inner;
    StreamCheck check;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CheckedAudioFormat)
};
