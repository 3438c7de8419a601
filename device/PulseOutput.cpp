#include "device/PulseOutput.h"
#include "device/OutputRenderer.h"

#include <pulse/pulseaudio.h>

#include <cmath>
#include <unistd.h>

namespace
{
    // The server's timing is interpolated between reports; one a second keeps a sink whose clock
    // drifts from ours within a fraction of a millisecond.
    constexpr pa_usec_t timingRefreshUsec = 1000000;

    pa_sample_spec sampleSpecFor (const OutputBackend::Format& format)
    {
        pa_sample_spec spec {};
        spec.format = PA_SAMPLE_FLOAT32LE;
        spec.rate = (uint32_t) juce::jmax (0, juce::roundToInt (format.sampleRate));
        spec.channels = (uint8_t) juce::jlimit (0, 255, format.numChannels);
        return spec;
    }

    void release (pa_operation* operation)
    {
        if (operation != nullptr)
            pa_operation_unref (operation);
    }
}

//==============================================================================
struct PulseOutput::Callbacks
{
    static PulseOutput& owner (void* userdata) { return *static_cast<PulseOutput*> (userdata); }

    static void contextStateChanged (pa_context* context, void* userdata)
    {
        auto& output = owner (userdata);

        switch (pa_context_get_state (context))
        {
            case PA_CONTEXT_READY:
                output.makeStream();
                break;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                output.connectionLost (pa_context_errno (context));
                break;
            case PA_CONTEXT_UNCONNECTED:
            case PA_CONTEXT_CONNECTING:
            case PA_CONTEXT_AUTHORIZING:
            case PA_CONTEXT_SETTING_NAME:
                break;
        }
    }

    static void streamStateChanged (pa_stream* stream, void* userdata)
    {
        auto& output = owner (userdata);

        switch (pa_stream_get_state (stream))
        {
            case PA_STREAM_READY:
                output.streamReady();
                break;
            case PA_STREAM_FAILED:
            case PA_STREAM_TERMINATED:
            {
                auto* context = pa_stream_get_context (stream);
                output.connectionLost (context != nullptr ? pa_context_errno (context) : PA_ERR_KILLED);
                break;
            }
            case PA_STREAM_UNCONNECTED:
            case PA_STREAM_CREATING:
                break;
        }
    }

    static void streamWritable (pa_stream*, size_t, void* userdata)
    {
        owner (userdata).writeWhatIsWritable();
    }

    // A drop was asked for (Stop, Play, a seek): what the server holds goes at once, and fresh
    // blocks follow as soon as there is room, rather than after the blocks already written.
    static void wakeReadable (pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* userdata)
    {
        auto& output = owner (userdata);
        output.renderer.clearWake();

        if (! output.ready || ! output.active)
            return;

        output.renderer.dropIfAsked ([&output] { output.flush(); });
        output.writeWhatIsWritable();
    }

    static void timerFired (pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata)
    {
        auto& output = owner (userdata);

        if (output.opening)
        {
            output.openTimedOut = true;
            pa_threaded_mainloop_signal (output.loop, 0);
            return;
        }

        if (output.ready)
            return;

        // Still no stream from the last try: a server that does not answer is given up on too.
        output.tearDown();
        output.armTimer (connectTimeoutMs);
        output.connect();
    }

    static void writeSoon (pa_mainloop_api* api, pa_defer_event* event, void* userdata)
    {
        api->defer_enable (event, 0);
        owner (userdata).writeWhatIsWritable();
    }

    static void timingUpdated (pa_stream*, int, void* userdata)
    {
        owner (userdata).timingRequested = false;
    }
};

//==============================================================================
PulseOutput::PulseOutput (OutputRenderer& rendererToUse)
    : renderer (rendererToUse)
{
}

PulseOutput::~PulseOutput()
{
    close();
}

