#pragma once

#include <juce_events/juce_events.h>

#include <functional>

/** A display's tick, which runs only while something the display shows can move.

    A display left on screen with nothing to show still cost a wake-up of the timer thread and one
    of the message thread every tick. So each tick says whether what it shows has settled (nothing
    it holds or waits for could move a pixel), and the tick then stops itself, unless the display
    follows a playing transport: sound can then arrive with any block. The audio thread never
    starts a tick (starting one takes the timers' lock): the message thread wakes the displays at
    each change that can make them move (Play, a seek, a load, a device starting).

    Message thread only. */
class DisplayTimer : public juce::Timer
{
public:
    explicit DisplayTimer (int tickIntervalMs);
    ~DisplayTimer() override;

    /** While following, the tick does not stop itself, whatever it shows. */
    void setFollowing (bool shouldFollow);
    bool isFollowing() const noexcept { return following; }

    /** Ticks at the display's interval until settled again, unless the tick already runs. */
    void wake();

    /** Whether the tick has stopped because nothing shown can move. */
    bool isSettled() const noexcept { return ! isTimerRunning(); }

    /** Called when the tick stops itself. */
    std::function<void()> onSettled;

    /** Whether any display's tick runs: something on screen may still move. */
    static bool anyRunning();

protected:
    /** For the tick: stops it, unless following, when what it shows has settled. */
    void stopWhenSettled (bool settled);

private:
    const int tickInterval;
    bool following = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DisplayTimer)
};
