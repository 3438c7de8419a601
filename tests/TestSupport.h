#pragma once

#include <juce_audio_utils/juce_audio_utils.h>

#include <functional>

namespace testsupport
{
    /** Runs the message loop until the condition holds or the time is up; true if it held. */
    bool runUntil (std::function<bool()> condition, int timeoutMs);

    /** Lets queued messages and timers run for the given time. */
    void pump (int milliseconds);

    /** True when an X display is reachable (window tests need one). */
    bool hasDisplay();

    /** A per-run scratch folder, removed when the test program ends. */
    juce::File scratchDir();

    /** Runs ffmpeg with the arguments (after "-y -loglevel error") and returns the output file. */
    juce::File makeWithFfmpeg (const juce::String& name, const juce::StringArray& args);

    /** A stereo test file: a sine per channel, made by ffmpeg in the file's format (by extension). */
    juce::File makeSineFile (const juce::String& name, double seconds, int sampleRate = 44100, double frequency = 440.0);

    /** Reproducible noise bytes. */
    juce::MemoryBlock randomBytes (size_t size, juce::int64 seed);

    /** Writes bytes to a scratch file. */
    juce::File writeBytes (const juce::String& name, const juce::MemoryBlock& bytes);
}
