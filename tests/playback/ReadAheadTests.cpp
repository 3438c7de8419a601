#include "support/TestSupport.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// A transport's read-ahead, as the build patches it: played at the device's pace, its thread reads
// back what was played in one turn every 100 ms (two sleeps, where it took four), and every frame
// still arrives in order, however the reads fall against the blocks.

TEST (ReadAhead, ReadsBackWhatWasPlayedInOneTurnAndLosesNoFrame)
{
    constexpr int rate = 44100, blockFrames = 1024, seconds = 10;
    juce::AudioBuffer<float> file (2, rate * seconds);

    // Every frame its own value, so that a frame lost, repeated or late (silence) shows.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < file.getNumSamples(); ++i)
            file.setSample (ch, i, (float) (i + 1) / (float) file.getNumSamples() * (ch == 0 ? 1.0f : -1.0f));

    juce::MemoryAudioSource source (file, false);
    juce::TimeSliceThread thread ("read-ahead test");
    thread.startThread();

    juce::AudioTransportSource transport;
    transport.setSource (&source, rate, &thread); // the panel's read-ahead: a second
    transport.prepareToPlay (blockFrames, rate);
    transport.start();

    juce::AudioBuffer<float> block (2, blockFrames);
    int played = 0, wrong = 0, firstWrong = -1;
    juce::int64 sleepsFrom = -1;
    const auto start = std::chrono::steady_clock::now();
    const auto blockPeriod = std::chrono::duration<double> ((double) blockFrames / rate);
    constexpr int measuredBlocks = (int) (2.0 * rate / blockFrames); // two seconds

    for (int b = 0; b < measuredBlocks + 22; ++b)
    {
        std::this_thread::sleep_until (start + b * blockPeriod);

        // Counted once the first half second has filled the buffer.
        if (b == 22)
            sleepsFrom = testsupport::threadSleeps ("read-ahead test");

        juce::AudioSourceChannelInfo info (block);
        transport.getNextAudioBlock (info);

        for (int i = 0; i < blockFrames; ++i, ++played)
        {
            const auto expected = (float) (played + 1) / (float) file.getNumSamples();

            if (block.getSample (0, i) != expected || block.getSample (1, i) != -expected)
            {
                if (firstWrong < 0)
                    firstWrong = played;

                ++wrong;
            }
        }
    }

    const auto sleepsPerSecond = (double) (testsupport::threadSleeps ("read-ahead test") - sleepsFrom)
                                 * rate / (measuredBlocks * blockFrames);
    transport.stop();
    transport.setSource (nullptr);
    thread.stopThread (1000);

    EXPECT_EQ (wrong, 0) << "from frame " << firstWrong;
    ASSERT_GE (sleepsFrom, 0) << "the read-ahead thread runs";
    EXPECT_LE (sleepsPerSecond, 25.0) << "two sleeps each 100 ms expected (a chunk a turn made about 40)";
    EXPECT_GE (sleepsPerSecond, 5.0) << "the read-ahead still reads back as it goes";
}
