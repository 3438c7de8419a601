#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <functional>
#include <utility>
#include <vector>

namespace testsupport
{
    /** Runs the message loop until the condition holds or the time is up; true if it held. */
    bool runUntil (std::function<bool()> condition, int timeoutMs);

    /** Lets queued messages and timers run for the given time. */
    void pump (int milliseconds);

    /** A per-run scratch folder, removed when the test program ends. */
    juce::File scratchDir();

    /** How many times the process's thread of this name has gone to sleep (its voluntary context
        switches); -1 while no such thread runs. A wait that returns at once, because the thread was
        woken, is none: counted, not timed, this says the same at any speed. */
    juce::int64 threadSleeps (const juce::String& threadName);

    /** Runs ffmpeg with the arguments (after "-y -loglevel error") and returns the output file. */
    juce::File makeWithFfmpeg (const juce::String& name, const juce::StringArray& args);

    /** A stereo test file: a sine per channel, made by ffmpeg in the file's format (by extension). */
    juce::File makeSineFile (const juce::String& name, double seconds, int sampleRate = 44100, double frequency = 440.0);

    /** Reproducible noise bytes. */
    juce::MemoryBlock randomBytes (size_t size, juce::int64 seed);

    /** Writes bytes to a scratch file. */
    juce::File writeBytes (const juce::String& name, const juce::MemoryBlock& bytes);

    /** Writes the samples as they are (32-bit float keeps values beyond full scale) to a WAV
        file, replacing it; fails the test if the format takes no such file. */
    juce::File writeWav (const juce::File& file, const juce::AudioBuffer<float>& samples, double sampleRate, int bitsPerSample);

    /** Rewrites the target's bytes with the source's in place (the same file, not a new one
        moved over it), as a program saving over a file does; the modification time is then
        set to the one given (whole seconds), if any. */
    void overwriteInPlace (const juce::File& target, const juce::File& source, juce::Time modificationTime = {});

    /** The file decoded by ffmpeg to float, one buffer channel per file channel. */
    juce::AudioBuffer<float> decodeWithFfmpeg (const juce::File& file, int channels);

    /** Everything a reader holds, read in blocks of the given size. */
    juce::AudioBuffer<float> readAll (juce::AudioFormatReader& reader, int blockSize);

    /** The largest difference between two buffers over a stretch of samples. */
    float largestDifference (const juce::AudioBuffer<float>& a, int startA, const juce::AudioBuffer<float>& b, int startB, int count);

    /** Reads each (start, count) stretch from the reader, in the order given, and checks
        that it differs from the reference by no more than maxDifference. */
    void expectReadsMatch (juce::AudioFormatReader& reader, const juce::AudioBuffer<float>& reference,
                           const std::vector<std::pair<int, int>>& reads, float maxDifference);

    /** Reads straight from the decoder across its end, into one channel more than the file has
        and a buffer holding stale values: the file's last samples must match the reference, and
        everything past the end and in the extra channel must be silence. Then wholly past the end. */
    void expectSilencePastTheEndAndInMissingChannels (juce::AudioFormatReader& reader, const juce::AudioBuffer<float>& reference,
                                                      float maxDifference);

    /** Checks that the format takes the stream it is given only when a reader opens on it
        (good bytes), and otherwise deletes it only if asked to (noise). */
    void expectStreamTakenOnlyWhenOpen (juce::AudioFormat& format, const juce::MemoryBlock& goodBytes);
}
