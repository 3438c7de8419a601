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

    /** Decodes up to the given time from the start and tells whether it sounded like audio. */
    bool startsWithPlausibleAudio (double seconds);

    bool hasFoundNonsense() const noexcept { return foundNonsense.load(); }

private:
    std::unique_ptr<juce::AudioFormatReader> inner;
    std::atomic<bool> foundNonsense { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CheckedAudioFormatReader)
};
