#include "analysis/LevelMeterComponent.h"
#include "support/DeviceBlocks.h"
#include "support/ShownWindow.h"
#include "support/SpectrumComponentProbe.h"
#include "timing/OutputClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

// A display's tick runs while something it shows can move, and stops itself once nothing can:
// a window left open with nothing playing costs no wake-ups.

namespace
{
    constexpr double rate = 44100.0;
    constexpr int frames = 2048;

    // When a block made now is heard, counted in frames from its write: at once, or in ten seconds.
    constexpr std::int64_t heardAtOnce = frames;
    constexpr std::int64_t heardLater = frames + (std::int64_t) (10 * rate);

    juce::AudioBuffer<float> sine (float amplitude)
    {
        return testsupport::sineBlock (frames, rate, amplitude, 1000.0);
    }

    /** One block made in a device's callback (measured by `make`) and written with the given delay. */
    void madeOnTheDevice (std::int64_t delayFrames, const std::function<void()>& make)
    {
        testsupport::madeOnTheDevice (frames, rate, delayFrames, make);
    }

    void ticks (LevelMeterComponent& meter, int count)
    {
        // The running check comes before each call because a stopped timer would not fire; one
        // call too many could settle the meter twice and spoil the count of onSettled.
        for (int i = 0; i < count && meter.isTimerRunning(); ++i)
            meter.timerCallback();
    }
}

TEST (DisplayTicks, AMeterTicksUntilNeitherItsBarNorAnythingQueuedCanMove)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<float, std::int64_t>> blocks; // amplitude, delay before it is heard
        bool following;
        bool stillTicking;
    };

    const Case cases[] = {
        { "nothing measured", {}, false, false },
        { "silence heard", { { 0.0f, heardAtOnce }, { 0.0f, heardAtOnce } }, false, false },
        { "a tone heard, then silence past the release", { { 1.0f, heardAtOnce }, { 0.0f, heardAtOnce }, { 0.0f, heardAtOnce }, { 0.0f, heardAtOnce }, { 0.0f, heardAtOnce } }, false, false },
        { "silence queued, not heard yet", { { 0.0f, heardLater } }, false, false },
        { "a tone queued, not heard yet", { { 1.0f, heardLater } }, false, true },
        { "a tone heard, the bar falling", { { 1.0f, heardAtOnce }, { 0.0f, heardAtOnce } }, false, true },
        { "following a playing transport, in silence", { { 0.0f, heardAtOnce } }, true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LevelMeterComponent meter { OutputClock::instance() };
        meter.setBounds (0, 0, 19, 390);
        meter.prepare (rate, 0.1f);
        meter.setFollowing (c.following);
        auto settled = 0;
        meter.onSettled = [&] { ++settled; };

        for (const auto& [amplitude, delay] : c.blocks)
        {
            auto block = sine (amplitude);
            madeOnTheDevice (delay, [&] { meter.measureBlock (juce::AudioSourceChannelInfo (block), LevelMeterComponent::Kind::peak, 0); });
        }

        ASSERT_TRUE (meter.isTimerRunning()) << "a new meter ticks";
        ticks (meter, 50);

        EXPECT_EQ (meter.isTimerRunning(), c.stillTicking);
        EXPECT_EQ (settled, c.stillTicking ? 0 : 1);
    }
}

TEST (DisplayTicks, AMeterFedByHandAndWokenShowsTheBlockAtItsNextTick)
{
    LevelMeterComponent meter { OutputClock::instance() }, reference { OutputClock::instance() };

    for (auto* m : { &meter, &reference })
    {
        m->setBounds (0, 0, 19, 390);
        m->prepare (rate, 0.1f);
    }

    ticks (meter, 5);
    ASSERT_FALSE (meter.isTimerRunning());

    // As after a failed load, when the panel feeds its displays silence on the message thread and
    // wakes them: the intake, which runs on the audio thread, never starts a tick itself.
    auto loud = sine (0.5f);
    meter.measureBlock (juce::AudioSourceChannelInfo (loud), LevelMeterComponent::Kind::peak, 0);
    reference.measureBlock (juce::AudioSourceChannelInfo (loud), LevelMeterComponent::Kind::peak, 0);
    EXPECT_FALSE (meter.isTimerRunning());
    meter.wake();
    EXPECT_TRUE (meter.isTimerRunning());
    EXPECT_EQ (meter.getTimerInterval(), LevelMeterComponent::tickInterval);

    meter.timerCallback();
    reference.timerCallback();
    const auto shown = meter.createComponentSnapshot (meter.getLocalBounds());
    const auto expected = reference.createComponentSnapshot (reference.getLocalBounds());

    for (int y = 0; y < 390; ++y)
        ASSERT_EQ (shown.getPixelAt (9, y), expected.getPixelAt (9, y)) << "row " << y;
}

