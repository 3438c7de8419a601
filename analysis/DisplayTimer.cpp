/*
 * Registers each timer for its whole lifetime, so that anyRunning() can scan them all, while
 * wake() and stopWhenSettled() start and end a single tick.
 */
#include "analysis/DisplayTimer.h"

#include <algorithm>
#include <vector>

namespace
{
    // Every display's tick (message thread only).
    std::vector<DisplayTimer*>& allDisplayTimers()
    {
        static std::vector<DisplayTimer*> timers;
        return timers;
    }
}

DisplayTimer::DisplayTimer (int tickIntervalMs)
    : tickInterval (tickIntervalMs)
{
    allDisplayTimers().push_back (this);
}

DisplayTimer::~DisplayTimer()
{
    stopTimer();

    auto& timers = allDisplayTimers();
    timers.erase (std::remove (timers.begin(), timers.end(), this), timers.end());
}

bool DisplayTimer::anyRunning()
{
    const auto& timers = allDisplayTimers();
    return std::any_of (timers.begin(), timers.end(), [] (const DisplayTimer* t) { return t->isTimerRunning(); });
}

void DisplayTimer::setFollowing (bool shouldFollow)
{
    // Changes only the flag: a stopped tick still needs wake(), and a running one ends at its next
    // settled report.
    following = shouldFollow;
}

void DisplayTimer::wake()
{
    // Restarting a running timer would reset its countdown, so frequent wakes could keep
    // postponing the tick.
    if (! isTimerRunning())
        startTimer (tickInterval);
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
