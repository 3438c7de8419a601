#include "analysis/DisplayTimer.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace
{
    bool windowHidden = false;
    double hiddenSince = 0.0; // on the high-resolution millisecond counter
}

/** The one timer every display ticks on; it exists while any display does. Message thread. */
class SharedDisplayTick : private juce::Timer
{
public:
    SharedDisplayTick() = default;

    static SharedDisplayTick& get()
    {
        if (instance == nullptr)
            instance = std::make_unique<SharedDisplayTick>();

        return *instance;
    }

    /** The tick while any display exists (every display is on it from its construction). */
    static SharedDisplayTick* find() noexcept { return instance.get(); }

    const juce::Timer* asTimer() const noexcept { return this; }

    void add (DisplayTimer& display) { displays.push_back (&display); }

    static void remove (DisplayTimer& display)
    {
        auto& list = instance->displays;
        list.erase (std::remove (list.begin(), list.end(), &display), list.end());

        if (list.empty() && ! instance->ticking)
            instance.reset();
        else
            instance->schedule (juce::Time::getMillisecondCounterHiRes());
    }

    void start (DisplayTimer& display, int intervalMs)
    {
        const auto now = juce::Time::getMillisecondCounterHiRes();
        display.interval = intervalMs;
        display.due = now + intervalMs;

        // In step with a display already ticking at this interval: at its next tick, even one
        // that is due now and waits for the timer (a tick under way has set its next already).
        for (const auto* other : displays)
        {
            if (other != &display && other->interval == intervalMs && ticks (*other))
            {
                display.due = other->due;
                break;
            }
        }

        schedule (now);
    }

    void stop (DisplayTimer& display)
    {
        display.interval = 0;
        schedule (juce::Time::getMillisecondCounterHiRes());
    }

    /** After a change of what ticks while the window is hidden. */
    void reschedule() { schedule (juce::Time::getMillisecondCounterHiRes()); }

    /** The window is seen again after `hiddenMs`: each display is told, and those ticking tick
        at once, together. */
    void windowShown (double hiddenMs)
    {
        const auto now = juce::Time::getMillisecondCounterHiRes();

        // Collected first: a display told may start or stop ticking.
        const auto told = displays;

        for (auto* display : told)
            if (std::find (displays.begin(), displays.end(), display) != displays.end())
                display->windowShown ((int) (hiddenMs / display->tickInterval));

        for (auto* display : displays)
            if (display->interval > 0)
                display->due = now;

        schedule (now);
    }

private:
    // Ticks due within this of each other run together: the timer's own resolution is a
    // millisecond, and it may fire a little early or late.
    static constexpr double coincideMs = 2.0;

    /** Whether the display ticks now: it asked to, and is not one that follows the transport
        while the window is hidden. */
    static bool ticks (const DisplayTimer& display) noexcept
    {
        return display.interval > 0 && ! (windowHidden && display.following);
    }

    void timerCallback() override
    {
        auto now = juce::Time::getMillisecondCounterHiRes();

        // The framework has the timer fire again one interval from now unless restarted.
        nextFire = now + getTimerInterval();

        // Collected first: a tick may start or stop any display's ticks, or end a display.
        dueNow.clear();
        hostsDue.clear();

        for (auto* display : displays)
        {
            if (ticks (*display) && display->due <= now + coincideMs)
            {
                dueNow.push_back (display);

                if (display->host != nullptr && std::find (hostsDue.begin(), hostsDue.end(), display->host) == hostsDue.end())
                    hostsDue.push_back (display->host);
            }
        }

        // Each next one an interval from this tick, as the framework counts, so the displays that
        // tick now tick together next, when the timer fires again by itself; set before any of
        // them runs, so that one started meanwhile joins them there.
        for (auto* display : dueNow)
            display->due = now + display->interval;

        ticking = true;

        for (auto* display : dueNow)
            if (std::find (displays.begin(), displays.end(), display) != displays.end() && ticks (*display))
                display->timerCallback();

        ticking = false;

        for (auto* host : hostsDue)
            host->displaysTicked();

        if (displays.empty())
        {
            instance.reset(); // the framework allows a timer to end in its own callback
            return;
        }

        schedule (juce::Time::getMillisecondCounterHiRes());
    }

    void schedule (double now)
    {
        auto earliest = std::numeric_limits<double>::infinity();

        for (const auto* display : displays)
            if (ticks (*display))
                earliest = std::min (earliest, display->due);

        if (std::isinf (earliest))
        {
            stopTimer();
            return;
        }

        // Restarting the timer wakes the timer thread; one already set to fire then is left be.
        if (isTimerRunning() && std::abs (earliest - nextFire) < 1.0)
            return;

        const auto wait = std::max (1, (int) std::ceil (earliest - now));
        startTimer (wait);
        nextFire = now + wait;
    }

    static inline std::unique_ptr<SharedDisplayTick> instance;

    std::vector<DisplayTimer*> displays;
    std::vector<DisplayTimer*> dueNow;         // kept, so that a tick allocates nothing once they all ran
    std::vector<DisplayTimer::Host*> hostsDue; // the windows of those, each once
    double nextFire = 0.0;
    bool ticking = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SharedDisplayTick)
};

DisplayTimer::DisplayTimer (int tickIntervalMs)
    : tickInterval (tickIntervalMs)
{
    SharedDisplayTick::get().add (*this);
}

DisplayTimer::~DisplayTimer()
{
    interval = 0;
    SharedDisplayTick::remove (*this);
}

bool DisplayTimer::isSharedTimer (const juce::Timer* timer) noexcept
{
    const auto* shared = SharedDisplayTick::find();
    return shared != nullptr && timer == shared->asTimer();
}

void DisplayTimer::startTimer (int intervalMs)
{
    if (intervalMs <= 0)
    {
        stopTimer();
        return;
    }

    SharedDisplayTick::find()->start (*this, intervalMs);
}

void DisplayTimer::stopTimer()
{
    SharedDisplayTick::find()->stop (*this);
}

void DisplayTimer::setFollowing (bool shouldFollow)
{
    if (std::exchange (following, shouldFollow) != shouldFollow && windowHidden)
        SharedDisplayTick::find()->reschedule();
}

void DisplayTimer::setWindowHidden (bool hidden)
{
    if (std::exchange (windowHidden, hidden) == hidden)
        return;

    const auto now = juce::Time::getMillisecondCounterHiRes();

    if (hidden)
        hiddenSince = now;

    if (auto* tick = SharedDisplayTick::find())
    {
        if (hidden)
            tick->reschedule();
        else
            tick->windowShown (now - hiddenSince);
    }
}

bool DisplayTimer::isWindowHidden() noexcept
{
    return windowHidden;
}

void DisplayTimer::wake()
{
    // Restarting a running timer would reset its countdown, so frequent wakes could keep
    // postponing the tick.
    if (! isTimerRunning())
        startTimer (tickInterval);
}

bool DisplayTimer::canBeSeen (const juce::Component& display) const
{
    return host != nullptr ? host->canBeSeen (display) : display.isShowing();
}

void DisplayTimer::stopWhenSettled (bool settled)
{
    if (following || ! settled)
        return;

    // Stopped before the callback, so anyRunning() called from it no longer counts this timer.
    stopTimer();

    if (onSettled != nullptr)
        onSettled();
}
