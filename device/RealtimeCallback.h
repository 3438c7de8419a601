#pragma once

#include "device/ForwardingCallback.h"

#include <atomic>

/** Passes every device call on to another callback, and moves the thread the device calls
    it from into real-time scheduling the first time that thread calls.

    The output's threads (PulseAudio's threaded main loop, the ALSA backend's own thread, JUCE's
    ALSA thread when that is the device) start at normal priority, so on a loaded machine the
    scheduler could hold them back long enough for the output to run dry. Real-time scheduling
    needs CAP_SYS_NICE or an RLIMIT_RTPRIO of at least the priority asked for (4); without either,
    the thread keeps its normal priority. A thread already real-time (PipeWire's) is left alone.

    It also counts the calls, and numbers each block on the output's clock (timing/OutputClock.h),
    so that what the displays gather from it is shown when it is heard.

    Audio thread: audioDeviceIOCallbackWithContext() (two system calls the first time, no
    allocation, no lock). Other calls come from the thread that opens or closes the device.
*/
class RealtimeCallback : public ForwardingCallback
{
public:
    /** The real-time priority asked for: above every normally scheduled thread, below the
        sound server's own default of 5, so the server is never held back by its client. */
    static constexpr int priority = 4;

    explicit RealtimeCallback (juce::AudioIODeviceCallback& callbackToWrap);
    ~RealtimeCallback() override;

    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                           int numInputChannels,
                                           float* const* outputChannelData,
                                           int numOutputChannels,
                                           int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

    /** Whether the last thread the device called from runs with real-time scheduling. */
    bool isRealtime() const noexcept { return realtime.load (std::memory_order_relaxed); }

    /** The kernel's id of the last thread the device called from, or 0 before any call. */
    int getLastThreadId() const noexcept { return lastKernelThread.load (std::memory_order_relaxed); }

    /** How many times the device has called; wraps around. */
    juce::uint32 getCallbackCount() const noexcept { return callbackCount.load (std::memory_order_relaxed); }

private:
    std::atomic<juce::Thread::ThreadID> lastThread { nullptr };
    std::atomic<int> lastKernelThread { 0 };
    std::atomic<bool> realtime { false };
    std::atomic<juce::uint32> callbackCount { 0 };

    // What the device said when it started: its rate, and the frames it holds before a block is
    // heard (its buffer beyond the block, plus the block), assumed until the output measures it.
    std::atomic<double> deviceRate { 0.0 };
    std::atomic<int> assumedLatencyFrames { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RealtimeCallback)
};
