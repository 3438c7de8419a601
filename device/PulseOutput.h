#pragma once

#include "device/OutputBackend.h"

#include <atomic>
#include <cstdint>

class OutputRenderer;
struct pa_threaded_mainloop;
struct pa_mainloop_api;
struct pa_context;
struct pa_stream;
struct pa_proplist;
struct pa_io_event;
struct pa_time_event;
struct pa_defer_event;

/** The output through PulseAudio (or PipeWire's PulseAudio server): a pa_stream on a
    pa_threaded_mainloop.

    The loop's thread ("pulse-output") is the audio thread: the stream's write callback renders a block for each
    block the server has room for, and a watch on the renderer's wake descriptor drops what the
    stream holds as soon as a drop is asked for. At rest the stream is corked and flushed, so that
    nothing wakes the loop and the server can suspend the sink. When the server goes away the
    loop tries a new connection every 200 ms on a timer of its own, and makes the same stream
    again once one answers.

    Message thread: open(), close(), setActive(), setMediaName(), each under the loop's lock, so
    that no render is under way while they change the stream. Everything else runs on the loop's
    thread with the lock held.
*/
class PulseOutput : public OutputBackend
{
public:
    explicit PulseOutput (OutputRenderer& rendererToUse);
    ~PulseOutput() override;

    juce::String getName() const override { return "PulseAudio"; }
    juce::String open (const Format& format, const Properties& properties) override;
    void close() override;
    void setActive (bool shouldBeActive) override;
    void setMediaName (const juce::String& name) override;
    bool isConnected() const override;
    int getLatencyFrames() const override;
    int getAudioThreadId() const override;

    /** The buffer asked of the server, in blocks of Format::blockFrames: the whole latency from a
        write to the moment it is heard (the server splits it between the stream's buffer and the
        sink's), the least it asks for at once, and what it waits for before it starts to play.

        The server gives the sink (10 - 2 x 1) / 2 = 4 blocks and keeps 6 (139 ms at 44.1 kHz) queued
        for the stream, of which it holds 5 to 6 ahead of what is heard: more than twice the 40 ms
        a busy machine has held back the server's main thread, which is not real-time and carries
        every block from the program to the sink. A drop flushes the queue and the sink, so Stop
        and Play do not wait behind it, and the clock is told the server's own latency after every
        block, so the displays do not either. */
    static constexpr int targetBlocks = 10;
    static constexpr int requestBlocks = 1;
    static constexpr int startBlocks = 1;

    /** How long a connection may take before it is given up, and the wait between two tries. */
    static constexpr int connectTimeoutMs = 1000;
    static constexpr int retryIntervalMs = 200;

private:
    struct Callbacks;

    void connect();
    void makeStream();
    void streamReady();
    void connectionLost (int error);
    void tearDown();
    void armTimer (int milliseconds);
    void writeWhatIsWritable();
    void flush();
    std::int64_t delayAfterWrite() const;
    void updateTimingIfStale();
    void freeLoop();

    OutputRenderer& renderer;
    Format format;
    int frameBytes = 0;

    pa_threaded_mainloop* loop = nullptr;
    pa_mainloop_api* api = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    pa_proplist* contextProperties = nullptr;
    pa_proplist* streamProperties = nullptr;
    pa_io_event* wakeEvent = nullptr;
    pa_time_event* timerEvent = nullptr;
    pa_defer_event* writeEvent = nullptr;

    // Under the loop's lock.
    bool active = false;
    bool ready = false;   // the stream plays to the server
    bool opening = false; // open() waits for the first stream
    bool openTimedOut = false;
    bool openFailed = false;
    int lastError = 0;
    bool timingRequested = false;
    std::int64_t framesSinceFlush = 0;

    std::atomic<bool> connected { false };
    std::atomic<int> loopThreadId { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PulseOutput)
};
