/*
 * Keeps a ring of the latest 4096 blocks with the time each is expected to reach the listener, and
 * works out from it which block, frame or file position is heard at a given time. blockStarted()
 * fills an entry with an estimated time, notePlayPosition() adds the file position, and
 * blockWritten() replaces the estimate with one based on the output's reported delay.
 * requestDrop() leaves a block number for takeDropRequest() to collect at a write, after which
 * dropped() marks what was still unheard. The queries walk back from the newest block and compare
 * an entry's stored number before using it, because slots are reused.
 */
#include "timing/OutputClock.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace
{
    // Per thread, so code called from within the device's callback can ask about its block without
    // being handed it, while other threads read noBlock.
    thread_local std::int64_t blockOnThisThread = OutputClock::noBlock;
    thread_local std::int64_t firstFrameOnThisThread = 0;
    thread_local bool cutOnThisThread = false;

    OutputClock::Nanos toNanos (double seconds) noexcept
    {
        return (OutputClock::Nanos) std::llround (seconds * 1.0e9);
    }
}

OutputClock& OutputClock::instance() noexcept
{
    static OutputClock clock;
    return clock;
}

OutputClock::Nanos OutputClock::now() noexcept
{
    timespec t {};
    clock_gettime (CLOCK_MONOTONIC, &t);
    // The cast comes before the multiplication, so the product is computed in 64 bits whatever the
    // width of tv_sec.
    return (Nanos) t.tv_sec * 1000000000 + t.tv_nsec;
}

void OutputClock::blockStarted (int numFrames, double sampleRate, int assumedLatencyFrames) noexcept
{
    const auto block = lastStarted.load (std::memory_order_relaxed) + 1;
    const auto started = now();
    // A zero, negative or non-finite rate would make the divisions below meaningless; such a block
    // gets length 0 and rate 0, which the later calls test for.
    const auto usableRate = std::isfinite (sampleRate) && sampleRate > 0.0;
    const auto seconds = usableRate ? (double) numFrames / sampleRate : 0.0;

    // Until the output measures it, the latency is what the last block took, or what the device
    // says it holds for the first.
    auto assumed = latency.load (std::memory_order_relaxed);

    if (assumed == unknownLatency)
        assumed = usableRate ? toNanos ((double) assumedLatencyFrames / sampleRate) : 0;

    auto& entry = entryFor (block);
    // The number is withdrawn before the fields change, so a reader looking for a particular block
    // refuses a half-filled entry. The slot is shared with the block 4096 earlier: block 5000
    // overwrites what block 904 left.
    entry.block.store (noBlock, std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release);
    entry.startedAt.store (started, std::memory_order_relaxed);
    entry.firstFrame.store (framesStarted, std::memory_order_relaxed);
    entry.heardAt.store (started + assumed, std::memory_order_relaxed);
    entry.seconds.store (seconds, std::memory_order_relaxed);
    entry.rate.store (usableRate ? sampleRate : 0.0, std::memory_order_relaxed);
    entry.playStart.store (-1.0, std::memory_order_relaxed);
    entry.playEnd.store (-1.0, std::memory_order_relaxed);
    entry.playSource.store (nullptr, std::memory_order_relaxed);
    entry.dropped.store (false, std::memory_order_relaxed);
    entry.block.store (block, std::memory_order_release);

    lastStarted.store (block, std::memory_order_release);
    blockOnThisThread = block;
    firstFrameOnThisThread = framesStarted;
    // Equality makes this true for one block alone although cutAt keeps its value: a request made
    // when block 7 was the last started flags block 8, not block 9.
    cutOnThisThread = cutAt.load (std::memory_order_acquire) == block;
    // Advanced after the entry took its first frame, so blocks cover adjoining ranges: three of
    // 512 frames start at 0, 512 and 1024. A negative count would move the numbering backwards and
    // upset the search in isFrameHeard().
    framesStarted += std::max (0, numFrames);
}

void OutputClock::blockFinished() noexcept
{
    blockOnThisThread = noBlock;
}

std::int64_t OutputClock::currentBlock() noexcept
{
    return blockOnThisThread;
}

std::int64_t OutputClock::currentFirstFrame() noexcept
{
    return blockOnThisThread != noBlock ? firstFrameOnThisThread : 0;
}

