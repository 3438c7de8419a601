/*
 * Helpers that tests share: they run the message loop while waiting, create audio files and raw
 * bytes in one scratch directory, decode files to float buffers and check audio readers against a
 * reference. Files made by name go through scratchDir(), and ffmpeg serves both as the source of
 * test files and as the independent decoder whose output can be the reference. The expect
 * functions report through GoogleTest and build on largestDifference(), which compares two ranges
 * sample by sample.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace testsupport
{
    // The condition is tested before the clock, so one that already holds returns without
    // dispatching anything, and one met during the last dispatch still counts. Between tests the
    // message loop runs for 5 ms, which lets timers and asynchronous callbacks make the condition
    // true.
    bool runUntil (std::function<bool()> condition, int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() > end)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }

        return true;
    }

    void pump (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    // Finds the thread by its name in /proc and returns the kernel's count of the times it gave up
    // the CPU by itself, as when it blocks or sleeps. The count runs from the thread's start, so
    // the sleeps in a period are the difference between two readings. The first thread of that
    // name is used; -1 means none was found. Linux keeps only 15 characters of a name, so a longer
    // one never matches.
    juce::int64 threadSleeps (const juce::String& threadName)
    {
        for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
            if (task.getChildFile ("comm").loadFileAsString().trim() == threadName)
                for (const auto& line : juce::StringArray::fromLines (task.getChildFile ("status").loadFileAsString()))
                    if (line.startsWith ("voluntary_ctxt_switches:"))
                        return line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();

        return -1;
    }

    juce::File scratchDir()
    {
        // Function-local statics give each call in the process the same directory, created on the
        // first call.
        static juce::TemporaryFile dir ("ardavel-tests");
        static const bool made = dir.getFile().createDirectory().wasOk();
        juce::ignoreUnused (made);
        return dir.getFile();
    }

    juce::File makeWithFfmpeg (const juce::String& name, const juce::StringArray& args)
    {
        auto file = scratchDir().getChildFile (name);

        // The name alone decides whether a file is reused: a second call with the same name and
        // other arguments returns the first file, so different content needs a different name.
        if (file.existsAsFile())
            return file;

        juce::StringArray command { "ffmpeg", "-y", "-loglevel", "error" };
        command.addArray (args);
        command.add (file.getFullPathName());

        juce::ChildProcess process;
        const auto started = process.start (command, juce::ChildProcess::wantStdErr);
        // Reading until ffmpeg closes its error output keeps it from blocking on a full pipe, and
        // keeps its messages for the failure report.
        const auto output = started ? process.readAllProcessOutput() : juce::String();
        EXPECT_TRUE (started && process.getExitCode() == 0) << "ffmpeg failed for " << name << ": " << output;
        return file;
    }

    juce::File makeSineFile (const juce::String& name, double seconds, int sampleRate, double frequency)
    {
        const auto source = "sine=frequency=" + juce::String (frequency) + ":sample_rate=" + juce::String (sampleRate)
                            + ":duration=" + juce::String (seconds);
        return makeWithFfmpeg (name, { "-f", "lavfi", "-i", source, "-af", "volume=0.5", "-ac", "2", "-ar", juce::String (sampleRate) });
    }

    juce::MemoryBlock randomBytes (size_t size, juce::int64 seed)
    {
        // The fixed seed makes the bytes the same on each run, so a failure can be repeated.
        juce::Random random (seed);
        juce::MemoryBlock block (size);

        for (size_t i = 0; i < size; ++i)
            block[i] = (char) random.nextInt (256);

        return block;
    }

    juce::File writeBytes (const juce::String& name, const juce::MemoryBlock& bytes)
    {
        auto file = scratchDir().getChildFile (name);
        file.replaceWithData (bytes.getData(), bytes.getSize());
        return file;
    }

    juce::File writeWav (const juce::File& file, const juce::AudioBuffer<float>& samples, double sampleRate, int bitsPerSample)
    {
        // An output stream on an existing file starts at its end, so an old file would be appended
        // to rather than replaced.
        file.deleteFile();
        auto stream = file.createOutputStream();
        juce::WavAudioFormat wav;
        const std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, (unsigned int) samples.getNumChannels(),
                                                                                    bitsPerSample, {}, 0));
        EXPECT_NE (writer, nullptr);

        // The stream is released only once a writer exists; without one it stays with its
        // unique_ptr and is freed there. The writer completes the header when it is destroyed,
        // which happens before the caller gets to use the returned file.
        if (writer != nullptr)
        {
            stream.release(); // the writer owns it now
            writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples());
        }

        return file;
    }

    // Rewrites the existing file instead of putting a new one in its place, so that a handle
    // already open on the target sees the new bytes. A failed ASSERT leaves only this function;
    // the calling test goes on.
    void overwriteInPlace (const juce::File& target, const juce::File& source, juce::Time modificationTime)
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (source.loadFileAsData (bytes));

        {
            juce::FileOutputStream out (target);
            ASSERT_TRUE (out.openedOk());
            // The stream opens at the end of the file, and truncate() cuts at the current
            // position, so going to 0 first is what empties it.
            ASSERT_TRUE (out.setPosition (0));
            ASSERT_TRUE (out.truncate().wasOk());
            ASSERT_TRUE (out.write (bytes.getData(), bytes.getSize()));
        }

        // The stream is closed by now, so no later write can move the time again. A default Time
        // leaves the time that the write gave.
        if (modificationTime != juce::Time())
        {
            ASSERT_TRUE (target.setLastModificationTime (modificationTime));
        }
    }

    juce::AudioBuffer<float> decodeWithFfmpeg (const juce::File& file, int channels)
    {
        const auto raw = scratchDir().getChildFile (file.getFileName() + ".f32");
        juce::ChildProcess process;
        const auto started = process.start (juce::StringArray { "ffmpeg", "-y", "-loglevel", "error", "-i", file.getFullPathName(),
                                                                "-f", "f32le", "-c:a", "pcm_f32le", raw.getFullPathName() },
                                            juce::ChildProcess::wantStdErr);
        const auto output = started ? process.readAllProcessOutput() : juce::String();
        EXPECT_TRUE (started && process.getExitCode() == 0) << output;

        juce::MemoryBlock bytes;
        raw.loadFileAsData (bytes);
        // `channels` must be the file's own count, since ffmpeg is not asked to convert it. For
        // stereo, 80000 bytes are 10000 frames of 8 bytes.
        const auto frames = (int) (bytes.getSize() / (sizeof (float) * (size_t) channels));
        juce::AudioBuffer<float> buffer (channels, frames);
        const auto* interleaved = static_cast<const float*> (bytes.getData());

        for (int i = 0; i < frames; ++i)
            for (int ch = 0; ch < channels; ++ch)
                buffer.setSample (ch, i, interleaved[i * channels + ch]);

        return buffer;
    }

    juce::AudioBuffer<float> readAll (juce::AudioFormatReader& reader, int blockSize)
    {
        const auto length = (int) reader.lengthInSamples;
        juce::AudioBuffer<float> buffer ((int) reader.numChannels, length);

        // The last block is cut to what remains: a length of 10000 in blocks of 4096 is read as
        // 4096, 4096 and 1808. blockSize must be above 0 for the loop to advance.
        for (int start = 0; start < length; start += blockSize)
            reader.read (&buffer, start, juce::jmin (blockSize, length - start), start, true, true);

        return buffer;
    }

    // Only the channels that both buffers have are compared, so a differing channel count goes
    // unnoticed here. Both ranges must lie inside their buffers.
    float largestDifference (const juce::AudioBuffer<float>& a, int startA, const juce::AudioBuffer<float>& b, int startB, int count)
    {
        float largest = 0.0f;

        for (int ch = 0; ch < juce::jmin (a.getNumChannels(), b.getNumChannels()); ++ch)
            for (int i = 0; i < count; ++i)
                largest = juce::jmax (largest, std::abs (a.getSample (ch, startA + i) - b.getSample (ch, startB + i)));

        return largest;
    }

    namespace
    {
        // Sets the caller's flag when it is destroyed, which shows when a format or reader deletes
        // its stream. The flag is held by reference and must outlive the stream.
        struct WatchedStream : public juce::MemoryInputStream
        {
            WatchedStream (const juce::MemoryBlock& bytes, bool& deletedFlag)
                : MemoryInputStream (bytes, true), deleted (deletedFlag) {}
            ~WatchedStream() override { deleted = true; }
            bool& deleted;
        };
    }

    // Checks who owns the stream after createReaderFor(). A refused stream is deleted only if
    // deleteIfFails is set; an accepted one belongs to the reader in both cases and goes when the
    // reader does.
    void expectStreamTakenOnlyWhenOpen (juce::AudioFormat& format, const juce::MemoryBlock& goodBytes)
    {
        const auto noise = randomBytes (20000, 5);

        for (const bool deleteIfFails : { false, true })
        {
            SCOPED_TRACE (deleteIfFails ? "delete if it fails" : "keep if it fails");
            bool deleted = false;
            // A raw pointer, because whether the format or this function has to delete it depends
            // on the flag under test.
            auto* refused = new WatchedStream (noise, deleted);
            EXPECT_EQ (format.createReaderFor (refused, deleteIfFails), nullptr);
            EXPECT_EQ (deleted, deleteIfFails);

            // The refused stream was left to the caller, so it is freed here.
            if (! deleteIfFails)
                std::unique_ptr<juce::InputStream> (refused).reset();

            deleted = false;
            std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (new WatchedStream (goodBytes, deleted), deleteIfFails));
            ASSERT_NE (reader, nullptr);
            EXPECT_FALSE (deleted);
            reader.reset();
            EXPECT_TRUE (deleted);
        }
    }

    void expectReadsMatch (juce::AudioFormatReader& reader, const juce::AudioBuffer<float>& reference,
                           const std::vector<std::pair<int, int>>& reads, float maxDifference)
    {
        const auto channels = (int) reader.numChannels;
        const auto length = (int) reader.lengthInSamples;

        // The reads run in the order given on one reader, so a list that jumps back and forth
        // tests seeking as well. Each start must lie within the length; a count reaching past the
        // end is cut, so 9500 + 1000 in a length of 10000 compares 500 frames.
        for (const auto& [start, count] : reads)
        {
            SCOPED_TRACE (juce::String (start) + " + " + juce::String (count));
            const auto n = juce::jmin (count, length - start);
            juce::AudioBuffer<float> block (channels, n);
            reader.read (block.getArrayOfWritePointers(), channels, start, n);
            EXPECT_LE (largestDifference (block, 0, reference, start, n), maxDifference);
        }
    }

    // Reads across the end with one destination channel more than the reader has. With a length of
    // 10000 the read starts at 9500: 500 frames must match the reference and the 3000 after them
    // must be silent. The reader needs at least 500 frames.
    void expectSilencePastTheEndAndInMissingChannels (juce::AudioFormatReader& reader, const juce::AudioBuffer<float>& reference,
                                                      float maxDifference)
    {
        const auto channels = (int) reader.numChannels;
        const auto length = (int) reader.lengthInSamples;
        const int before = 500, after = 3000;
        juce::AudioBuffer<float> block (channels + 1, before + after);

        // Filled with a value other than silence, so the zeros checked below must have been
        // written by the reader.
        for (int ch = 0; ch < block.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (block.getWritePointer (ch), 7.0f, before + after);

        // readSamples() takes int pointers even where the samples are floats; the results are
        // compared as floats, so the reader has to deliver floating-point data.
        auto* const* destination = reinterpret_cast<int* const*> (block.getArrayOfWritePointers());
        reader.readSamples (destination, channels + 1, 0, length - before, before + after);
        EXPECT_LE (largestDifference (block, 0, reference, length - before, before), maxDifference);

        for (int ch = 0; ch < channels; ++ch)
            EXPECT_EQ (block.getMagnitude (ch, before, after), 0.0f);

        // The extra channel must be silent over the whole read, including the part where the other
        // channels carry sound.
        EXPECT_EQ (block.getMagnitude (channels, 0, before + after), 0.0f);

        // Wholly past the end.
        juce::FloatVectorOperations::fill (block.getWritePointer (0), 7.0f, 1000);
        reader.readSamples (destination, 1, 0, length + 100000, 1000);
        EXPECT_EQ (block.getMagnitude (0, 0, 1000), 0.0f);
    }
}
