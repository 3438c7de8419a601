#include "analysis/LevelMeterComponent.h"
#include "support/DeviceBlocks.h"
#include "support/ShownWindow.h"
#include "support/SpectrumComponentProbe.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

// A window that cannot be seen (minimised) draws nothing: the displays that follow the transport
// do not tick, and what the audio thread queues for them meanwhile must not go stale, so that
// the window shown again shows at once what is heard.

namespace
{
    using Blocks = testsupport::HeardAtOnce;

    struct CountingDisplay : public DisplayTimer
    {
        CountingDisplay() : DisplayTimer (40) {}
        void timerCallback() override { ++ticks; }
        void windowShown (int missed) override { shownAfter.push_back (missed); }

        int ticks = 0;
        std::vector<int> shownAfter;
    };

    void runFor (int ms)
    {
        testsupport::pump (ms);
    }

    /** The spectrum's frames run as on a window that is shown (the components here are on none). */
    struct OnAShownWindow : public testsupport::ShownWindow
    {
        ~OnAShownWindow() override
        {
            DisplayTimer::setWindowHidden (false);
        }
    };
}

// While the window is hidden a display that follows the playing transport does not tick at all,
// and one that does not ticks on (it settles, and what it waits for decides when the output may
// rest). Shown again, each is told how many ticks it missed, and the ticks come at once.
TEST (HiddenWindow, FollowingDisplaysDoNotTickWhileHiddenAndTickAtOnceWhenShown)
{
    auto sharedTicks = 0;
    testsupport::ShownWindow window (sharedTicks);

    {
        CountingDisplay following, other;
        following.setHost (&window);
        other.setHost (&window);
        following.setFollowing (true);
        following.wake();
        other.wake();
        runFor (200);
        ASSERT_GT (following.ticks, 2);
        ASSERT_GT (other.ticks, 2);

        DisplayTimer::setWindowHidden (true);
        const auto followingBefore = following.ticks, otherBefore = other.ticks;
        runFor (400);
        EXPECT_EQ (following.ticks, followingBefore) << "a following display ticked while hidden";
        EXPECT_GE (other.ticks - otherBefore, 6) << "one that does not follow ticks on";

        // With nothing else ticking, the shared timer does not run.
        other.stopTimer();
        const auto shared = sharedTicks;
        runFor (200);
        EXPECT_EQ (sharedTicks, shared);
        EXPECT_TRUE (following.isTimerRunning()) << "it still asks to tick";

        DisplayTimer::setWindowHidden (false);
        ASSERT_EQ (following.shownAfter.size(), 1u);
        EXPECT_NEAR (following.shownAfter[0], 15, 1) << "600 ms of 40 ms ticks";
        ASSERT_EQ (other.shownAfter.size(), 1u) << "a display at rest is told too";
        EXPECT_TRUE (testsupport::runUntil ([&] { return following.ticks > followingBefore; }, 30)) << "the first tick comes at once";
        runFor (200);
        EXPECT_GE (following.ticks, followingBefore + 5);
        EXPECT_FALSE (other.isTimerRunning());

        // Hidden while it follows, then no longer following (stopped over the bus): it ticks.
        DisplayTimer::setWindowHidden (true);
        const auto paused = following.ticks;
        runFor (100);
        EXPECT_EQ (following.ticks, paused);
        following.setFollowing (false);
        runFor (100);
        EXPECT_GT (following.ticks, paused);
        DisplayTimer::setWindowHidden (false);
    }
}