bool OutputClock::currentBlockFollowsCut() noexcept
{
    return blockOnThisThread != noBlock && cutOnThisThread;
}

OutputClock::Heard OutputClock::isFrameHeard (std::int64_t frame, Nanos t) const noexcept
{
    const auto last = lastStarted.load (std::memory_order_acquire);

    for (auto block = last; block > noBlock && block > last - capacity; --block)
    {
        const auto& entry = entryFor (block);

        if (entry.block.load (std::memory_order_acquire) != block)
            break;

        const auto first = entry.firstFrame.load (std::memory_order_relaxed);

        // Going from newest to oldest, the first block starting at or before the frame is the one
        // that holds it. With starts at 0, 512 and 1024, frame 700 passes over 1024 and stops at
        // 512.
        if (frame < first)
            continue;

        if (entry.dropped.load (std::memory_order_acquire))
            return Heard::never;

        const auto rate = entry.rate.load (std::memory_order_relaxed);
        // Frame 700 in a block starting at 512 is 188 frames in, so at 48000 Hz it is heard about
        // 3.9 ms after the block's first frame. Without a usable rate the whole block counts as
        // heard at once.
        const auto offset = rate > 0.0 ? toNanos ((double) (frame - first) / rate) : 0;
        return entry.heardAt.load (std::memory_order_relaxed) + offset <= t ? Heard::yes : Heard::notYet;
    }

    return Heard::yes;
}

void OutputClock::notePlayPosition (const void* source, double startSeconds, double endSeconds) noexcept
{
    if (blockOnThisThread == noBlock)
        return;

    auto& entry = entryFor (blockOnThisThread);
    entry.playSource.store (source, std::memory_order_relaxed);
    entry.playStart.store (startSeconds, std::memory_order_relaxed);
    entry.playEnd.store (endSeconds, std::memory_order_relaxed);
}

void OutputClock::requestDrop() noexcept
{
    const auto from = lastStarted.load (std::memory_order_acquire) + 1;
    cutAt.store (from, std::memory_order_release);
    // Stored before the signal, so the thread it wakes finds the request waiting.
    dropFrom.store (from, std::memory_order_release);

    wakeDescriptor.signal();
}

void OutputClock::clearWake() noexcept
{
    wakeDescriptor.clear();
}

OutputClock::Drop OutputClock::takeDropRequest() noexcept
{
    auto from = dropFrom.load (std::memory_order_acquire);

    // The exchange makes a request count once. If a request with a later block number arrives
    // between the load and here, the exchange fails and that request stays for the next write.
    if (from == noBlock || ! dropFrom.compare_exchange_strong (from, noBlock, std::memory_order_acq_rel))
        return Drop::none;

    // A block made before the request holds what the request is to silence or replace.
    return lastStarted.load (std::memory_order_relaxed) >= from ? Drop::thenWrite : Drop::insteadOfWrite;
}

void OutputClock::dropped (bool blockWritten) noexcept
{
    const auto t = now();
    const auto last = lastStarted.load (std::memory_order_relaxed);
    markUnheardAsDropped (t, blockWritten ? last : noBlock);

    // The output is empty: what is written next plays next. Its write may wait while the sound
    // server sets the stream up again, and the displays should not wait for its report.
    latency.store (0, std::memory_order_relaxed);

    if (blockWritten && last != noBlock)
        entryFor (last).heardAt.store (t, std::memory_order_relaxed);
}

void OutputClock::deviceStopped() noexcept
{
    markUnheardAsDropped (now(), noBlock);
    // Back to unknown rather than 0, so the first block after a restart uses the device's stated
    // latency again.
    latency.store (unknownLatency, std::memory_order_relaxed);
}

void OutputClock::markUnheardAsDropped (Nanos t, std::int64_t kept) noexcept
{
    const auto last = lastStarted.load (std::memory_order_acquire);

    for (auto block = last; block > noBlock && block > last - capacity; --block)
    {
        auto& entry = entryFor (block);

        if (entry.block.load (std::memory_order_acquire) != block)
            break;

        // Tested before the time: the kept block's estimate may already have passed, and stopping
        // there would leave older unheard blocks unmarked.
        if (block == kept)
            continue;

        // Blocks are heard in order, so once one has been heard, those before it have been too.
        if (entry.heardAt.load (std::memory_order_relaxed) <= t)
            break;

        entry.dropped.store (true, std::memory_order_release);
    }
}

