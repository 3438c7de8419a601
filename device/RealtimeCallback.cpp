/*
 * Surrounds each forwarded audio block with bookkeeping: a new thread is promoted, the block is
 * counted, and the output clock is told of its start and end. The start call supplies the rate and
 * latency those blocks report, and forgets the last thread so that promotion is tried again.
 * Relaxed atomics carry these values between threads, each being read on its own.
 */
#include "device/RealtimeCallback.h"
#include "timing/OutputClock.h"
#include "timing/OutputRest.h"

#include <pthread.h>
#include <sched.h>

RealtimeCallback::RealtimeCallback (juce::AudioIODeviceCallback& callbackToWrap)
    : ForwardingCallback (callbackToWrap)
{
}

RealtimeCallback::~RealtimeCallback() = default;

void RealtimeCallback::audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                                         int numInputChannels,
                                                         float* const* outputChannelData,
                                                         int numOutputChannels,
                                                         int numSamples,
                                                         const juce::AudioIODeviceCallbackContext& context)
{
    const auto thread = juce::Thread::getCurrentThreadId();

    // Each start of the device may call from a new thread: that one is promoted too.
    if (thread != lastThread.load (std::memory_order_relaxed))
    {
        // Stored before the attempt, so a refused promotion is not tried again on every block.
        lastThread.store (thread, std::memory_order_relaxed);

        sched_param param {};
        param.sched_priority = priority;
        // pthread_setschedparam returns 0 on success and an error number otherwise, so a refusal
        // just leaves realtime false.
        realtime.store (pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0,
                        std::memory_order_relaxed);
    }

    callbackCount.fetch_add (1, std::memory_order_relaxed);

    auto& clock = OutputClock::instance();
    clock.blockStarted (numSamples, deviceRate.load (std::memory_order_relaxed), assumedLatencyFrames.load (std::memory_order_relaxed));

    ForwardingCallback::audioDeviceIOCallbackWithContext (inputChannelData, numInputChannels,
                                                          outputChannelData, numOutputChannels,
                                                          numSamples, context);
    clock.blockFinished();
}

void RealtimeCallback::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    // A new device thread may reuse the old one's id.
    lastThread.store (nullptr, std::memory_order_relaxed);
    realtime.store (false, std::memory_order_relaxed);

    if (device != nullptr)
    {
        deviceRate.store (device->getCurrentSampleRate(), std::memory_order_relaxed);
        // With 512 frames of output latency and blocks of 256, 768 frames are assumed.
        assumedLatencyFrames.store (device->getOutputLatencyInSamples() + device->getCurrentBufferSizeSamples(), std::memory_order_relaxed);
    }

    // Forwarded last, so the rate and latency are already stored when the wrapped callback
    // prepares.
    ForwardingCallback::audioDeviceAboutToStart (device);
}

void RealtimeCallback::audioDeviceStopped()
{
    // A device thread at rest would never see that it is to end.
    OutputRest::instance().wake();
    OutputClock::instance().deviceStopped();
    ForwardingCallback::audioDeviceStopped();
}
