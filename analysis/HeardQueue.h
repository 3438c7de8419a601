#pragma once

#include "analysis/LatestQueue.h"
#include "timing/DisplayRecheck.h"
#include "timing/OutputClock.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>

/** What the audio thread hands a display, held until the output's clock says it is heard.

    The device makes each block some time before it is heard, so a display that showed what it
    was handed at once would run ahead of the sound by the output's whole delay. Each entry is
    tagged with the running number of the frame (OutputClock::currentFirstFrame()) that has to be
    heard before it is shown, and with the device block it was made in; the message thread takes
    what is heard by now (as a display shows it, OutputClock::displayLead ahead) and passes over
    what the output dropped, which is never heard.

    Around it: the quick looks after a drop (DisplayRecheck), and the hand-off of what the display
    makes of the device's rate (Setting, never negative), which the device's thread may set while
    the message thread reads the queue.

    What a display chooses: the fields of an entry (Payload, atomics read relaxed, which the
    audio thread may write over while the message thread reads them), how many entries are kept
    (once full, the newest take the oldest ones' place), whether it takes every entry heard in
    turn (takeEachHeard) or only the newest (takeNewestHeard), and what ends its quick looks
    (newBlockHeard(), and for a display that shows one entry, lastTakenIsNew()).

    Audio thread: push(). Message thread: everything else but handOver(), which any thread calls.
    Nothing here waits or allocates. */
template <typename Payload, int capacity, typename Setting>
class HeardQueue
{
public:
    explicit HeardQueue (const OutputClock& outputClock) noexcept
        : clock (outputClock),
          recheck (outputClock)
    {
    }

    //==============================================================================
    // The audio thread.

    /** Queues what `fill (Payload&)` writes, to be taken once the frame of that running number
        is heard; over the oldest entry once the queue is full. */
    template <typename Fill>
    void push (std::int64_t heardFrame, Fill&& fill) noexcept
    {
        const auto block = OutputClock::currentBlock();

        queue.write ([&] (Entry& entry) {
            entry.heardFrame.store (heardFrame, std::memory_order_relaxed);
            entry.madeInBlock.store (block, std::memory_order_relaxed);
            fill (entry.payload);
        });
    }

    //==============================================================================
    // Taking what is heard.

    /** Takes, oldest first, every entry heard by now: `take (read (payload))`, with what was read
        before the entry was known to be whole. Stops at the first not heard yet. False when none
        was taken. */
    template <typename Read, typename Take>
    bool takeEachHeard (Read&& read, Take&& take)
    {
        if (queue.getNumReady() == 0)
            return false;

        auto took = false;

        passHeard (read, [&] (std::int64_t, std::int64_t madeIn, const auto& value) {
            take (value);
            takenMadeIn = madeIn;
            took = true;
        });

        return took;
    }

    /** Passes over every entry heard by now and has `copy (payload)` copy the newest of them.
        False when none is heard, or when the newest was written over while it was copied (what
        was copied is then no entry, and the next take finds a newer one). */
    template <typename Copy>
    bool takeNewestHeard (Copy&& copy)
    {
        if (queue.getNumReady() == 0)
            return false;

        std::int64_t newest = -1;

        passHeard ([] (const Payload&) { return 0; }, [&] (std::int64_t index, std::int64_t, int) { newest = index; });

        if (newest < 0)
            return false;

        copy (queue[newest].payload);
        takenMadeIn = queue[newest].madeInBlock.load (std::memory_order_relaxed);
        return queue.wasKept (newest);
    }

    /** Nothing is queued. */
    bool isEmpty() const noexcept { return queue.getNumReady() == 0; }

    /** Whether `isQuiet (payload)` holds for every entry queued, which the device made ahead of when
        it is heard. One written over while it was read is older than every entry left, which are
        looked at too. */
    template <typename IsQuiet>
    bool allQueuedAre (IsQuiet&& isQuiet) const noexcept
    {
        const auto end = queue.endReady();

        for (auto i = queue.firstReady(); i < end; ++i)
            if (! isQuiet (queue[i].payload) && queue.wasKept (i))
                return false;

        return true;
    }

    /** Passes over everything queued so far. */
    void clear() noexcept { queue.clear(); }

    //==============================================================================
    // The quick looks after a drop (DisplayRecheck).

    void startLooks() noexcept { recheck.start(); }
    bool isLooking() const noexcept { return recheck.isActive(); }

    /** True once a block made since the looks began is heard. */
    bool newBlockHeard() const noexcept { return recheck.newBlockHeard(); }

    /** True when the entry taken last was made since the looks began: one left from before a
        rest, heard by now, is not what the drop let through. */
    bool lastTakenIsNew() const noexcept { return takenMadeIn >= recheck.firstNewBlock; }

    /** After a look: true to look again soon, false to go back to the usual ticks. */
    bool lookAgain (bool foundSomethingNew) noexcept { return recheck.lookAgain (foundSomethingNew); }

    //==============================================================================
    // The hand-off of what the display makes of the device's rate.

    /** On the message thread, `apply (setting)` at once (one still waiting from another thread is
        older); from any other thread, the setting waits for applyHandedOver(). */
    template <typename Apply>
    void handOver (Setting setting, Apply&& apply)
    {
        if (juce::MessageManager::existsAndIsCurrentThread())
        {
            pendingSetting.store (noSetting, std::memory_order_relaxed);
            apply (setting);
            return;
        }

        pendingSetting.store (setting, std::memory_order_release);
    }

    /** On the message thread: `apply (setting)` for the one waiting, if one is. */
    template <typename Apply>
    void applyHandedOver (Apply&& apply)
    {
        const auto setting = pendingSetting.exchange (noSetting, std::memory_order_acq_rel);

        if (setting != noSetting)
            apply (setting);
    }

    bool isSettingWaiting() const noexcept { return pendingSetting.load (std::memory_order_relaxed) != noSetting; }

private:
    struct Entry
    {
        std::atomic<std::int64_t> heardFrame { 0 };
        std::atomic<std::int64_t> madeInBlock { OutputClock::noBlock };
        Payload payload;
    };

    /** Passes, oldest first, over every entry heard by now and those the output dropped, and calls
        `onHeard (index, madeInBlock, read (payload))` for each heard one. */
    template <typename Read, typename OnHeard>
    void passHeard (Read&& read, OnHeard&& onHeard)
    {
        const auto t = OutputClock::now() + OutputClock::displayLead;

        for (auto i = queue.firstReady(); i < queue.endReady(); i = queue.firstReady())
        {
            const auto& entry = queue[i];
            const auto heardFrame = entry.heardFrame.load (std::memory_order_relaxed);
            const auto madeIn = entry.madeInBlock.load (std::memory_order_relaxed);
            const auto value = read (entry.payload);

            // Written over while it was read: the oldest left comes next.
            if (! queue.wasKept (i))
                continue;

            const auto heard = clock.isFrameHeard (heardFrame, t);

            if (heard == OutputClock::Heard::notYet)
                break;

            // What the output dropped was never heard: passed over, not shown.
            if (heard == OutputClock::Heard::yes)
                onHeard (i, madeIn, value);

            queue.finishedReadBefore (i + 1);
        }
    }

    static constexpr Setting noSetting = Setting (-1);
    static_assert (std::atomic<Setting>::is_always_lock_free, "the hand-off must not lock");

    const OutputClock& clock;
    LatestQueue<Entry, capacity> queue;
    DisplayRecheck recheck;
    std::int64_t takenMadeIn = OutputClock::noBlock; // the device block the entry taken last was made in
    std::atomic<Setting> pendingSetting { noSetting };
};
