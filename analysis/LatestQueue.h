#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

/** A queue from one writer thread to one reader thread that never refuses a write: once it is
    full, each write takes the place of the oldest entry, and the reader passes over what was
    written over before it could read it.

    The displays queue what the audio thread measures until it is heard. A queue that refused
    writes once full kept the oldest entries: after the message thread had not read for longer
    than the queue lasts (a minimised window's displays do not tick), it held only what was heard
    long before and had lost everything since, so the displays showed the past until the newest
    blocks came through the output. The newest are what the reader needs.

    An entry's fields are atomics, written and read with relaxed order: the writer may write over
    an entry while the reader reads it. The reader reads an entry, then asks wasKept(): false
    means the entry was written over meanwhile and what was read is to be thrown away.

    Writer: write(). Reader: everything else. Neither waits nor allocates. */
template <typename Entry, int capacity>
class LatestQueue
{
public:
    static_assert (capacity > 1, "the entry being written is never read");

    /** Writes the next entry with `fill (Entry&)`, over the oldest when the queue is full. */
    template <typename Fill>
    void write (Fill&& fill) noexcept
    {
        const auto index = written.load (std::memory_order_relaxed);

        // The count stored last (at the end of the write before) says which entry is about to be
        // written over; a reader whose reads see any of this write's stores sees that count too.
        std::atomic_thread_fence (std::memory_order_release);
        fill (entries[slot (index)]);
        written.store (index + 1, std::memory_order_release);
    }

    /** The number of the oldest entry still to be read: one written over before the reader came
        to it is passed over. */
    std::int64_t firstReady() const noexcept
    {
        // The entry `capacity` before the end may be being written over now.
        return std::max (next, written.load (std::memory_order_acquire) - (capacity - 1));
    }

    /** One past the newest entry written. */
    std::int64_t endReady() const noexcept { return written.load (std::memory_order_acquire); }

    int getNumReady() const noexcept
    {
        const auto first = firstReady();
        return (int) (endReady() - first);
    }

    /** The entry of that number, between firstReady() and endReady(); check wasKept() after
        reading it. */
    const Entry& operator[] (std::int64_t index) const noexcept { return entries[slot (index)]; }

    /** After reading entry `index`: true when nothing was written over it meanwhile. */
    bool wasKept (std::int64_t index) const noexcept
    {
        std::atomic_thread_fence (std::memory_order_acquire);
        return written.load (std::memory_order_relaxed) - index < capacity;
    }

    /** Every entry before `index` has been read. */
    void finishedReadBefore (std::int64_t index) noexcept
    {
        if (index > next)
            next = index;
    }

    /** Passes over everything written so far. */
    void clear() noexcept { next = endReady(); }

private:
    static std::size_t slot (std::int64_t index) noexcept { return (std::size_t) (index % capacity); }

    Entry entries[(std::size_t) capacity];
    std::atomic<std::int64_t> written { 0 };
    std::int64_t next = 0; // the reader's own
};
