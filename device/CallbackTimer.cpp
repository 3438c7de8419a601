/*
 * Measures how much of its block period each audio callback uses and writes the results to files.
 * around() decides whether a callback is wrapped; once it is, the device's calls pass through the
 * timer, which takes the time around the forwarded call and hands it to record(). That fills
 * arrays allocated by wrap() and updates atomic counters, so the audio thread neither allocates
 * nor locks. When the device stops, writeReport() turns them into a summary and a raw listing.
 */
#include "device/CallbackTimer.h"

#include <algorithm>
#include <cmath>

namespace
{
    // Ten minutes of 64-sample callbacks at 48 kHz; longer runs keep counting max and late.
    constexpr int defaultCapacity = 450000;

    // Expects ascending values and returns one of them, without interpolation. With five values,
    // 0.5 gives 2.5, rounded up to rank 3, which is index 2; 0.99 gives rank 5, the largest. The
    // clamp keeps the rank inside the array.
    float nearestRank (const std::vector<float>& sorted, double fraction)
    {
        if (sorted.empty())
            return 0.0f;

        const auto rank = (size_t) std::ceil (fraction * (double) sorted.size());
        return sorted[std::clamp<size_t> (rank, 1, sorted.size()) - 1];
    }

    void raiseTo (std::atomic<float>& value, float candidate)
    {
        // Only the audio thread writes, so a plain compare-and-store is enough.
        if (candidate > value.load (std::memory_order_relaxed))
            value.store (candidate, std::memory_order_relaxed);
    }
}

JUCE_IMPLEMENT_SINGLETON (CallbackTimer)

juce::AudioIODeviceCallback* CallbackTimer::around (juce::AudioIODeviceCallback& callback)
{
    const auto path = juce::SystemStats::getEnvironmentVariable ("ARDAVEL_CALLBACK_STATS", {});

    if (path.isEmpty())
        return &callback;

    auto* timer = getInstance();

    // One timer per process: it times the first callback it is asked for.
    if (timer->getWrappedCallback() == nullptr)
        timer->wrap (callback, juce::File::getCurrentWorkingDirectory().getChildFile (path), defaultCapacity);

    // Asking again for the wrapped callback returns the timer again, so adding and removing it at
    // the device use the same pointer. Any other callback comes back untimed.
    return timer->getWrappedCallback() == &callback ? timer : &callback;
}

CallbackTimer::CallbackTimer() = default;

CallbackTimer::~CallbackTimer()
{
    // Clears the singleton's pointer, which would otherwise still point to the deleted timer.
    clearSingletonInstance();
}

void CallbackTimer::wrap (juce::AudioIODeviceCallback& callback, const juce::File& file, int capacity)
{
    setWrappedCallback (callback);
    reportFile = file;
    // Sized in full here because record() only writes into existing slots. Call this before the
    // device starts using the timer.
    shares.assign ((size_t) capacity, 0.0f);
    starts.assign ((size_t) capacity, 0.0);
}

void CallbackTimer::audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                                      int numInputChannels,
                                                      float* const* outputChannelData,
                                                      int numOutputChannels,
                                                      int numSamples,
                                                      const juce::AudioIODeviceCallbackContext& context)
{
    const auto start = juce::Time::getHighResolutionTicks();
    ForwardingCallback::audioDeviceIOCallbackWithContext (inputChannelData, numInputChannels, outputChannelData, numOutputChannels, numSamples, context);
    const auto end = juce::Time::getHighResolutionTicks();

    // Zero ticks mark the first callback since the device started, which has no predecessor; its
    // gap counts as 0 and cannot raise the maximum.
    const auto sinceLast = lastStartTicks != 0 ? juce::Time::highResolutionTicksToSeconds (start - lastStartTicks) : 0.0;
    lastStartTicks = start;
    record (juce::Time::highResolutionTicksToSeconds (start), juce::Time::highResolutionTicksToSeconds (end - start),
            sinceLast, numSamples);
}

