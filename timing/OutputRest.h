#pragma once

#include "timing/WakeDescriptor.h"

#include <atomic>

/** Lets the output stop its stream while nothing plays, so that the sound server can suspend the
    sound card (PulseAudio's module-suspend-on-idle suspends a sink no running stream uses), and
    start it again as promptly as a Play after a drop.

    The message thread asks for a rest once nothing plays and the displays have settled. The
    device's thread, at its next wait for room (timing/AlsaWriteHook.cpp), drops what the output
    holds, which stops the stream on the server, and then sleeps until woken, making no block
    meanwhile. wake() ends the rest: the next write prepares the stream again and writes.

    Message thread: requestRest(), wake(). The device's thread: the hook's calls. No allocation;
    the device's thread waits only while at rest.
*/
class OutputRest
{
public:
    static OutputRest& instance() noexcept;

    /** From the device's next wait on, the output rests until wake(). */
    void requestRest() noexcept;

    /** Ends a rest (or one asked for): the device's thread goes on at once. Also when the device
        stops, so that its thread can end. */
    void wake() noexcept;

    /** Whether a rest is asked for. */
    bool isWanted() const noexcept { return wanted.load (std::memory_order_acquire); }

    /** Whether the output has stopped its stream and not started it again. */
    bool isResting() const noexcept { return resting.load (std::memory_order_acquire); }

    /** The device's thread: the output's stream stopped, or starts again. */
    void setResting (bool isNowResting) noexcept { resting.store (isNowResting, std::memory_order_release); }

    /** The device's thread: sleeps for as long as the rest is wanted. */
    void waitWhileWanted() noexcept;

private:
    OutputRest() = default;

    std::atomic<bool> wanted { false };
    std::atomic<bool> resting { false };
    WakeDescriptor wakeDescriptor;

    OutputRest (const OutputRest&) = delete;
    OutputRest& operator= (const OutputRest&) = delete;
};
