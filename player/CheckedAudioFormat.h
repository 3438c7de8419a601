#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

/** One of the framework's formats, made safe to point at any file.

    WAV and AIFF headers are checked before the decoder sees them: a declared layout that
    the decoder would divide by zero on, or loop on forever (absurd bit depths, zero or
    negative rates, thousands of channels), is refused. Every reader it makes is wrapped in a
    CheckedAudioFormatReader, so a file cut short (WAV, AIFF or FLAC) reports the length it
    really holds rather than playing silence to the length its header promised.
*/
class CheckedAudioFormat : public juce::AudioFormat
{
public:
    static constexpr int maxChannels = 64;
    static constexpr double minSampleRate = 1000.0;
    static constexpr double maxSampleRate = 768000.0;

    explicit CheckedAudioFormat (std::unique_ptr<juce::AudioFormat> formatToWrap);
    ~CheckedAudioFormat() override;

    /** Registers the checked WAV (the default), AIFF, FLAC, Ogg-Vorbis and MP3 formats, in that order. */
    static void registerBasicFormats (juce::AudioFormatManager& manager);

    /** Where a PCM file's samples start and how they are laid out, as its header declares. */
    struct PcmLayout
    {
        int numChannels = 0;
        int bitsPerSample = 0;
        double sampleRate = 0.0;
        juce::int64 dataStart = -1;
        bool isFloat = false;
    };

    enum class HeaderVerdict
    {
        notThisFormat, // not recognisably a WAV or AIFF header: the decoder may look for itself
        unsafe,
        safe
    };

    /** Reads a WAV or AIFF header from the stream's current position (which is restored). */
    static HeaderVerdict checkPcmHeader (juce::InputStream& stream, bool isWav, PcmLayout& layout);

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
    bool isWav = false, isAiff = false, isFlac = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CheckedAudioFormat)
};