juce::String PulseOutput::open (const Format& newFormat, const Properties& properties)
{
    close();

    format = newFormat;
    frameBytes = format.numChannels * (int) sizeof (float);
    const auto spec = sampleSpecFor (format);

    if (pa_sample_spec_valid (&spec) == 0 || format.blockFrames <= 0)
        return "Unsupported format";

    loop = pa_threaded_mainloop_new();

    if (loop == nullptr)
        return "No main loop";

    pa_threaded_mainloop_set_name (loop, "pulse-output");
    api = pa_threaded_mainloop_get_api (loop);

    contextProperties = pa_proplist_new();
    pa_proplist_sets (contextProperties, PA_PROP_APPLICATION_NAME, properties.applicationName.toRawUTF8());
    pa_proplist_sets (contextProperties, PA_PROP_APPLICATION_ICON_NAME, properties.iconName.toRawUTF8());
    pa_proplist_sets (contextProperties, PA_PROP_APPLICATION_ID, properties.applicationId.toRawUTF8());

    streamProperties = pa_proplist_copy (contextProperties);
    pa_proplist_sets (streamProperties, PA_PROP_MEDIA_ROLE, "music");
    const auto mediaName = properties.mediaName.isNotEmpty() ? properties.mediaName : properties.applicationName;
    pa_proplist_sets (streamProperties, PA_PROP_MEDIA_NAME, mediaName.toRawUTF8());

    if (pa_threaded_mainloop_start (loop) < 0)
    {
        freeLoop();
        return "The main loop did not start";
    }

    pa_threaded_mainloop_lock (loop);

    if (renderer.getWakeDescriptor() >= 0)
        wakeEvent = api->io_new (api, renderer.getWakeDescriptor(), PA_IO_EVENT_INPUT, Callbacks::wakeReadable, this);

    timeval now {};
    pa_gettimeofday (&now);
    timerEvent = api->time_new (api, &now, Callbacks::timerFired, this);
    writeEvent = api->defer_new (api, Callbacks::writeSoon, this);
    api->defer_enable (writeEvent, 0);

    opening = true;
    openTimedOut = false;
    openFailed = false;
    lastError = 0;
    active = false;
    armTimer (connectTimeoutMs);
    connect();

    while (! ready && ! openFailed && ! openTimedOut)
        pa_threaded_mainloop_wait (loop);

    opening = false;

    if (ready)
    {
        armTimer (-1);
        pa_threaded_mainloop_unlock (loop);
        return {};
    }

    const juce::String error (openTimedOut ? "No answer within a second" : pa_strerror (lastError));
    pa_threaded_mainloop_unlock (loop);
    close();
    return error;
}

void PulseOutput::close()
{
    if (loop == nullptr)
        return;

    pa_threaded_mainloop_lock (loop);
    opening = false;
    tearDown();
    active = false;

    if (wakeEvent != nullptr)
        api->io_free (wakeEvent);

    if (timerEvent != nullptr)
        api->time_free (timerEvent);

    if (writeEvent != nullptr)
        api->defer_free (writeEvent);

    wakeEvent = nullptr;
    timerEvent = nullptr;
    writeEvent = nullptr;
    pa_threaded_mainloop_unlock (loop);

    pa_threaded_mainloop_stop (loop);
    freeLoop();
    loopThreadId.store (0, std::memory_order_release);
}

void PulseOutput::freeLoop()
{
    if (loop != nullptr)
        pa_threaded_mainloop_free (loop);

    if (contextProperties != nullptr)
        pa_proplist_free (contextProperties);

    if (streamProperties != nullptr)
        pa_proplist_free (streamProperties);

    loop = nullptr;
    api = nullptr;
    contextProperties = nullptr;
    streamProperties = nullptr;
}

void PulseOutput::setActive (bool shouldBeActive)
{
    if (loop == nullptr)
        return;

    pa_threaded_mainloop_lock (loop);

    if (active != shouldBeActive)
    {
        active = shouldBeActive;

        if (ready)
        {
            release (pa_stream_cork (stream, active ? 0 : 1, nullptr, nullptr));

            if (active)
            {
                // The loop's own thread renders: it is the one the device's callback runs on.
                api->defer_enable (writeEvent, 1);
            }
            else
            {
                flush();
                renderer.droppedAll();
                api->defer_enable (writeEvent, 0);
            }
        }
    }

    pa_threaded_mainloop_unlock (loop);
}

