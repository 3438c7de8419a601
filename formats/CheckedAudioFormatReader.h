#pragma once

#include "formats/CheckedAudioFormat.h"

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

    /** framesInFile: what the file can really hold, or -1 when that is not known; pcm: where a
        PCM file's frames are and how they are stored, when its header was read (else dataStart -1). */
    CheckedAudioFormatReader (std::unique_ptr<juce::AudioFormatReader> readerToWrap, juce::int64 framesInFile,
                              const CheckedAudioFormat::PcmLayout& pcm = {});
    ~CheckedAudioFormatReader() override;

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override;

    juce::AudioChannelSet getChannelLayout() override;

    /** The same figures as the framework's version (which reads through read(), so a block
        that is not sound shows as silence from the group of frames that holds it on). The
        waveform view asks for groups of 128 frames in order, 256 groups per turn of its
        thread: a request of whole groups is served from a table of every group of its
        32768-frame block, found in one pass over the block's samples as the file or the
        decoder stores them (SampleLevels). A PCM file's block is read as raw bytes. */
    using juce::AudioFormatReader::readMaxLevels;
    void readMaxLevels (juce::int64 startSampleInFile, juce::int64 numSamples,
                        juce::Range<float>* results, int numChannelsToRead) override;

    /** Decodes up to the given time from the start and tells whether it sounded like audio. */
    bool startsWithPlausibleAudio (double seconds);

    bool hasFoundNonsense() const noexcept { return foundNonsense.load(); }

    static constexpr int levelGroupFrames = 128;
    static constexpr int levelGroupsPerBlock = 256;
    static constexpr int levelBlockFrames = levelGroupFrames * levelGroupsPerBlock;

private:
    void fillLevelTable (juce::int64 blockStart);
    int levelsFromDecoder (juce::int64 blockStart);
    int levelsFromPcmBytes (juce::int64 blockStart);
    bool canReadPcmBytes();

    std::unique_ptr<juce::AudioFormatReader> inner;
    CheckedAudioFormat::PcmLayout pcmLayout;
    int pcmBytesUsable = -1; // not yet known

    // The levels of every group of the last block asked for, [group * numChannels + channel],
    // and the block's samples they were found in.
    juce::HeapBlock<juce::Range<float>> levelTable;
    juce::int64 levelBlockStart = -1;
    juce::HeapBlock<char> levelBytes;
    juce::HeapBlock<int> levelSamples;
    juce::HeapBlock<int*> levelChannels;

    std::atomic<bool> foundNonsense { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CheckedAudioFormatReader)
};
