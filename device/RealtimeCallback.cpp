#include "device/RealtimeCallback.h"
#include "timing/OutputClock.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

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
        lastThread.store (thread, std::memory_order_relaxed);
        lastKernelThread.store ((int) gettid(), std::memory_order_relaxed);

        // A thread the sound server's library already runs in real time (PipeWire's data thread,
        // promoted through RTKit or the rlimit, at a priority of its own) is left as it is.
        int policy = SCHED_OTHER;
        sched_param param {};
        const auto alreadyRealtime = pthread_getschedparam (pthread_self(), &policy, &param) == 0
                                     && (policy == SCHED_FIFO || policy == SCHED_RR);

        if (! alreadyRealtime)
            param.sched_priority = priority;

        realtime.store (alreadyRealtime || pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0,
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
    OutputClock::instance().deviceStopped();
    ForwardingCallback::audioDeviceStopped();
}
