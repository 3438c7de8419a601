#pragma once

#include "timing/OutputClock.h"

/** The quick second looks a display takes after the output dropped what it held (Stop, Play, a
    seek). What is made next is heard within milliseconds, but the output reports it only once it
    is written, which a display ticking every 40 ms would see up to a tick late. So it looks every
    few milliseconds until it finds something newly heard (or gives up), then ticks as before.
    Message thread. */
struct DisplayRecheck
{
    static constexpr int intervalMs = 5;
    static constexpr int maxLooks = 30;

    explicit DisplayRecheck (const OutputClock& outputClock) noexcept : clock (outputClock) {}

    void start() noexcept
    {
        looksLeft = maxLooks;
        firstNewBlock = clock.getLastStarted() + 1;
    }

    bool isActive() const noexcept { return looksLeft > 0; }

    /** True once a block made after start() is heard. */
    bool newBlockHeard() const noexcept
    {
        return clock.heardBlock (OutputClock::now() + OutputClock::displayLead) >= firstNewBlock;
    }

    /** After a look: true to look again soon, false to go back to the usual ticks. */
    bool lookAgain (bool foundSomethingNew) noexcept
    {
        if (foundSomethingNew || --looksLeft <= 0)
            looksLeft = 0;

        return looksLeft > 0;
    }

    const OutputClock& clock;
    int looksLeft = 0;
    std::int64_t firstNewBlock = 0;
};
