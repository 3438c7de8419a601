#pragma once

#include "formats/CheckedAudioFormat.h"

#include <atomic>

/** Wraps a decoder's reader: reports no more frames than the file holds, silences a block the
    decoder could not finish (so nothing stale is left in the caller's buffer), and silences
    what in float samples is not sound.

    A PCM float file (WAV, AIFF) plays as it holds its samples, over full scale too (the device
    clips them, as it would any player's), up to implausiblePcmLevel. A decoder's output (MP3,
    Vorbis) is held to implausibleLevel. A sample that is not finite, or beyond the limit, is
    silenced by itself. Where more than one sample in eight of a group of levelGroupFrames frames
    (all channels, counted from the file's start) is such a sample, as in random bytes under a
    float header or a decoder fed what is not its format, the whole group is silenced. Each group
    is judged on its own samples alone, so a file plays the same from wherever it is read. */
class CheckedAudioFormatReader : public juce::AudioFormatReader
{
public:
    /** A decoder gives nothing beyond this for a real stream, +12 dB above full scale (a lossy
        codec overshoots full scale by a few dB at most); damaged MP3 frames decode to hundreds. */
    static constexpr float implausibleLevel = 4.0f;

    /** No recording comes near this, +60 dB above full scale: a float file's overs, even from a
        mix bus driven far into the red, stay well below it, while random bytes read as floats lie
        beyond it in nearly half their samples. */
    static constexpr float implausiblePcmLevel = 1000.0f;

    /** framesInFile: what the file can really hold, or -1 when that is not known; pcm: where a
        PCM file's frames are and how they are stored, when its header was read (else dataStart -1). */
    CheckedAudioFormatReader (std::unique_ptr<juce::AudioFormatReader> readerToWrap, juce::int64 framesInFile,
                              const CheckedAudioFormat::PcmLayout& pcm = {});
    ~CheckedAudioFormatReader() override;

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override;

    juce::AudioChannelSet getChannelLayout() override;

    /** The same figures as the framework's version (which reads through read(), so what is
        not sound shows as it plays: silence in its place). The
        waveform view asks for groups of 128 frames in order, 256 groups per turn of its
        thread: a request of whole groups is served from a table of every group of its
        32768-frame block, found in one pass over the block's samples as the file or the
        decoder stores them (SampleLevels). A PCM file's block is read as raw bytes. */
    using juce::AudioFormatReader::readMaxLevels;
    void readMaxLevels (juce::int64 startSampleInFile, juce::int64 numSamples,
                        juce::Range<float>* results, int numChannelsToRead) override;

    /** Decodes up to the given time from the start and tells whether it sounded like audio: no
        more than half of its groups silenced as a whole. */
    bool startsWithPlausibleAudio (double seconds);

    /** The level beyond which this reader's samples are not sound: implausiblePcmLevel for a
        PCM float file, implausibleLevel otherwise. */
    float getImplausibleLevel() const noexcept { return levelLimit; }

    /** Whether any sample read so far, or any level found, was silenced as not sound. */
    bool hasSilencedSamples() const noexcept { return silencedSamples.load(); }

    static constexpr int levelGroupFrames = 128;
    static constexpr int levelGroupsPerBlock = 256;
    static constexpr int levelBlockFrames = levelGroupFrames * levelGroupsPerBlock;

    /** Float samples are read and judged in runs of this many frames, whole groups from a group's
        start, and kept for the reads that follow. */
    static constexpr int judgedRunFrames = 8 * levelGroupFrames;

private:
    // Reads judgedRunFrames frames from runStart into `judged`, silencing what is not sound;
    // returns how many groups that start within the file were silenced as a whole.
    int readJudgedRun (juce::int64 runStart);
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

    // Float samples as they play, from judgedStart on (-1: none yet).
    juce::AudioBuffer<float> judged;
    juce::int64 judgedStart = -1;

    const float levelLimit;
    bool unplayable = false; // a layout no real file has: nothing is decoded
    std::atomic<bool> silencedSamples { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CheckedAudioFormatReader)
};
