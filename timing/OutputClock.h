#pragma once

#include "timing/WakeDescriptor.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

/** When what the audio thread processes is heard.

    The device plays each block some time after the audio thread made it: its own buffer and the
    sound server's lie in between (at 2048-frame periods, about 190 ms). The displays should show a
    block when it is heard, not when it is made, so every block the device asks for is numbered
    here, and the output reports, after writing it, how long it holds before the block starts to
    play. The displays stamp what they gather with the running number of a frame of it and show it
    once the clock says that frame is heard (isFrameHeard()).

    The output can also be asked to drop what it holds (Stop, a seek, Play), so that the change is
    heard at once; the blocks it dropped are marked, and the displays pass over them.

    Audio thread: blockStarted(), blockFinished(), currentBlock(), notePlayPosition(), and the
    output's own calls (takeDropRequest(), dropped(), blockWritten()). No allocation, no lock.
    Message thread: requestDrop(), isFrameHeard(), heardBlock(), isDropped(), heardPlayPosition().
    One output at a time: the program plays through one device, so there is one clock
    (instance()): the device's callback numbers the blocks on it, and the panel hands it to what
    asks it.
*/
class OutputClock
{
public:
    using Nanos = std::int64_t;
    static constexpr std::int64_t noBlock = -1;

    static OutputClock& instance() noexcept;

    /** The monotonic clock everything here is measured on. */
    static Nanos now() noexcept;

    //==============================================================================
    // The device's callback, on the audio thread.

    /** A block of numFrames at sampleRate is about to be made on this thread. Until the output
        reports its delay, it is assumed to be heard assumedLatencyFrames after this moment. */
    void blockStarted (int numFrames, double sampleRate, int assumedLatencyFrames) noexcept;

    /** The block is made; this thread makes none until the next blockStarted(). */
    void blockFinished() noexcept;

    /** The number of the block being made on the calling thread, or noBlock outside the
        device's callback (a test feeding blocks itself, a display fed by hand). */
    static std::int64_t currentBlock() noexcept;

    /** The running number, counted over every block made, of the current block's first frame
        (0 outside the device's callback). */
    static std::int64_t currentFirstFrame() noexcept;

    /** True while making the first block asked for after a drop: what came before it on this
        thread will not be heard next to it, so nothing gathered across the cut belongs together. */
    static bool currentBlockFollowsCut() noexcept;

    /** Where in the file the current block plays, in seconds, at its start and at its end, and
        what plays it (the transport, only compared, never used). */
    void notePlayPosition (const void* source, double startSeconds, double endSeconds) noexcept;

    //==============================================================================
    // The output, on the audio thread, around writing the block just made.

    enum class Drop
    {
        none,
        thenWrite,     // drop what the output holds, then write the block just made
        insteadOfWrite // the block just made was made before the request: drop it with the rest
    };

    /** Whether, and how, what the output holds is to be dropped at this write; once per request. */
    Drop takeDropRequest() noexcept;

    /** The output dropped what it held (and, unless `blockWritten`, the block just made): blocks
        not heard by now never will be. */
    void dropped (bool blockWritten) noexcept;

    /** A descriptor that becomes readable when a drop is asked for, so that the output's wait for
        room wakes at once rather than at the end of the block it is waiting to write. */
    int getWakeDescriptor() const noexcept { return wakeDescriptor.get(); }

    /** Empties the wake descriptor after a wake. */
    void clearWake() noexcept;

    /** The block just made was written; the output now holds delayFrames before the frame that
        follows it, so the block starts to play delayFrames - its length from now. */
    void blockWritten (std::int64_t delayFrames) noexcept;

    /** The device stopped: what it had not played is not going to be heard. */
    void deviceStopped() noexcept;

    //==============================================================================
    // The message thread.

    /** Asks the output to drop, at its next write of a block made after this call, everything it
        holds, so that what is made from now on is heard at once. */
    void requestDrop() noexcept;

    /** How far ahead of now a display asks what is heard: a display shows each state for one
        40 ms tick, so it shows what is heard half a tick later, plus about 15 ms from the tick to
        the pixels (the paint, which follows the tick at once, and the X server), and is then as
        often early as late. */
    static constexpr Nanos displayLead = 35000000;

    enum class Heard
    {
        notYet,
        yes,
        never // dropped, or the device stopped before playing it
    };

    /** Whether the frame of that running number (see currentFirstFrame()) had been heard by t. A
        frame too old for the clock to remember counts as heard. */
    Heard isFrameHeard (std::int64_t frame, Nanos t) const noexcept;

    /** The latest block whose first frame had reached the listener by time t, or noBlock. */
    std::int64_t heardBlock (Nanos t) const noexcept;

    /** The number of the last block the device started to make, or noBlock. */
    std::int64_t getLastStarted() const noexcept { return lastStarted.load (std::memory_order_acquire); }

    /** True for a block the output dropped before it was heard. */
    bool isDropped (std::int64_t block) const noexcept;

    /** The position of `source` heard at time t, in seconds; false when the block heard then did
        not come from it, or is no longer playing (the device stopped). */
    bool heardPlayPosition (const void* source, Nanos t, double& seconds) const noexcept;

    /** How long a block made now takes to be heard, as last measured; 0 before any. */
    double getLatencySeconds() const noexcept;

private:
    OutputClock() = default;

    struct Entry
    {
        std::atomic<std::int64_t> block { noBlock }; // set last: the entry is valid for this block
        std::atomic<Nanos> startedAt { 0 };
        std::atomic<std::int64_t> firstFrame { 0 };
        std::atomic<Nanos> heardAt { 0 };
        std::atomic<double> seconds { 0.0 }; // the block's length
        std::atomic<double> rate { 0.0 };
        std::atomic<double> playStart { -1.0 }, playEnd { -1.0 };
        std::atomic<const void*> playSource { nullptr };
        std::atomic<bool> dropped { false };
    };

    static constexpr int capacity = 4096; // more blocks than any output holds, even at 32 frames
    Entry& entryFor (std::int64_t block) noexcept { return entries[(std::size_t) (block % capacity)]; }
    const Entry& entryFor (std::int64_t block) const noexcept { return entries[(std::size_t) (block % capacity)]; }
    void markUnheardAsDropped (Nanos t, std::int64_t kept) noexcept;

    Entry entries[capacity];
    std::atomic<std::int64_t> lastStarted { noBlock };
    std::int64_t framesStarted = 0;                 // audio thread only
    static constexpr Nanos unknownLatency = -1;     // before the output's first report
    std::atomic<Nanos> latency { unknownLatency };  // heardAt - startedAt, last measured
    std::atomic<std::int64_t> dropFrom { noBlock }; // what is made from this block on is heard after the drop
    std::atomic<std::int64_t> cutAt { noBlock };    // the block that follows the last drop asked for (kept once taken)
    WakeDescriptor wakeDescriptor;

    OutputClock (const OutputClock&) = delete;
    OutputClock& operator= (const OutputClock&) = delete;
};
