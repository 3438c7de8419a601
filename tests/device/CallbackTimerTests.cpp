/*
 * Checks that a timer placed between an audio device and its callback passes blocks and device
 * events through, and turns callback durations into load figures. A share is a callback's duration
 * divided by the block period, block size over sample rate, so a share above 1 is late. Some tests
 * push real blocks through the timer and a recording callback, while others hand it made-up
 * durations through record() so that the expected figures are exact. A stop makes the timer write
 * a text report plus a raw list, which are read back from disk. The last test covers the
 * process-wide timer switched on by an environment variable.
 */
#include "device/CallbackTimer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
    // A device callback that remembers what it was given and writes a ramp to its outputs.
    struct RecordingCallback : public juce::AudioIODeviceCallback
    {
        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                               int numSamples, const juce::AudioIODeviceCallbackContext&) override
        {
            ++calls;
            lastOutputs = outputs;
            lastNumOutputs = numOutputs;
            lastNumSamples = numSamples;

            // Channel 1, sample 255 gets 1 * 1000 + 255 = 1255. Below 1000 samples a block no two
            // channels share a value, so a swapped channel or a shifted sample would show.
            for (int c = 0; c < numOutputs; ++c)
                for (int i = 0; i < numSamples; ++i)
                    outputs[c][i] = (float) (c * 1000 + i);

            // The clock counts whole microseconds: a callback shorter than that would measure 0.
            const auto until = juce::Time::getHighResolutionTicks() + juce::Time::secondsToHighResolutionTicks (busySeconds);

            // Spins until the deadline, so the callback takes at least busySeconds and a test can
            // rely on that as a lower bound.
            while (juce::Time::getHighResolutionTicks() < until)
            {
            }
        }

        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override { ++stops; }
        void audioDeviceError (const juce::String& message) override { lastError = message; }

        int calls = 0, stops = 0, lastNumOutputs = 0, lastNumSamples = 0;
        juce::String lastError;
        // Borrowed from the caller and kept only to compare addresses; it is not read through
        // after the callback returns.
        float* const* lastOutputs = nullptr;
        double busySeconds = 0.0001;
    };

    // Smallest recorded value v with at least fraction * n values not above it.
    float percentileByCounting (const std::vector<float>& values, double fraction)
    {
        // Returned as it is when values is empty, since no candidate can then replace it.
        auto best = std::numeric_limits<float>::max();

        for (auto candidate : values)
        {
            const auto notAbove = std::count_if (values.begin(), values.end(), [candidate] (float v) { return v <= candidate; });

            // With 0.5, 0.25, 1.5 and 0.75 and a fraction of 0.5, two values are needed: 0.5 has
            // two not above it and 0.75 has three, so the result is 0.5. It is always a recorded
            // value, never an average of two neighbours.
            if ((double) notAbove >= fraction * (double) values.size())
                best = std::min (best, candidate);
        }

        return best;
    }

    juce::StringPairArray parseReport (const juce::File& file)
    {
        juce::StringPairArray pairs;

        // Splits at the first space only, so a value may hold spaces itself. A key missing from
        // the report reads back as an empty string, which getDoubleValue turns into 0.
        for (auto& line : juce::StringArray::fromLines (file.loadFileAsString()))
            if (line.isNotEmpty())
                pairs.set (line.upToFirstOccurrenceOf (" ", false, false), line.fromFirstOccurrenceOf (" ", false, false));

        return pairs;
    }
}

