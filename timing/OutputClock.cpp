#include "timing/OutputClock.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace
{
    thread_local std::int64_t blockOnThisThread = OutputClock::noBlock;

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
    return (Nanos) t.tv_sec * 1000000000 + t.tv_nsec;
}

void OutputClock::blockStarted (int numFrames, double sampleRate, int assumedLatencyFrames) noexcept
{
    const auto block = lastStarted.load (std::memory_order_relaxed) + 1;
    const auto started = now();
    const auto usableRate = std::isfinite (sampleRate) && sampleRate > 0.0;
    const auto seconds = usableRate ? (double) numFrames / sampleRate : 0.0;

    // Until the output measures it, the latency is what the last block took, or what the device
    // says it holds for the first.
    auto assumed = latency.load (std::memory_order_relaxed);

    if (assumed == 0 && usableRate)
        assumed = toNanos ((double) assumedLatencyFrames / sampleRate);

    auto& entry = entryFor (block);
    entry.block.store (noBlock, std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release);
    entry.startedAt.store (started, std::memory_order_relaxed);
    entry.heardAt.store (started + assumed, std::memory_order_relaxed);
    entry.seconds.store (seconds, std::memory_order_relaxed);
    entry.rate.store (usableRate ? sampleRate : 0.0, std::memory_order_relaxed);
    entry.playStart.store (-1.0, std::memory_order_relaxed);
    entry.playEnd.store (-1.0, std::memory_order_relaxed);
    entry.dropped.store (false, std::memory_order_relaxed);
    entry.block.store (block, std::memory_order_release);

    lastStarted.store (block, std::memory_order_release);
    blockOnThisThread = block;
}

void OutputClock::blockFinished() noexcept
{
    blockOnThisThread = noBlock;
}

std::int64_t OutputClock::currentBlock() noexcept
{
    return blockOnThisThread;
}

void OutputClock::notePlayPosition (double startSeconds, double endSeconds) noexcept
{
    if (blockOnThisThread == noBlock)
        return;

    auto& entry = entryFor (blockOnThisThread);
    entry.playStart.store (startSeconds, std::memory_order_relaxed);
    entry.playEnd.store (endSeconds, std::memory_order_relaxed);
}

void OutputClock::requestDrop() noexcept
{
    dropFrom.store (lastStarted.load (std::memory_order_acquire) + 1, std::memory_order_release);
}

bool OutputClock::takeDropRequest() noexcept
{
    const auto from = dropFrom.load (std::memory_order_acquire);
    const auto block = lastStarted.load (std::memory_order_relaxed);

    // A block made before the request is written as usual; the next write drops it with the rest.
    if (from == noBlock || block < from)
        return false;

    auto expected = from;
    return dropFrom.compare_exchange_strong (expected, noBlock, std::memory_order_acq_rel);
}

void OutputClock::dropped() noexcept
{
    // The block about to be written comes after the drop: it is heard.
    markUnheardAsDropped (now(), lastStarted.load (std::memory_order_relaxed));
}

void OutputClock::deviceStopped() noexcept
{
    markUnheardAsDropped (now(), noBlock);
    latency.store (0, std::memory_order_relaxed);
}

void OutputClock::markUnheardAsDropped (Nanos t, std::int64_t kept) noexcept
{
    const auto last = lastStarted.load (std::memory_order_acquire);

    for (auto block = last; block > noBlock && block > last - capacity; --block)
    {
        auto& entry = entryFor (block);

        if (entry.block.load (std::memory_order_acquire) != block)
            break;

        if (block == kept)
            continue;

        if (entry.heardAt.load (std::memory_order_relaxed) <= t)
            break;

        entry.dropped.store (true, std::memory_order_release);
    }
}

void OutputClock::blockWritten (std::int64_t delayFrames) noexcept
{
    const auto block = lastStarted.load (std::memory_order_relaxed);

    if (block == noBlock || delayFrames < 0)
        return;

    auto& entry = entryFor (block);
    const auto rate = entry.rate.load (std::memory_order_relaxed);

    if (! (rate > 0.0))
        return;

    const auto heardAt = now() + toNanos ((double) delayFrames / rate - entry.seconds.load (std::memory_order_relaxed));
    entry.heardAt.store (heardAt, std::memory_order_relaxed);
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

        if (! entry.dropped.load (std::memory_order_acquire) && entry.heardAt.load (std::memory_order_relaxed) <= t)
            return block;
    }

    return noBlock;
}

bool OutputClock::heardPlayPosition (Nanos t, double& seconds) const noexcept
{
    const auto block = heardBlock (t);

    if (block == noBlock)
        return false;

    const auto& entry = entryFor (block);
    const auto start = entry.playStart.load (std::memory_order_relaxed);
    const auto end = entry.playEnd.load (std::memory_order_relaxed);
    const auto length = entry.seconds.load (std::memory_order_relaxed);
    const auto heardAt = entry.heardAt.load (std::memory_order_relaxed);

    if (entry.block.load (std::memory_order_acquire) != block || start < 0.0 || end < 0.0)
        return false;

    // Within the block, the file moves on as the block plays; past its end (the output was
    // dropped, and the next block is not heard yet) it stays at the end.
    const auto into = length > 0.0 ? std::clamp ((double) (t - heardAt) * 1.0e-9 / length, 0.0, 1.0) : 1.0;
    seconds = start + (end - start) * into;
    return true;
}

double OutputClock::getLatencySeconds() const noexcept
{
    return (double) latency.load (std::memory_order_relaxed) * 1.0e-9;
}