// Shown again, the spectrum's first frame takes as many steps of the smoothing as the frames it
// missed would have (and no more): it then stands where a spectrum shown throughout stands.
TEST (HiddenWindow, TheSpectrumShownAgainCatchesUpTheFramesItMissed)
{
    OnAShownWindow onAWindow;

    for (const auto missed : { 0, 1, 2, 3, 10, 1000 })
    {
        SCOPED_TRACE (missed);
        SpectrumComponent hidden { OutputClock::instance() }, shown { OutputClock::instance() };
        hidden.setHost (&onAWindow);
        shown.setHost (&onAWindow);
        const auto first = Blocks::sine (0.5f, 1000.0), second = Blocks::sine (0.5f, 5000.0);

        const auto feed = [&] (const juce::AudioBuffer<float>& block) {
            Blocks::made ([&] {
                for (auto* s : { &hidden, &shown })
                    s->getNextAudioBlock (juce::AudioSourceChannelInfo (const_cast<juce::AudioBuffer<float>&> (block)));
            });
        };

        for (auto* s : { &hidden, &shown })
        {
            s->setSampleRate (Blocks::rate); // a ramp of four frames
            s->setFollowing (true);
        }

        // Both show the first tone, its ramps done.
        feed (first);
        feed (first);

        for (int i = 0; i < 6; ++i)
            for (auto* s : { &hidden, &shown })
                SpectrumComponentProbe::tick (*s);

        // The second tone comes in while one of them is hidden.
        feed (second);
        feed (second);

        for (int i = 0; i <= missed; ++i)
            SpectrumComponentProbe::tick (shown);

        SpectrumComponentProbe::windowShown (hidden, missed);
        SpectrumComponentProbe::tick (hidden);

        for (int band = 0; band < SpectrumComponent::bandCount; ++band)
            ASSERT_EQ (SpectrumComponentProbe::frameLevel (hidden, band), SpectrumComponentProbe::frameLevel (shown, band)) << "band " << band;

        // The 5 kHz bar rises over four frames: part of the way after fewer than three missed.
        const auto target = (int) SpectrumComponentProbe::band (shown, 61).smoother.getTargetValue();
        ASSERT_GT (target, -30);
        EXPECT_EQ (SpectrumComponentProbe::frameLevel (hidden, 61) == target, missed >= 3);

        // After it, each tick is one step again.
        for (int i = 0; i < 5; ++i)
        {
            SpectrumComponentProbe::tick (hidden);
            SpectrumComponentProbe::tick (shown);
            ASSERT_EQ (SpectrumComponentProbe::frameLevel (hidden, 61), SpectrumComponentProbe::frameLevel (shown, 61)) << "tick " << i;
        }
    }
}

// A spectrum in a hidden window leaves its bars where they stand, and once the player stops it
// stops ticking as soon as nothing waits to be analysed (the output may then rest), bars or no
// bars; shown again, it is woken and its bars go on to where the sound sent them.
TEST (HiddenWindow, ASpectrumInAHiddenWindowStopsOnceNothingWaits)
{
    OnAShownWindow onAWindow;

    {
        SpectrumComponent spectrum { OutputClock::instance() };
        spectrum.setHost (&onAWindow);
        spectrum.setSampleRate (Blocks::rate);
        spectrum.setFollowing (true);
        const auto tone = Blocks::sine (0.5f, 1000.0), silence = Blocks::sine (0.0f);

        const auto feed = [&] (const juce::AudioBuffer<float>& block) {
            Blocks::made ([&] { spectrum.getNextAudioBlock (juce::AudioSourceChannelInfo (const_cast<juce::AudioBuffer<float>&> (block))); });
        };

        feed (tone);
        feed (tone);

        for (int i = 0; i < 6; ++i)
            SpectrumComponentProbe::tick (spectrum);

        const auto standing = SpectrumComponentProbe::frameLevel (spectrum, 32);
        ASSERT_GT (standing, -30);

        // Hidden, then stopped (over the bus): the output plays silence until it rests.
        DisplayTimer::setWindowHidden (true);
        spectrum.setFollowing (false);
        spectrum.wake();
        auto settled = 0;
        spectrum.onSettled = [&] { ++settled; };

        for (int i = 0; i < 3; ++i)
            feed (silence);

        for (int i = 0; i < 50 && SpectrumComponentProbe::timerRunning (spectrum); ++i)
            SpectrumComponentProbe::tick (spectrum);

        EXPECT_FALSE (SpectrumComponentProbe::timerRunning (spectrum)) << "it ticks on while nothing can be seen";
        EXPECT_EQ (settled, 1);
        EXPECT_EQ (SpectrumComponentProbe::frameLevel (spectrum, 32), standing) << "a bar moved unseen";

        DisplayTimer::setWindowHidden (false);
        SpectrumComponentProbe::windowShown (spectrum, 10);
        EXPECT_TRUE (SpectrumComponentProbe::timerRunning (spectrum)) << "not woken to move its bars";
        SpectrumComponentProbe::tick (spectrum);
        EXPECT_LE (SpectrumComponentProbe::frameLevel (spectrum, 32), -100) << "ten frames missed take the bars down";
    }
}
