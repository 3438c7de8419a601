#pragma once

#include "device/OutputBackend.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <poll.h>

class OutputRenderer;
class WakeDescriptor;
typedef struct _snd_pcm snd_pcm_t;

/** The output through ALSA: ALSA's default PCM, written from a thread of its own.

    On a machine with no sound server of its own kind (or ALSA's default leading to one through a
    plug-in), this is what plays. The thread waits on the PCM's descriptors together with the
    clock's wake (OutputRenderer::getWakeDescriptor()), so a drop for Stop, Play or a seek is taken
    at once rather than a period later; it writes a period whenever there is room, and reports
    ALSA's delay after each write. Inactive, it drops the PCM and sleeps on a descriptor of its own
    until woken. A PCM that is gone (the device unplugged, the sound server behind a plug-in gone)
    is closed, reported as lost, and opened again every 200 ms until it answers.

    ALSA's opening of a PCM through a sound server's plug-in waits for the server's answer, for
    ever when the server hangs; it runs on a thread of its own, so that open() can give up after a
    second and close() never waits for it. While a PCM is open the plug-in's calls wait only on a
    server that has stopped answering without going away.

    Message thread: everything public. The output's thread: run() and what it calls (no
    allocation while the PCM plays, no lock of its own; the thread that opens the PCM anew is made
    once the PCM is lost).
*/
class AlsaOutput : public OutputBackend,
                   private juce::Thread
{
public:
    explicit AlsaOutput (OutputRenderer& rendererToUse);
    ~AlsaOutput() override;

    juce::String getName() const override { return "ALSA"; }
    juce::String open (const Format& format, const Properties& properties) override;
    void close() override;
    void setActive (bool shouldBeActive) override;
    void setMediaName (const juce::String& name) override;
    bool isConnected() const override;
    int getLatencyFrames() const override;
    int getAudioThreadId() const override { return threadId.load (std::memory_order_relaxed); }

    /** The PCM's period and buffer as ALSA set them (frames), once open. */
    int getPeriodFrames() const noexcept { return periodFrames.load (std::memory_order_relaxed); }
    int getBufferFrames() const noexcept { return bufferFrames.load (std::memory_order_relaxed); }

    /** The PCM's sample format: "FLOAT_LE", "S32_LE" or "S16_LE" (converted from the renderer's
        floats), once open. */
    juce::String getSampleFormatName() const;

    /** How many times the PCM was found gone and opened again. */
    int getReconnections() const noexcept { return reconnections.load (std::memory_order_relaxed); }

    /** What the buffer still holds when a period of it is free (1024-frame periods at 44100 Hz:
        six periods, 139 ms). */
    static constexpr double minimumHeldSeconds = 0.1;
    static constexpr int retryMilliseconds = 200;

private:
    enum class Sample
    {
        float32,
        int32,
        int16
    };

    struct Opening; // one try, or tries until one succeeds, on a thread of its own

    bool startOpening (bool retry);
    bool settle (Opening& finished);
    static juce::String openPcm (Opening& attempt);
    static juce::String configurePcm (snd_pcm_t* handle, Opening& attempt);
    int getBytesPerFrame() const noexcept;

    // The output's thread.
    void run() override;
    void rest();
    void waitAndWrite();
    void writeWhatFits();
    bool writePending();
    void flush() noexcept;
    bool recover (int error);
    bool prepareAgain();
    void lose();
    void awaitPcm();
    bool waitForControl (int timeoutMs);
    int getPollTimeoutMs() const noexcept;

    OutputRenderer& renderer;
    std::unique_ptr<WakeDescriptor> control; // wakes the thread for setActive() and close()
    Format format;

    std::atomic<bool> wantActive { false }, connected { false };
    std::atomic<int> periodFrames { 0 }, bufferFrames { 0 }, reconnections { 0 };
    std::atomic<Sample> sample { Sample::float32 };
    std::atomic<int> threadId { 0 };
    juce::WaitableEvent threadStarted;

    // Set up by open() before the thread starts; then the thread's own until close() has joined it.
    std::shared_ptr<Opening> opening; // under way while no PCM is open
    snd_pcm_t* pcm = nullptr;
    int chunkFrames = 0; // what one write takes: a period, within the buffers made at open()
    std::vector<float> samples;
    std::vector<unsigned char> converted;
    static constexpr int maxPcmDescriptors = 8;
    pollfd descriptors[maxPcmDescriptors + 2] {};
    int pcmDescriptors = 0;
    int pendingOffset = 0, pendingFrames = 0; // a block ALSA took only part of
    bool holding = false;                     // written since the PCM was last prepared
    bool resting = false;                     // dropped for a rest, not prepared since
    bool writeNow = false;                    // the PCM is freshly prepared: write without waiting
    int flushError = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AlsaOutput)
};
