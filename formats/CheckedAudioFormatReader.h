#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>

/** Wraps a decoder's reader: reports no more frames than the file holds, silences a block the
    decoder could not finish (so nothing stale is left in the caller's buffer), and turns a
    decoded stream that is not sound (non-finite values, or far beyond full scale, as
    random bytes taken for MP3 give) into silence from the first such block on. */
class CheckedAudioFormatReader : public juce::AudioFormatReader
{
public:
    /** No real recording comes near this: +12 dB above full scale. */
    static constexpr float implausibleLevel = 4.0f;

    /** framesInFile: what the file can really hold, or -1 when that is not known. */
    CheckedAudioFormatReader (std::unique_ptr<juce::AudioFormatReader> readerToWrap, juce::int64 framesInFile);
    ~CheckedAudioFormatReader() override;

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override;

    juce::AudioChannelSet getChannelLayout() override;

    /** The same figures as the framework's version, from one large read kept for the calls
        that follow: the waveform view asks for 128 frames at a time, in order, and reading
        those one by one costs a system call (or a decoder restart) each. */
    using juce::AudioFormatReader::readMaxLevels;
    void readMaxLevels (juce::int64 startSampleInFile, juce::int64 numSamples,
                        juce::Range<float>* results, int numChannelsToRead) override;

    /** Decodes up to the given time from the start and tells whether it sounded like audio. */
    bool startsWithPlausibleAudio (double seconds);

    bool hasFoundNonsense() const noexcept { return foundNonsense.load(); }

private:
    static constexpr int levelBlockFrames = 32768;

    std::unique_ptr<juce::AudioFormatReader> inner;

    // The last large read for readMaxLevels, in the format's own sample type.
    juce::HeapBlock<int> levelBlock;
    juce::HeapBlock<int*> levelChannels;
    juce::int64 levelBlockStart = -1;
    std::atomic<bool> foundNonsense { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CheckedAudioFormatReader)
};
