#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <vector>

class OutputClock;

/** Between an output backend's audio thread and the device's callback: makes the blocks the
    stream asks for, and tells the output's clock what became of them.

    A backend asks for frames with renderPlanar() or renderInterleaved(), which call the device's
    callback in blocks of at most the prepared size (silence while the device is stopped). When a
    drop was asked for (Stop, Play, a seek), the first block of a render takes it: `flush` is then
    called to drop what the output holds before the block is handed over, and a block made before
    the request is made again. A backend whose stream can take a drop between renders (a wake on
    getWakeDescriptor()) calls dropIfAsked(). After each write it reports how much the output holds
    with written(), so that the displays show each block when it is heard.

    Audio thread (the backend's): the render calls, dropIfAsked(), written(), droppedAll(), lost(),
    clearWake(): no allocation, no lock of their own. Message thread: prepare(), setCallback().
*/
class OutputRenderer
{
public:
    explicit OutputRenderer (OutputClock& clockToReport);
    ~OutputRenderer();

    /** Sizes the blocks; before the backend opens. */
    void prepare (int numChannels, int maxBlockFrames);

    int getNumChannels() const noexcept { return channels; }
    int getBlockFrames() const noexcept { return blockFrames; }

    /** The callback the blocks come from, or nullptr for silence. Returns once no render uses the
        one it replaces. */
    void setCallback (juce::AudioIODevice* device, juce::AudioIODeviceCallback* callback);

    //==============================================================================
    /** Makes numFrames frames into one array per channel (getNumChannels() of them). */
    template <typename Flush>
    void renderPlanar (float* const* destination, int numFrames, Flush&& flush) noexcept
    {
        for (int done = 0; done < numFrames;)
        {
            const auto n = juce::jmin (blockFrames, numFrames - done);
            makeBlock (n, done == 0, flush);

            for (int c = 0; c < channels; ++c)
                std::copy (scratch[(size_t) c], scratch[(size_t) c] + n, destination[c] + done);

            done += n;
        }
    }

    /** Makes numFrames frames, interleaved, into destination. */
    template <typename Flush>
    void renderInterleaved (float* destination, int numFrames, Flush&& flush) noexcept
    {
        for (int done = 0; done < numFrames;)
        {
            const auto n = juce::jmin (blockFrames, numFrames - done);
            makeBlock (n, done == 0, flush);
            interleave (destination + (size_t) done * (size_t) channels, n);
            done += n;
        }
    }

    /** Between renders (woken through getWakeDescriptor()): if a drop was asked for, calls flush()
        and marks what the output held as never to be heard. True when it dropped. */
    template <typename Flush>
    bool dropIfAsked (Flush&& flush) noexcept
    {
        if (! takeDrop())
            return false;

        flush();
        droppedAll();
        return true;
    }

    /** After a write: the output now holds delayFrames before the frame that follows what was
        written last. */
    void written (std::int64_t delayFrames) noexcept;

    /** The output dropped everything it held, on no request (it stopped for a rest). */
    void droppedAll() noexcept;

    /** The stream is gone with what it held (the server went away). */
    void lost() noexcept;

    /** Readable when a drop is asked for; clearWake() empties it. */
    int getWakeDescriptor() const noexcept;
    void clearWake() noexcept;

private:
    enum class Taken
    {
        none,
        keepBlock,
        remakeBlock
    };

    template <typename Flush>
    void makeBlock (int numFrames, bool mayTakeDrop, Flush& flush) noexcept
    {
        callBack (numFrames);

        if (! mayTakeDrop)
            return;

        const auto taken = takeDropAfterBlock();

        if (taken == Taken::none)
            return;

        flush();
        markDropped (taken == Taken::keepBlock);

        if (taken == Taken::remakeBlock)
            callBack (numFrames);
    }

    void callBack (int numFrames) noexcept;
    bool takeDrop() noexcept;
    Taken takeDropAfterBlock() noexcept;
    void markDropped (bool blockKept) noexcept;
    void interleave (float* destination, int numFrames) const noexcept;

    OutputClock& clock;
    int channels = 0, blockFrames = 0;
    std::vector<std::vector<float>> storage;
    std::vector<float*> scratch;
    std::atomic<juce::AudioIODeviceCallback*> callback { nullptr };
    std::atomic<juce::AudioIODevice*> callbackDevice { nullptr };
    std::atomic<bool> rendering { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OutputRenderer)
};
