#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace juce
{
    class Component;
}

/** A display's tick, which runs only while something the display shows can move.

    A display left on screen with nothing to show still cost a wake-up of the timer thread and one
    of the message thread every tick. So each tick says whether what it shows has settled (nothing
    it holds or waits for could move a pixel), and the tick then stops itself, unless the display
    follows a playing transport: sound can then arrive with any block. The audio thread never
    starts a tick (starting one takes the timers' lock): the message thread wakes the displays at
    each change that can make them move (Play, a seek, a load, a device starting).

    Every display ticks on one shared timer, and displays ticking at the same interval tick
    together: six displays on timers of their own, out of step, woke the timer thread and the
    message thread six times per frame and had the window paint each one's change apart. After
    each shared tick, the Host of the displays that ticked is told once (the window paints at once
    what the ticks asked for).

    Message thread only. */
class DisplayTimer
{
public:
    /** The window that shows a display, handed to it by whoever owns the window. */
    struct Host
    {
        virtual ~Host() = default;

        /** Called after each shared tick in which a display shown on it ticked. */
        virtual void displaysTicked() = 0;

        /** Whether a display can be seen on screen, answered without asking the window system
            each frame where it can be (on X11 each question is a round trip). */
        virtual bool canBeSeen (const juce::Component& display) = 0;
    };

    explicit DisplayTimer (int tickIntervalMs);
    virtual ~DisplayTimer();

    /** One tick. */
    virtual void timerCallback() = 0;

    /** Ticks every intervalMs from now on, in step with the displays already ticking at that
        interval: the first tick comes at their next one, or intervalMs from now when none does. */
    void startTimer (int intervalMs);
    void stopTimer();
    bool isTimerRunning() const noexcept { return interval > 0; }
    int getTimerInterval() const noexcept { return interval; }

    /** While following, the tick does not stop itself, whatever it shows. */
    void setFollowing (bool shouldFollow);
    bool isFollowing() const noexcept { return following; }

    /** Ticks at the display's interval until settled again, unless the tick already runs. */
    void wake();

    /** Whether the tick has stopped because nothing shown can move. */
    bool isSettled() const noexcept { return ! isTimerRunning(); }

    /** Called when the tick stops itself. */
    std::function<void()> onSettled;

    /** The window that shows this display, or nullptr (none is told of its ticks, and
        Component::isShowing() decides whether it can be seen). */
    void setHost (Host* newHost) noexcept { host = newHost; }

    /** Whether this is the timer every display ticks on. */
    static bool isSharedTimer (const juce::Timer* timer) noexcept;

    /** Set by the application as its window stops being seen (minimised, unmapped) and is seen
        again. While it is hidden, the displays that follow a playing transport do not tick at
        all; the others tick on until they settle, since what they still wait for decides when
        the output may rest, and what they ask to repaint is not painted then. When the window is
        shown again, every display is told (windowShown()), and those ticking tick at once. */
    static void setWindowHidden (bool hidden);
    static bool isWindowHidden() noexcept;

protected:
    /** Whether the display can be seen: its host's answer, or `display.isShowing()` without one. */
    bool canBeSeen (const juce::Component& display) const;

    /** For the tick: stops it, unless following, when what it shows has settled. */
    void stopWhenSettled (bool settled);

    /** The window is shown again after the given number of this display's ticks: called before
        the tick that comes at once, so the display can catch up on what it did not show. */
    virtual void windowShown (int ticksMissed) { juce::ignoreUnused (ticksMissed); }

private:
    friend class SharedDisplayTick;

    const int tickInterval;
    int interval = 0;
    double due = 0.0; // when the next tick is due, on the high-resolution millisecond counter
    bool following = false;
    Host* host = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DisplayTimer)
};
