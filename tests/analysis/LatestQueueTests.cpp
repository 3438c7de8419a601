#include "analysis/LatestQueue.h"
#include "analysis/LevelMeterComponent.h"
#include "support/DeviceBlocks.h"
#include "support/SpectrumComponentProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

// What the audio thread queues for the displays until it is heard: the newest is kept, however
// long the displays have not ticked (a minimised window's do not), so that the window shown again
// shows at once what is heard, not what was heard when it stopped ticking.

using Blocks = testsupport::HeardAtOnce;

// The queue the displays read from the audio thread: the reader gets entries in order, passes
// over those written over before it came to them, and never keeps one written over while it read
// it, with a writer thread running ahead as fast as it can.
TEST (LatestQueue, ReadsInOrderAndNeverKeepsAnEntryWrittenOverWhileRead)
{
    struct Entry
    {
        std::atomic<std::int64_t> a { 0 }, b { 0 }, c { 0 };
    };

    constexpr int capacity = 64;
    auto queue = std::make_unique<LatestQueue<Entry, capacity>>();
    std::atomic<bool> done { false };
    constexpr std::int64_t total = 2000000;

    std::thread writer ([&] {
        for (std::int64_t n = 0; n < total; ++n)
            queue->write ([n] (Entry& e) {
                e.a.store (n, std::memory_order_relaxed);
                e.b.store (3 * n + 1, std::memory_order_relaxed);
                e.c.store (-n, std::memory_order_relaxed);
            });

        done = true;
    });

    std::int64_t last = -1, kept = 0, passedOver = 0;
    auto torn = 0;

    while (! done || queue->getNumReady() > 0)
    {
        for (auto i = queue->firstReady(); i < queue->endReady(); i = queue->firstReady())
        {
            const auto& e = (*queue)[i];
            const auto a = e.a.load (std::memory_order_relaxed);
            const auto b = e.b.load (std::memory_order_relaxed);
            const auto c = e.c.load (std::memory_order_relaxed);

            if (! queue->wasKept (i))
                continue;

            if (a != i || b != 3 * i + 1 || c != -i)
                ++torn;

            passedOver += i - last - 1;
            ASSERT_GT (i, last);
            last = i;
            ++kept;
            queue->finishedReadBefore (i + 1);
        }
    }

    writer.join();
    EXPECT_EQ (torn, 0);
    EXPECT_EQ (last, total - 1) << "the newest entry is read";
    EXPECT_EQ (kept + passedOver, total);
    std::printf ("%lld entries read, %lld passed over\n", (long long) kept, (long long) passedOver);
}

// A meter that has not ticked for longer than its queue lasts (the window minimised for minutes)
// shows, at its first tick, what a meter that ticked all along shows: the queue keeps the newest
// measurements, and the bar is where the release would have taken it by now.
TEST (DisplayQueues, AMeterThatMissedManyTicksShowsAtItsFirstWhatAMeterThatTickedShows)
{
    struct Case
    {
        const char* name;
        float before, after;
        int blocksBefore, blocksAfter;
    };

    const Case cases[] = {
        { "loud for longer than the queue, then quieter", 0.9f, 0.05f, 9000, 5000 },
        { "quiet for longer than the queue, then loud", 0.05f, 0.9f, 9000, 5000 },
        { "loud for longer than the queue, then silence", 0.9f, 0.0f, 8500, 4000 },
        { "quieter for longer than the queue", 0.9f, 0.05f, 5000, 9000 },
        { "loud, then quieter, within the queue", 0.9f, 0.05f, 3000, 2000 },
        { "loud for longer than the queue, then one quieter block", 0.9f, 0.05f, 9000, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LevelMeterComponent hidden { OutputClock::instance() }, shown { OutputClock::instance() };

        for (auto* m : { &hidden, &shown })
        {
            m->setBounds (0, 0, 19, 390);
            m->prepare (Blocks::rate, 0.1f);
            m->timerCallback();
        }

        const auto before = Blocks::sine (c.before), after = Blocks::sine (c.after);

        for (int i = 0; i < c.blocksBefore + c.blocksAfter; ++i)
        {
            const auto& block = i < c.blocksBefore ? before : after;
            Blocks::made ([&] {
                for (auto* m : { &hidden, &shown })
                    m->measureBlock (juce::AudioSourceChannelInfo (const_cast<juce::AudioBuffer<float>&> (block)), LevelMeterComponent::Kind::peak, 0);
            });
            shown.timerCallback();
        }

        hidden.timerCallback();
        EXPECT_EQ (hidden.getLevelDb(), shown.getLevelDb());

        const auto heard = shown.createComponentSnapshot (shown.getLocalBounds());
        const auto first = hidden.createComponentSnapshot (hidden.getLocalBounds());

        for (int y = 0; y < 390; ++y)
            ASSERT_EQ (first.getPixelAt (9, y), heard.getPixelAt (9, y)) << "row " << y;
    }
}

// A spectrum that has not ticked for longer than its queue of windows lasts analyses, at its
// first tick, the window heard now, not the one heard when it stopped ticking.
TEST (DisplayQueues, TheSpectrumThatMissedManyTicksAnalysesTheWindowHeardNow)
{
    SpectrumComponent spectrum { OutputClock::instance() };
    spectrum.setSampleRate (Blocks::rate);
    SpectrumComponentProbe::tick (spectrum);

    // Band 32 is 1000 Hz, band 61 is 5000 Hz: 60 windows of each, more than the queue holds.
    const auto low = Blocks::sine (0.5f, 1000.0), high = Blocks::sine (0.5f, 5000.0);

    for (int i = 0; i < 120; ++i)
        Blocks::made ([&] { spectrum.getNextAudioBlock (juce::AudioSourceChannelInfo (const_cast<juce::AudioBuffer<float>&> (i < 60 ? low : high))); });

    SpectrumComponentProbe::tick (spectrum);
    const auto target = [&] (int band) { return SpectrumComponentProbe::band (spectrum, band).smoother.getTargetValue(); };
    EXPECT_GT (target (61), -30.0f) << "5 kHz, heard now";
    EXPECT_LT (target (32), -60.0f) << "1 kHz, heard long before";
}
