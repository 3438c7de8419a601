#include "support/TestSupport.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <vector>

// The framework's timer thread, as the build patches it: it sleeps until the first timer is due,
// however far off, where it woke every 100 ms; a timer started or restarted meanwhile still fires
// on time.

namespace
{
    struct OneShot : public juce::Timer
    {
        void timerCallback() override
        {
            firedAt = juce::Time::getMillisecondCounterHiRes();
            stopTimer();
        }

        double firedAt = 0.0;
    };

    void runUntilFired (const OneShot& timer)
    {
        for (int i = 0; i < 400 && timer.firedAt == 0.0; ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
}

TEST (TimerThread, SleepsWhileNoTimerIsDueAndWakesForOneStartedMeanwhile)
{
    auto* mm = juce::MessageManager::getInstance();

    OneShot first;
    first.startTimer (1);
    runUntilFired (first);
    ASSERT_GT (first.firedAt, 0.0) << "the timer thread runs";
    ASSERT_GE (testsupport::threadSleeps ("JUCE Timer"), 0) << "and is found";

    mm->runDispatchLoopUntil (100);
    const auto before = testsupport::threadSleeps ("JUCE Timer");
    mm->runDispatchLoopUntil (1000);
    EXPECT_LE (testsupport::threadSleeps ("JUCE Timer") - before, 1) << "with no timer it sleeps (it woke ten times a second)";

    // A far timer, then a near one started while the thread sleeps for the far one.
    OneShot far, near;
    far.startTimer (1000);
    mm->runDispatchLoopUntil (200);
    const auto nearStarted = juce::Time::getMillisecondCounterHiRes();
    near.startTimer (100);
    runUntilFired (near);

    ASSERT_GT (near.firedAt, 0.0);
    EXPECT_GE (near.firedAt - nearStarted, 99.0);
    EXPECT_LT (near.firedAt - nearStarted, 600.0) << "the near timer did not wait for the far one";
    EXPECT_EQ (far.firedAt, 0.0);

    // The far one restarted nearer while the thread waits for it.
    mm->runDispatchLoopUntil (100);
    const auto restarted = juce::Time::getMillisecondCounterHiRes();
    far.startTimer (100);
    runUntilFired (far);
    ASSERT_GT (far.firedAt, 0.0);
    EXPECT_GE (far.firedAt - restarted, 99.0);
    EXPECT_LT (far.firedAt - restarted, 600.0) << "a timer restarted nearer wakes the thread";
}
