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

    // Started (or restarted) at 100 ms while the thread sleeps for a far timer: fired after 100 ms,
    // neither at once nor with the far one.
    const auto firesAfter100ms = [] (OneShot& timer, const char* what) {
        const auto started = juce::Time::getMillisecondCounterHiRes();
        timer.startTimer (100);
        runUntilFired (timer);
        ASSERT_GT (timer.firedAt, 0.0) << what;
        EXPECT_GE (timer.firedAt - started, 99.0) << what;
        EXPECT_LT (timer.firedAt - started, 600.0) << what;
    };

    OneShot far, near;
    far.startTimer (1000);
    mm->runDispatchLoopUntil (200);
    firesAfter100ms (near, "a near timer started while the thread waits for a far one");
    EXPECT_EQ (far.firedAt, 0.0);

    mm->runDispatchLoopUntil (100);
    firesAfter100ms (far, "the far one restarted nearer");
}

// The timer thread starts from the message loop, so timers may be started before it first runs:
// each is still counted from its own start, not from when the thread began.
TEST (TimerThread, ATimerStartedBeforeTheThreadFirstRunsIsNotLate)
{
    OneShot first, later;
    first.startTimer (5000); // in a process of its own (as ctest runs each test), this makes the thread
    juce::Thread::sleep (1000);

    const auto started = juce::Time::getMillisecondCounterHiRes();
    later.startTimer (50);
    runUntilFired (later);

    ASSERT_GT (later.firedAt, 0.0);
    EXPECT_LT (later.firedAt - started, 600.0) << "counted from the thread's making, it fired a second late";
    first.stopTimer();
}