TEST (DisplayTicks, TheSpectrumStopsWithNothingToShowAndAWindowFedByHandMovesItOnceWoken)
{
    struct Case
    {
        const char* name;
        bool following;
        bool fedByHand;
        bool stillTicking;
    };

    const Case cases[] = {
        { "nothing fed", false, false, false },
        { "following a playing transport", true, false, true },
        { "a window fed by hand after it stopped", false, true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SpectrumComponent spectrum { OutputClock::instance() };
        spectrum.setSampleRate (rate);
        spectrum.setFollowing (c.following);

        for (int i = 0; i < 10 && SpectrumComponentProbe::timerRunning (spectrum); ++i)
            SpectrumComponentProbe::tick (spectrum);

        if (c.fedByHand)
        {
            ASSERT_FALSE (SpectrumComponentProbe::timerRunning (spectrum));
            auto loud = sine (1.0f);
            spectrum.getNextAudioBlock (juce::AudioSourceChannelInfo (loud));
            spectrum.getNextAudioBlock (juce::AudioSourceChannelInfo (loud)); // the sample after a full window hands it over
            EXPECT_FALSE (SpectrumComponentProbe::timerRunning (spectrum)) << "the intake starts no tick";
            spectrum.wake();

            // Woken, it takes the window and does not settle while the bars wait to be shown.
            for (int i = 0; i < 10 && SpectrumComponentProbe::timerRunning (spectrum); ++i)
                SpectrumComponentProbe::tick (spectrum);

            EXPECT_GT (SpectrumComponentProbe::band (spectrum, 32).smoother.getTargetValue(), -100.0f * 1.1f) << "the 1 kHz band";
        }

        EXPECT_EQ (SpectrumComponentProbe::timerRunning (spectrum), c.stillTicking);
    }
}

// Every display ticks on one shared timer: displays started apart tick together from their first
// tick on, so the window is woken and painted once per frame rather than once per display.
TEST (DisplayTicks, DisplaysStartedApartTickTogether)
{
    struct Display : public DisplayTimer
    {
        explicit Display (const int& sharedTicks) : DisplayTimer (LevelMeterComponent::tickInterval), shared (sharedTicks) {}
        void timerCallback() override { ticks.push_back (shared); }

        const int& shared;
        std::vector<int> ticks; // which shared tick each of this display's ticks came in
    };

    const auto ticksFrom = [] (const Display& d, int first) {
        std::vector<int> from;
        std::copy_if (d.ticks.begin(), d.ticks.end(), std::back_inserter (from), [first] (int t) { return t >= first; });
        return from;
    };

    auto sharedTicks = 0;
    testsupport::ShownWindow window (sharedTicks);
    auto* mm = juce::MessageManager::getInstance();

    {
        Display a (sharedTicks), b (sharedTicks), c (sharedTicks);

        for (auto* d : { &a, &b, &c })
            d->setHost (&window);

        a.wake();
        mm->runDispatchLoopUntil (13);
        b.wake();
        mm->runDispatchLoopUntil (27);
        c.wake();
        mm->runDispatchLoopUntil (400);

        ASSERT_FALSE (c.ticks.empty());
        EXPECT_EQ (ticksFrom (a, c.ticks.front()), c.ticks) << "c ticks with a from its first tick";
        EXPECT_EQ (ticksFrom (a, b.ticks.front()), ticksFrom (b, b.ticks.front())) << "and so does b";

        // Quick looks, as after a drop, run apart; then the display falls back in step.
        const auto looksFrom = sharedTicks;
        b.startTimer (DisplayRecheck::intervalMs);
        mm->runDispatchLoopUntil (30);
        EXPECT_GT (ticksFrom (b, looksFrom).size(), ticksFrom (a, looksFrom).size()) << "the quick looks ran";
        b.startTimer (LevelMeterComponent::tickInterval);
        const auto back = sharedTicks;
        mm->runDispatchLoopUntil (300);

        const auto aFromBack = ticksFrom (a, back);
        ASSERT_GT (aFromBack.size(), 3u);
        EXPECT_EQ (ticksFrom (b, back), aFromBack);
        EXPECT_EQ (ticksFrom (c, back), aFromBack);
        EXPECT_EQ (sharedTicks - back, (int) aFromBack.size()) << "no shared tick but the displays' own";

        for (const auto* d : { &a, &b, &c })
            EXPECT_TRUE (std::adjacent_find (d->ticks.begin(), d->ticks.end(), std::greater_equal<int>()) == d->ticks.end())
                << "a display ticks at most once in a shared tick";
    }
}
