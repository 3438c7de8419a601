#pragma once

#include "device/ForwardingCallback.h"

#include <atomic>
#include <vector>

/** Opt-in timing of the audio callback. With ARDAVEL_CALLBACK_STATS naming a file, the
    device calls the player through this wrapper, which keeps every callback's duration as
    a share of its block period (numSamples / sampleRate) in a preallocated array and
    writes the figures to that file whenever the device stops calling it, and every kept
    callback's start (monotonic seconds, the clock of Time::getMillisecondCounterHiRes)
    and share to the same path with ".raw" appended, so that a script can take the figures
    of any stretch of time. Without the variable nothing is wrapped and nothing is measured.

    Audio thread: audioDeviceIOCallbackWithContext() and record() only (no allocation, no lock).
    Message thread: everything else.
*/
class CallbackTimer : public ForwardingCallback,
                      private juce::DeletedAtShutdown
{
public:
    /** What the panel registers with its device for this callback: the callback itself,
        or, when ARDAVEL_CALLBACK_STATS is set, the one process-wide timer around it. */
    static juce::AudioIODeviceCallback* around (juce::AudioIODeviceCallback& callback);

    CallbackTimer();
    ~CallbackTimer() override;

    /** Wraps `callback` and sets where the figures go; capacity is the number of callbacks kept. */
    void wrap (juce::AudioIODeviceCallback& callback, const juce::File& reportFile, int capacity);

    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                           int numInputChannels,
                                           float* const* outputChannelData,
                                           int numOutputChannels,
                                           int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

    /** The rate that turns block sizes into periods; the device sets it when it starts. */
    void setSampleRate (double rate);

    /** Records one callback: when it started, its duration and the time since the previous
        one started, all in seconds. */
    void record (double startSeconds, double durationSeconds, double sinceLastStartSeconds, int numSamples);

    struct Figures
    {
        int callbacks = 0;   // all callbacks seen
        int kept = 0;        // callbacks whose share is in the array (the percentiles use these)
        int late = 0;        // callbacks that took longer than their block period
        float maxShare = 0;  // longest callback, as a share of its block period
        float p999Share = 0; // 99.9th percentile (nearest rank) of the kept shares
        float p99Share = 0;
        float medianShare = 0;
        float maxIntervalShare = 0; // longest start-to-start gap, as a share of the block period
        int blockSize = 0;          // samples in the last callback
        double sampleRate = 0;
    };

    Figures getFigures() const;
    static juce::String format (const Figures& figures);

    JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL (CallbackTimer)

private:
    void writeReport() const;

    juce::File reportFile;
    std::vector<float> shares;
    std::vector<double> starts;
    std::atomic<int> kept { 0 }, callbacks { 0 }, late { 0 }, blockSize { 0 };
    std::atomic<float> maxShare { 0 }, maxIntervalShare { 0 };
    std::atomic<double> sampleRate { 0 };
    juce::int64 lastStartTicks = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CallbackTimer)
};
