/*
 * Moves blocks from the device's callback to a backend's audio thread and reports their fate to
 * the clock. Blocks are made in scratch by callBack(), then copied or interleaved out by the
 * header's templates. prepare() comes before the first render, as scratch is empty until then.
 */
#include "device/OutputRenderer.h"
#include "timing/OutputClock.h"

#include <thread>

OutputRenderer::OutputRenderer (OutputClock& clockToReport)
    : clock (clockToReport)
{
}

OutputRenderer::~OutputRenderer()
{
    setCallback (nullptr, nullptr);
}

void OutputRenderer::prepare (int numChannels, int maxBlockFrames)
{
    channels = juce::jmax (1, numChannels);
    blockFrames = juce::jmax (1, maxBlockFrames);
    // Reassigning may free the old arrays, so scratch is refilled with the new addresses; no
    // render may run meanwhile.
    storage.assign ((size_t) channels, std::vector<float> ((size_t) blockFrames, 0.0f));
    scratch.clear();

    for (auto& channel : storage)
        scratch.push_back (channel.data());
}

// Must not be called from inside the callback: rendering would stay true and the wait never end.
void OutputRenderer::setCallback (juce::AudioIODevice* device, juce::AudioIODeviceCallback* newCallback)
{
    callbackDevice.store (device);
    callback.store (newCallback);

    // A render that took the old callback before the store ends before this returns.
    while (rendering.load())
        std::this_thread::yield();
}

void OutputRenderer::callBack (int numFrames) noexcept
{
    // Raised before the pointer is read; otherwise setCallback() could see false and return while
    // the old callback was about to run.
    rendering.store (true);

    if (auto* current = callback.load())
    {
        current->audioDeviceIOCallbackWithContext (nullptr, 0, scratch.data(), channels, numFrames, {});
    }
    else
    {
        for (auto* channel : scratch)
            std::fill (channel, channel + numFrames, 0.0f);
    }

    rendering.store (false);
}

bool OutputRenderer::takeDrop() noexcept
{
    // Either kind of request counts, as there is no fresh block to keep or remake here.
    return clock.takeDropRequest() != OutputClock::Drop::none;
}

OutputRenderer::Taken OutputRenderer::takeDropAfterBlock() noexcept
{
    switch (clock.takeDropRequest())
    {
        case OutputClock::Drop::thenWrite:
            return Taken::keepBlock;
        case OutputClock::Drop::insteadOfWrite:
            return Taken::remakeBlock;
        case OutputClock::Drop::none:
            break;
    }

    return Taken::none;
}

void OutputRenderer::markDropped (bool blockKept) noexcept
{
    clock.dropped (blockKept);
}

void OutputRenderer::interleave (float* destination, int numFrames) const noexcept
{
    // With two channels the order is frame 0 left, frame 0 right, frame 1 left, and so on.
    for (int i = 0; i < numFrames; ++i)
        for (int c = 0; c < channels; ++c)
            *destination++ = scratch[(size_t) c][(size_t) i];
}

void OutputRenderer::written (std::int64_t delayFrames) noexcept
{
    clock.blockWritten (delayFrames);
}

void OutputRenderer::droppedAll() noexcept
{
    clock.dropped (false);
}

void OutputRenderer::lost() noexcept
{
    clock.deviceStopped();
}

int OutputRenderer::getWakeDescriptor() const noexcept
{
    return clock.getWakeDescriptor();
}

void OutputRenderer::clearWake() noexcept
{
    clock.clearWake();
}