void CallbackTimer::record (double startSeconds, double durationSeconds, double sinceLastStartSeconds, int numSamples)
{
    const auto rate = sampleRate.load (std::memory_order_relaxed);

    // The rate is 0 until the device or setSampleRate() gives one. Without a rate and a block size
    // there is no period to divide by, and the callback is not counted at all.
    if (rate <= 0.0 || numSamples <= 0)
        return;

    // 64 samples at 48,000 Hz last about 1.333 ms, so a callback that takes 0.4 ms has a share of
    // 0.3. A share above 1 means it ran longer than its block.
    const auto period = (double) numSamples / rate;
    const auto share = (float) (durationSeconds / period);

    blockSize.store (numSamples, std::memory_order_relaxed);
    raiseTo (maxShare, share);
    raiseTo (maxIntervalShare, (float) (sinceLastStartSeconds / period));

    if (durationSeconds > period)
        late.fetch_add (1, std::memory_order_relaxed);

    const auto index = kept.load (std::memory_order_relaxed);

    if (index < (int) shares.size())
    {
        shares[(size_t) index] = share;
        starts[(size_t) index] = startSeconds;
        // Published only after both slots are written: a reader that loads kept with acquire finds
        // every entry below it complete.
        kept.store (index + 1, std::memory_order_release);
    }

    callbacks.fetch_add (1, std::memory_order_release);
}

void CallbackTimer::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    sampleRate.store (device->getCurrentSampleRate(), std::memory_order_relaxed);
    // Reset so that the time the device was stopped is not taken for a gap between callbacks.
    lastStartTicks = 0;
    ForwardingCallback::audioDeviceAboutToStart (device);
}

void CallbackTimer::audioDeviceStopped()
{
    ForwardingCallback::audioDeviceStopped();
    writeReport();
}

void CallbackTimer::setSampleRate (double rate)
{
    sampleRate.store (rate, std::memory_order_relaxed);
}

CallbackTimer::Figures CallbackTimer::getFigures() const
{
    Figures f;
    f.callbacks = callbacks.load (std::memory_order_acquire);
    f.kept = kept.load (std::memory_order_acquire);
    f.late = late.load (std::memory_order_relaxed);
    f.maxShare = maxShare.load (std::memory_order_relaxed);
    f.maxIntervalShare = maxIntervalShare.load (std::memory_order_relaxed);
    f.blockSize = blockSize.load (std::memory_order_relaxed);
    f.sampleRate = sampleRate.load (std::memory_order_relaxed);

    // Sorts a copy of the filled part. The array itself has to stay in callback order, because
    // writeReport() pairs each share with the start at the same index.
    std::vector<float> sorted (shares.begin(), shares.begin() + f.kept);
    std::sort (sorted.begin(), sorted.end());
    f.p999Share = nearestRank (sorted, 0.999);
    f.p99Share = nearestRank (sorted, 0.99);
    f.medianShare = nearestRank (sorted, 0.5);
    return f;
}

juce::String CallbackTimer::format (const Figures& f)
{
    // One "name value" pair per line, shares in percent of the block period.
    juce::String text;
    text << "callbacks " << f.callbacks << "\n"
         << "kept " << f.kept << "\n"
         << "block_size " << f.blockSize << "\n"
         << "sample_rate " << f.sampleRate << "\n"
         << "max_percent " << juce::String (100.0f * f.maxShare, 3) << "\n"
         << "p99_9_percent " << juce::String (100.0f * f.p999Share, 3) << "\n"
         << "p99_percent " << juce::String (100.0f * f.p99Share, 3) << "\n"
         << "median_percent " << juce::String (100.0f * f.medianShare, 3) << "\n"
         << "late " << f.late << "\n"
         << "max_interval_percent " << juce::String (100.0f * f.maxIntervalShare, 1) << "\n";
    return text;
}

void CallbackTimer::writeReport() const
{
    // A default File means that wrap() has set no destination, so nothing is written.
    if (reportFile == juce::File())
        return;

    reportFile.replaceWithText (format (getFigures()));

    // Streamed line by line: one growing String would be copied over and over.
    const juce::File rawFile (reportFile.getFullPathName() + ".raw");
    // FileOutputStream appends to an existing file, so the listing of an earlier stop is deleted
    // first. The arrays still hold those callbacks, and the new listing includes them.
    rawFile.deleteFile();
    juce::FileOutputStream raw (rawFile);
    const auto count = kept.load (std::memory_order_acquire);

    for (int i = 0; i < count && raw.openedOk(); ++i)
        raw << juce::String (starts[(size_t) i], 6) << " " << juce::String (shares[(size_t) i], 6) << "\n";
}
