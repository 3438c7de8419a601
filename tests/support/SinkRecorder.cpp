/*
 * Records the monitor of the `capture` sink through a parec child process and answers questions
 * about the levels and times in what came. start() launches the process and then a thread running
 * read(), which appends the left channel and one time stamp per chunk; stop() ends both and leaves
 * the data. The recording and its stamps are shared between the threads, so each access takes the
 * mutex. The free functions measure a tone's amplitude and run the commands that control the sound
 * server.
 */
#include "support/SinkRecorder.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace testsupport
{
    SinkRecorder::Nanos monotonicNow()
    {
        timespec t {};
        clock_gettime (CLOCK_MONOTONIC, &t);
        return (SinkRecorder::Nanos) t.tv_sec * 1000000000 + t.tv_nsec;
    }

    SinkRecorder::~SinkRecorder()
    {
        stop();
    }

    bool SinkRecorder::start()
    {
        // The old reader has to be joined first: assigning to a std::thread that is still joinable
        // terminates the program.
        stop();

        {
            const std::lock_guard<std::mutex> guard (lock);
            recorded.clear();
            stamps.clear();
        }

        // Both channels, of which the left is kept: a mono recording is the server's own mix of
        // the two (PipeWire's adds them at -3 dB each), not what either channel played.
        if (! parec.start (juce::StringArray { "parec", "-d", "capture.monitor", "--format=float32le", "--rate=44100",
                                               "--channels=2", "--latency-msec=5", "--raw" },
                           juce::ChildProcess::wantStdOut))
            return false;

        // Set before the thread exists, because read() leaves its loop as soon as it sees false.
        running = true;
        reader = std::thread ([this] { read(); });

        const auto deadline = monotonicNow() + 5000000000LL;

        // The lock is dropped before each sleep so that the reader can append. On a timeout the
        // process and the reader go on until stop() or the destructor.
        while (monotonicNow() < deadline)
        {
            {
                const std::lock_guard<std::mutex> guard (lock);

                if (! recorded.empty())
                    return true;
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }

        return false;
    }

    void SinkRecorder::stop()
    {
        // The exchange lets one call do the work; a repeated stop(), or the destructor after it,
        // returns here.
        if (! running.exchange (false))
            return;

        // Killed before the join: the reader may be blocked waiting for output, and the end of the
        // pipe is what wakes it.
        parec.kill();

        if (reader.joinable())
            reader.join();
    }

    void SinkRecorder::read()
    {
        char buffer[2048];
        // Holds the bytes of a frame split between two reads. A frame is 8 bytes, so 1001 bytes
        // give 125 frames and leave 1 byte for the next round.
        std::vector<char> partial;

        while (running)
        {
            const auto got = parec.readProcessOutput (buffer, (int) sizeof (buffer));

            if (got <= 0)
                break;

            // Taken before the lock, so that waiting for another thread does not make the chunk
            // look later.
            const auto arrived = monotonicNow();
            partial.insert (partial.end(), buffer, buffer + got);
            constexpr auto frameBytes = 2 * sizeof (float);
            const auto frames = partial.size() / frameBytes;

            const std::lock_guard<std::mutex> guard (lock);
            const auto before = recorded.size();
            recorded.resize (before + frames);

            for (size_t i = 0; i < frames; ++i)
                std::memcpy (recorded.data() + before + i, partial.data() + i * frameBytes, sizeof (float));

            partial.erase (partial.begin(), partial.begin() + (std::ptrdiff_t) (frames * frameBytes));
            stamps.emplace_back (recorded.size(), arrived);
        }
    }

    std::vector<float> SinkRecorder::samples() const
    {
        const std::lock_guard<std::mutex> guard (lock);
        return recorded;
    }

    SinkRecorder::Nanos SinkRecorder::timeOfFrame (size_t index) const
    {
        const std::lock_guard<std::mutex> guard (lock);

        // The first stamp whose count exceeds the index belongs to the frame's chunk. For index
        // 100 and a count of 541, 441 frames lie between, so the result is 10 ms before the
        // arrival.
        for (const auto& [count, arrived] : stamps)
            if (count > index)
                return arrived - (Nanos) std::llround ((double) (count - index) / rate * 1.0e9);

        return -1;
    }

    size_t SinkRecorder::firstAbove (const std::vector<float>& samples, float level, size_t from)
    {
        for (auto i = from; i < samples.size(); ++i)
            if (std::abs (samples[i]) > level)
                return i;

        return npos;
    }

    size_t SinkRecorder::lastAbove (const std::vector<float>& samples, float level, size_t to)
    {
        // `to` itself is excluded, and a value past the end is clamped to the size.
        for (auto i = std::min (to, samples.size()); i-- > 0;)
            if (std::abs (samples[i]) > level)
                return i;

        return npos;
    }

    double toneAmplitude (const float* samples, size_t count, double frequency, double sampleRate)
    {
        double re = 0.0, im = 0.0, windowSum = 0.0;

        for (size_t i = 0; i < count; ++i)
        {
            const auto w = 0.5 - 0.5 * std::cos (juce::MathConstants<double>::twoPi * (double) i / (double) count);
            const auto phase = juce::MathConstants<double>::twoPi * frequency * (double) i / sampleRate;
            re += w * samples[i] * std::cos (phase);
            im -= w * samples[i] * std::sin (phase);
            windowSum += w;
        }

        // Dividing by the window's sum undoes its attenuation; the 2 restores the half of a real
        // tone that lies at the negative frequency. With no samples the sum is 0 and so is the
        // result.
        return windowSum > 0.0 ? 2.0 * std::hypot (re, im) / windowSum : 0.0;
    }

    int soundServer (const juce::String& argument)
    {
        const auto script = juce::File (ARDAVEL_SOURCE_DIR).getChildFile ("scripts/sound-server");
        return std::system ((script.getFullPathName().quoted() + (argument.isEmpty() ? "" : " " + argument) + " > /dev/null").toRawUTF8());
    }

    bool usesThePrivateSoundServer()
    {
        return juce::SystemStats::getEnvironmentVariable ("ARDAVEL_DESKTOP_HOME", {}).isNotEmpty();
    }

    void keepTheSoundServerRunning()
    {
        if (std::system ("pactl info > /dev/null 2>&1") != 0)
            soundServer ({});
    }

    juce::String commandOutput (const juce::StringArray& command, int timeoutMs)
    {
        juce::ChildProcess process;

        if (! process.start (command, juce::ChildProcess::wantStdOut))
            return {};

        // Read to the end before waiting, since a child facing a full pipe would never exit. The
        // timeout therefore counts only from the end of the output.
        auto output = process.readAllProcessOutput();
        process.waitForProcessToFinish (timeoutMs);
        return output;
    }
}