void OutputClock::blockWritten (std::int64_t delayFrames) noexcept
{
    // lastStarted still names the block to be written after blockFinished() has cleared the
    // thread's own number.
    const auto block = lastStarted.load (std::memory_order_relaxed);

    if (block == noBlock || delayFrames < 0)
        return;

    auto& entry = entryFor (block);
    const auto rate = entry.rate.load (std::memory_order_relaxed);

    if (! (rate > 0.0))
        return;

    // The delay includes the block itself, so its length is taken off. With 6144 frames held and a
    // 2048-frame block at 48000 Hz, it starts 128 - 42.7 = 85.3 ms from now.
    const auto heardAt = now() + toNanos ((double) delayFrames / rate - entry.seconds.load (std::memory_order_relaxed));
    entry.heardAt.store (heardAt, std::memory_order_relaxed);
    // Measured from the start of making the block, so blockStarted() can add it directly to the
    // next block's start time.
    latency.store (heardAt - entry.startedAt.load (std::memory_order_relaxed), std::memory_order_relaxed);
}

bool OutputClock::isDropped (std::int64_t block) const noexcept
{
    if (block == noBlock)
        return false;

    const auto& entry = entryFor (block);
    return entry.block.load (std::memory_order_acquire) == block && entry.dropped.load (std::memory_order_acquire);
}

std::int64_t OutputClock::heardBlock (Nanos t) const noexcept
{
    const auto last = lastStarted.load (std::memory_order_acquire);

    for (auto block = last; block > noBlock && block > last - capacity; --block)
    {
        const auto& entry = entryFor (block);

        if (entry.block.load (std::memory_order_acquire) != block)
            return noBlock;

        // Dropped blocks are passed over even when their expected time has gone by, so the answer
        // falls back to the last block that did reach the listener.
        if (! entry.dropped.load (std::memory_order_acquire) && entry.heardAt.load (std::memory_order_relaxed) <= t)
            return block;
    }

    return noBlock;
}

bool OutputClock::heardPlayPosition (const void* source, Nanos t, double& seconds) const noexcept
{
    const auto block = heardBlock (t);

    // An entry with no position noted holds a null source, so null must not be accepted as a
    // match.
    if (block == noBlock || source == nullptr)
        return false;

    const auto& entry = entryFor (block);
    const auto start = entry.playStart.load (std::memory_order_relaxed);
    const auto end = entry.playEnd.load (std::memory_order_relaxed);
    const auto length = entry.seconds.load (std::memory_order_relaxed);
    const auto heardAt = entry.heardAt.load (std::memory_order_relaxed);

    // The number is compared again after the fields are read, in case the slot was reused
    // meanwhile. Negative positions mean that nothing was noted for this block.
    if (entry.block.load (std::memory_order_acquire) != block || start < 0.0 || end < 0.0
        || entry.playSource.load (std::memory_order_relaxed) != source)
        return false;

    // A device that stopped calling leaves its last block heard long ago: the place it noted is
    // then no longer what plays.
    constexpr Nanos stale = 500000000;

    // A 40 ms block is thus given up 540 ms after it began to be heard.
    if (t - heardAt > toNanos (length) + stale)
        return false;

    // Within the block, the file moves on as the block plays; past its end (the output was
    // dropped, and the next block is not heard yet) it stays at the end.
    const auto into = length > 0.0 ? std::clamp ((double) (t - heardAt) * 1.0e-9 / length, 0.0, 1.0) : 1.0;
    // A block covering 10.00 to 10.04 s of the file, 40 ms long and heard for 10 ms, gives 10.01
    // s. The lower clamp matters because blockWritten() may move heardAt later between
    // heardBlock() and the read above.
    seconds = start + (end - start) * into;
    return true;
}

double OutputClock::getLatencySeconds() const noexcept
{
    // The clamp turns the negative unknown marker into 0, and likewise a measurement below zero,
    // which arises when the reported delay is shorter than the block.
    return (double) std::max<Nanos> (0, latency.load (std::memory_order_relaxed)) * 1.0e-9;
}