TEST (CallbackTimer, PassesEveryBlockThroughUnchanged)
{
    RecordingCallback player;
    CallbackTimer timer;
    timer.wrap (player, {}, 16);
    timer.setSampleRate (48000.0);

    juce::AudioBuffer<float> buffer (2, 256);
    buffer.clear();
    const juce::AudioIODeviceCallbackContext context {};
    timer.audioDeviceIOCallbackWithContext (nullptr, 0, buffer.getArrayOfWritePointers(), 2, 256, context);

    EXPECT_EQ (player.calls, 1);
    // Compares the pointer array itself: the player must write straight into the device's buffers,
    // not into a copy.
    EXPECT_EQ (player.lastOutputs, buffer.getArrayOfWritePointers());
    EXPECT_EQ (player.lastNumOutputs, 2);
    EXPECT_EQ (player.lastNumSamples, 256);
    EXPECT_EQ (buffer.getSample (1, 255), 1255.0f);

    const auto figures = timer.getFigures();
    EXPECT_EQ (figures.callbacks, 1);
    EXPECT_EQ (figures.kept, 1);
    EXPECT_EQ (figures.blockSize, 256);
    // 0.0001 s of a 256-sample block at 48000 Hz is a share of about 0.019.
    EXPECT_GE (figures.maxShare, (float) (player.busySeconds * 48000.0 / 256.0)); // at least the time it was kept busy

    timer.audioDeviceStopped();
    EXPECT_EQ (player.stops, 1);

    timer.audioDeviceError ("device lost");
    EXPECT_EQ (player.lastError, "device lost");
}

TEST (CallbackTimer, BeforeItWrapsAnythingItPlaysSilence)
{
    // The process-wide timer exists before it is given the callback it times.
    CallbackTimer timer;
    timer.setSampleRate (48000.0);

    juce::AudioBuffer<float> buffer (2, 128);

    // Starts from non-zero samples, so the silence checked below must have been written by the
    // timer.
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.5f, 128);

    const juce::AudioIODeviceCallbackContext context {};
    timer.audioDeviceIOCallbackWithContext (nullptr, 0, buffer.getArrayOfWritePointers(), 2, 128, context);

    EXPECT_EQ (buffer.findMinMax (0, 0, 128), juce::Range<float>());
    EXPECT_EQ (buffer.findMinMax (1, 0, 128), juce::Range<float>());
    EXPECT_EQ (timer.getFigures().callbacks, 1);

    // With nothing wrapped and no report file named, these have nothing to pass on or write.
    timer.audioDeviceError ("device lost");
    timer.audioDeviceStopped();
}

TEST (CallbackTimer, FiguresMatchTheRecordedDurations)
{
    struct Case
    {
        int count;
        int capacity;
        int lateEvery; // every n-th callback takes 1.25 block periods
    };

    for (const auto& c : { Case { 1000, 2000, 0 }, Case { 2000, 2000, 300 }, Case { 3000, 1000, 250 } })
    {
        RecordingCallback player;
        CallbackTimer timer;
        timer.wrap (player, {}, c.capacity);
        timer.setSampleRate (44100.0);

        const int blockSize = 441; // 10 ms
        std::vector<float> keptShares;
        float expectedMax = 0.0f;
        int expectedLate = 0;

        for (int i = 0; i < c.count; ++i)
        {
            // An interval of 300 marks callbacks 299, 599 and so on, six in 2000; 0 marks none and
            // also skips the modulo by zero.
            const auto isLate = c.lateEvery > 0 && i % c.lateEvery == c.lateEvery - 1;
            // 37 and 101 have no common factor, so the shares run through 0 to 0.2 in scattered
            // order, and only the marked callbacks exceed 1.
            const auto share = isLate ? 1.25 : 0.002 * (double) ((i * 37) % 101);
            timer.record (0.01 * i, share * 0.010, 0.010 + 0.001 * (i % 3), blockSize);

            // Only the first capacity durations are kept for the percentiles, while the count,
            // late and maximum figures cover every callback. In the third case 4 of the 12 late
            // ones fall among the 1000 kept.
            if (i < c.capacity)
                keptShares.push_back ((float) share);

            expectedMax = std::max (expectedMax, (float) share);
            expectedLate += isLate ? 1 : 0;
        }

        const auto f = timer.getFigures();
        SCOPED_TRACE (testing::Message() << c.count << " callbacks, capacity " << c.capacity);
        EXPECT_EQ (f.callbacks, c.count);
        EXPECT_EQ (f.kept, std::min (c.count, c.capacity));
        EXPECT_EQ (f.late, expectedLate);
        EXPECT_FLOAT_EQ (f.maxShare, expectedMax);
        // In the third case 996 of the 1000 kept shares are at most 0.2; 999 are needed here, so
        // the result is 1.25, while the 990 needed for the next figure stay within 0.2.
        EXPECT_FLOAT_EQ (f.p999Share, percentileByCounting (keptShares, 0.999));
        EXPECT_FLOAT_EQ (f.p99Share, percentileByCounting (keptShares, 0.99));
        EXPECT_FLOAT_EQ (f.medianShare, percentileByCounting (keptShares, 0.5));
        // The longest interval passed in is 12 ms against a 10 ms period.
        EXPECT_NEAR (f.maxIntervalShare, 1.2f, 1.0e-4f);
        EXPECT_EQ (f.blockSize, blockSize);
    }
}

