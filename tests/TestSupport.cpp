/*
 * Gives the tests a message loop to wait on and audio files to work with. Generated and
 * hand-written files share one scratch directory, looked up by name, so a name written by one
 * helper is what the other finds. Sine files go through the same ffmpeg path as every other
 * encoding.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace testsupport
{
    // The condition is tested before the clock, so one that already holds returns true without
    // dispatching any messages, even with a timeout of 0.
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

    bool hasDisplay()
    {
        return std::getenv ("DISPLAY") != nullptr && juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
    }

    juce::File scratchDir()
    {
        static juce::TemporaryFile dir ("ardavel-tests");
        // A function-local static, so the directory is created on the first call and later calls
        // reuse it.
        static const bool made = dir.getFile().createDirectory().wasOk();
        juce::ignoreUnused (made);
        return dir.getFile();
    }

    juce::File makeWithFfmpeg (const juce::String& name, const juce::StringArray& args)
    {
        auto file = scratchDir().getChildFile (name);

        // The name alone is the cache key: asking again with different arguments returns the first
        // file, so each encoding needs its own name.
        if (file.existsAsFile())
            return file;

        juce::StringArray command { "ffmpeg", "-y", "-loglevel", "error" };
        command.addArray (args);
        command.add (file.getFullPathName());

        juce::ChildProcess process;
        const auto started = process.start (command, juce::ChildProcess::wantStdErr);
        // Reading until the output ends waits for ffmpeg to finish, so the exit code below is
        // final.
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

    // One draw per byte from a seeded generator: a seed repeats its bytes, and a shorter block is
    // the start of a longer one.
    juce::MemoryBlock randomBytes (size_t size, juce::int64 seed)
    {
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
}
