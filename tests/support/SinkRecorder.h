#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport
{
    /** Records what the sound server's `capture` sink plays, as a listener hears it: parec on its
        monitor, its left channel at 44100 Hz, with small fragments, each chunk stamped with the monotonic time
        it arrived, so that a frame's time is that of its chunk less what follows it in the chunk. */
    class SinkRecorder
    {
    public:
        static constexpr double rate = 44100.0;
        using Nanos = std::int64_t;

        SinkRecorder() = default;
        ~SinkRecorder();

        /** Starts parec and waits (up to 5 s) for its first samples; false if none came. */
        bool start();

        /** Ends the recording; what was recorded stays. */
        void stop();

        /** A copy of what was recorded so far. */
        std::vector<float> samples() const;

        /** When the frame of that index was heard (CLOCK_MONOTONIC), or -1 if not yet recorded. */
        Nanos timeOfFrame (size_t index) const;

        /** The index of the first frame at or after `from` whose magnitude exceeds `level`, or
            npos. */
        static size_t firstAbove (const std::vector<float>& samples, float level, size_t from = 0);

        /** The index of the last frame before `to` whose magnitude exceeds `level`, or npos. */
        static size_t lastAbove (const std::vector<float>& samples, float level, size_t to);

        static constexpr size_t npos = (size_t) -1;

    private:
        void read();

        juce::ChildProcess parec;
        std::thread reader;
        std::atomic<bool> running { false };
        mutable std::mutex lock;
        std::vector<float> recorded;
        std::vector<std::pair<size_t, Nanos>> stamps; // frames recorded so far, and when they had arrived

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SinkRecorder)
    };

    /** A tone's amplitude in samples: one bin of a Hann-windowed DFT at that frequency. */
    double toneAmplitude (const float* samples, size_t count, double frequency, double sampleRate);

    /** The monotonic clock the output's clock and SinkRecorder use. */
    SinkRecorder::Nanos monotonicNow();

    /** Runs a command; its standard output, or an empty string if it could not be run. */
    juce::String commandOutput (const juce::StringArray& command, int timeoutMs = 10000);

    /** Runs scripts/sound-server with the argument given (empty: start the server; "--stop",
        "--restart"), its own words left out; its exit status. */
    int soundServer (const juce::String& argument);

    /** Whether the tests run against the private sound server of scripts/with-desktop, which they
        may stop and restart. */
    bool usesThePrivateSoundServer();

    /** After a test that may have stopped the private sound server: the next one finds it running. */
    void keepTheSoundServerRunning();
}