TEST (CallbackTimer, WritesItsFiguresWhenTheDeviceStops)
{
    RecordingCallback player;
    CallbackTimer timer;
    const auto file = testsupport::scratchDir().getChildFile ("callback-stats.txt");
    timer.wrap (player, file, 100);
    timer.setSampleRate (48000.0);

    const double shares[] = { 0.5, 0.25, 1.5, 0.75 };

    // Turns each share back into seconds: 1.5 becomes 16 ms against a period of about 10.7 ms, the
    // one late callback.
    for (int i = 0; i < 4; ++i)
        timer.record (100.0 + i, shares[i] * 512.0 / 48000.0, 0.0, 512);

    timer.audioDeviceStopped();

    const auto pairs = parseReport (file);
    EXPECT_EQ (pairs["callbacks"], "4");
    EXPECT_EQ (pairs["late"], "1");
    EXPECT_EQ (pairs["block_size"], "512");
    EXPECT_NEAR (pairs["max_percent"].getDoubleValue(), 150.0, 0.01);
    EXPECT_NEAR (pairs["p99_9_percent"].getDoubleValue(), 150.0, 0.01);
    // Two of the four shares are at most 0.5, which is half of them, so the median is 50 and not
    // the 62.5 midway between 0.5 and 0.75.
    EXPECT_NEAR (pairs["median_percent"].getDoubleValue(), 50.0, 0.01);

    // One "start share" line per callback, in the order they came.
    const auto raw = juce::StringArray::fromLines (juce::File (file.getFullPathName() + ".raw").loadFileAsString().trim());
    ASSERT_EQ (raw.size(), 4);

    for (int i = 0; i < 4; ++i)
    {
        const auto fields = juce::StringArray::fromTokens (raw[i], " ", "");
        EXPECT_NEAR (fields[0].getDoubleValue(), 100.0 + i, 1.0e-6);
        EXPECT_NEAR (fields[1].getDoubleValue(), shares[i], 1.0e-5);
    }
}

TEST (CallbackTimer, WrapsOnlyWhenAskedThroughTheEnvironment)
{
    RecordingCallback player, other;
    unsetenv ("ARDAVEL_CALLBACK_STATS");
    EXPECT_EQ (CallbackTimer::around (player), &player);
    // Without the variable, asking for a wrapper must not even create the shared timer.
    EXPECT_EQ (CallbackTimer::getInstanceWithoutCreating(), nullptr);

    const auto file = testsupport::scratchDir().getChildFile ("around-stats.txt");
    setenv ("ARDAVEL_CALLBACK_STATS", file.getFullPathName().toRawUTF8(), 1);
    auto* wrapped = CallbackTimer::around (player);
    EXPECT_NE (wrapped, &player);
    // Asking again for the same callback gives back the same timer instead of wrapping it twice.
    EXPECT_EQ (CallbackTimer::around (player), wrapped);
    EXPECT_EQ (CallbackTimer::around (other), &other); // one timer per process

    // No block has been played, yet the stop must still reach the player and produce the report at
    // the path held in the variable.
    wrapped->audioDeviceStopped();
    EXPECT_EQ (player.stops, 1);
    EXPECT_TRUE (file.existsAsFile());

    // The shared timer outlives this scope unless deleted, and it would still refer to the local
    // player.
    CallbackTimer::deleteInstance();
    unsetenv ("ARDAVEL_CALLBACK_STATS");
}