void PulseOutput::setMediaName (const juce::String& name)
{
    if (loop == nullptr)
        return;

    pa_threaded_mainloop_lock (loop);
    pa_proplist_sets (streamProperties, PA_PROP_MEDIA_NAME, name.toRawUTF8());

    if (ready)
    {
        auto* update = pa_proplist_new();
        pa_proplist_sets (update, PA_PROP_MEDIA_NAME, name.toRawUTF8());
        release (pa_stream_proplist_update (stream, PA_UPDATE_REPLACE, update, nullptr, nullptr));
        pa_proplist_free (update);
    }

    pa_threaded_mainloop_unlock (loop);
}

bool PulseOutput::isConnected() const
{
    return connected.load (std::memory_order_acquire);
}

int PulseOutput::getLatencyFrames() const
{
    return (targetBlocks - 1) * format.blockFrames;
}

int PulseOutput::getAudioThreadId() const
{
    return loopThreadId.load (std::memory_order_acquire);
}

//==============================================================================
void PulseOutput::connect()
{
    context = pa_context_new_with_proplist (api, nullptr, contextProperties);

    if (context == nullptr)
    {
        connectionLost (PA_ERR_INTERNAL);
        return;
    }

    auto* made = context;
    pa_context_set_state_callback (made, Callbacks::contextStateChanged, this);

    // A failure may already have been told to the state callback, which let the context go.
    if (pa_context_connect (made, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && context == made)
        connectionLost (pa_context_errno (made));
}

void PulseOutput::makeStream()
{
    const auto spec = sampleSpecFor (format);
    pa_channel_map map {};
    pa_channel_map_init_auto (&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

    stream = pa_stream_new_with_proplist (context, nullptr, &spec, &map, streamProperties);

    if (stream == nullptr)
    {
        connectionLost (pa_context_errno (context));
        return;
    }

    framesSinceFlush = 0;
    pa_stream_set_state_callback (stream, Callbacks::streamStateChanged, this);
    pa_stream_set_write_callback (stream, Callbacks::streamWritable, this);

    // The whole latency is targetBlocks: with ADJUST_LATENCY the server splits it between the sink
    // and the stream's queue, and keeps it near that on a sink that cannot go as low (the queue
    // alone would add to whatever the sink holds). The queue asks for one block at a time. A flush
    // leaves the stream waiting for its start level: one block, the one written at once.
    const auto blockBytes = (uint32_t) (format.blockFrames * frameBytes);
    pa_buffer_attr attributes {};
    attributes.maxlength = (uint32_t) -1;
    attributes.tlength = blockBytes * (uint32_t) targetBlocks;
    attributes.prebuf = blockBytes * (uint32_t) startBlocks;
    attributes.minreq = blockBytes * (uint32_t) requestBlocks;
    attributes.fragsize = (uint32_t) -1;

    // No automatic timing updates: they go on while corked. updateTimingIfStale() asks after writes.
    auto flags = (pa_stream_flags_t) (PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY);

    if (! active)
        flags = (pa_stream_flags_t) (flags | PA_STREAM_START_CORKED);

    auto* made = stream;

    if (pa_stream_connect_playback (made, nullptr, &attributes, flags, nullptr, nullptr) < 0 && stream == made)
        connectionLost (pa_context_errno (context));
}

void PulseOutput::streamReady()
{
    // The server's answer comes on the loop's thread, the one that renders.
    if (pa_threaded_mainloop_in_thread (loop) != 0)
        loopThreadId.store ((int) gettid(), std::memory_order_release);

    ready = true;
    connected.store (true, std::memory_order_release);
    armTimer (-1);

    if (opening)
        pa_threaded_mainloop_signal (loop, 0);

    if (active)
        api->defer_enable (writeEvent, 1);
}

void PulseOutput::connectionLost (int error)
{
    const auto wasReady = ready;
    lastError = error;
    tearDown();

    if (opening)
    {
        openFailed = true;
        pa_threaded_mainloop_signal (loop, 0);
        return;
    }

    if (wasReady)
        renderer.lost();

    armTimer (retryIntervalMs);
}

void PulseOutput::tearDown()
{
    ready = false;
    connected.store (false, std::memory_order_release);
    timingRequested = false;
    framesSinceFlush = 0;

    if (writeEvent != nullptr)
        api->defer_enable (writeEvent, 0);

    if (stream != nullptr)
    {
        pa_stream_set_state_callback (stream, nullptr, nullptr);
        pa_stream_set_write_callback (stream, nullptr, nullptr);

        if (pa_stream_get_state (stream) == PA_STREAM_READY)
            pa_stream_disconnect (stream);

        pa_stream_unref (stream);
        stream = nullptr;
    }

    if (context != nullptr)
    {
        pa_context_set_state_callback (context, nullptr, nullptr);
        pa_context_disconnect (context);
        pa_context_unref (context);
        context = nullptr;
    }
}

void PulseOutput::armTimer (int milliseconds)
{
    if (timerEvent == nullptr)
        return;

    if (milliseconds < 0)
    {
        api->time_restart (timerEvent, nullptr);
        return;
    }

    timeval when {};
    pa_gettimeofday (&when);
    pa_timeval_add (&when, (pa_usec_t) milliseconds * PA_USEC_PER_MSEC);
    api->time_restart (timerEvent, &when);
}

//==============================================================================
void PulseOutput::writeWhatIsWritable()
{
    if (! ready || ! active)
        return;

    const auto blockBytes = (size_t) format.blockFrames * (size_t) frameBytes;

    for (;;)
    {
        const auto writable = pa_stream_writable_size (stream);

        if (writable == (size_t) -1 || writable < blockBytes)
            break;

        // The server's own memory: the block is made where it is sent from, nothing allocated.
        void* data = nullptr;
        auto bytes = blockBytes;

        if (pa_stream_begin_write (stream, &data, &bytes) < 0 || data == nullptr)
            break;

        const auto frames = (int) (bytes / (size_t) frameBytes);

        if (frames <= 0)
        {
            pa_stream_cancel_write (stream);
            break;
        }

        renderer.renderInterleaved (static_cast<float*> (data), frames, [this] { flush(); });

        if (pa_stream_write (stream, data, (size_t) frames * (size_t) frameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        {
            pa_stream_cancel_write (stream);
            break;
        }

        framesSinceFlush += frames;
        renderer.written (delayAfterWrite());
    }

    updateTimingIfStale();
}

void PulseOutput::flush()
{
    release (pa_stream_flush (stream, nullptr, nullptr));
    framesSinceFlush = 0;
}

std::int64_t PulseOutput::delayAfterWrite() const
{
    const auto toFrames = [this] (pa_usec_t usec) {
        return (std::int64_t) std::llround ((double) usec * format.sampleRate / (double) PA_USEC_PER_SEC);
    };

    // The latency of the next frame to be written: the one after the block just written.
    pa_usec_t usec = 0;
    int negative = 0;

    if (pa_stream_get_latency (stream, &usec, &negative) == 0)
        return negative != 0 ? 0 : toFrames (usec);

    // Until the server's next report after a flush its write index is not known: what was
    // written since then plays after what the sink already holds.
    const auto* info = pa_stream_get_timing_info (stream);
    return framesSinceFlush + (info != nullptr ? toFrames (info->sink_usec) : 0);
}

void PulseOutput::updateTimingIfStale()
{
    if (timingRequested || ! ready)
        return;

    const auto* info = pa_stream_get_timing_info (stream);
    // A report from before the stream played again (after a flush or a start it waits for its
    // start level) holds its time still, so that what is written seems never to play: another is
    // asked for until one says it plays.
    const auto stale = info == nullptr || info->write_index_corrupt != 0 || info->read_index_corrupt != 0
                       || info->playing == 0 || pa_timeval_age (&info->timestamp) > timingRefreshUsec;

    if (! stale)
        return;

    if (auto* operation = pa_stream_update_timing_info (stream, Callbacks::timingUpdated, this))
    {
        timingRequested = true;
        pa_operation_unref (operation);
    }
}
