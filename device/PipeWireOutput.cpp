#include "device/PipeWireOutput.h"
#include "device/OutputRenderer.h"
#include "timing/OutputClock.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

namespace
{
    constexpr std::int64_t retryNanos = 200 * (std::int64_t) SPA_NSEC_PER_MSEC;
    constexpr std::int64_t openTimeoutNanos = 1000 * (std::int64_t) SPA_NSEC_PER_MSEC;

    class LoopLock
    {
    public:
        explicit LoopLock (pw_thread_loop* loopToLock)
            : loop (loopToLock)
        {
            pw_thread_loop_lock (loop);
        }

        ~LoopLock()
        {
            pw_thread_loop_unlock (loop);
        }

    private:
        pw_thread_loop* loop;

        JUCE_DECLARE_NON_COPYABLE (LoopLock)
    };

    void initialisePipeWire()
    {
        static std::once_flag once;
        std::call_once (once, [] { pw_init (nullptr, nullptr); });
    }

    /** A one-shot timer; 0 disarms it. */
    void armTimer (pw_loop* loop, spa_source* timer, std::int64_t nanos)
    {
        timespec value {};
        value.tv_sec = (time_t) (nanos / (std::int64_t) SPA_NSEC_PER_SEC);
        value.tv_nsec = (long) (nanos % (std::int64_t) SPA_NSEC_PER_SEC);
        timespec interval {};
        pw_loop_update_timer (loop, timer, &value, &interval, false);
    }

    void setProperty (pw_properties* properties, const char* key, const juce::String& value)
    {
        pw_properties_set (properties, key, value.toRawUTF8());
    }
}

//==============================================================================
/** One open output: the loop, the context and, while the server answers, the core and stream.

    Loop thread (and whoever holds its lock): everything but process(), which runs on the
    context's data thread, made real time by module-rt (client-rt.conf).
*/
class PipeWireOutput::Session
{
public:
    Session (OutputRenderer& rendererToUse, const Format& formatToUse, const Properties& propertiesToUse)
        : renderer (rendererToUse),
          format (formatToUse),
          properties (propertiesToUse),
          latencyFrames (latencyFramesFor (formatToUse.sampleRate))
    {
        coreEvents.version = PW_VERSION_CORE_EVENTS;
        coreEvents.error = onCoreError;

        streamEvents.version = PW_VERSION_STREAM_EVENTS;
        streamEvents.state_changed = onStateChanged;
        streamEvents.process = onProcess;
    }

    ~Session()
    {
        // Once the loop's thread has ended, nothing else touches what follows.
        if (threadLoop != nullptr)
            pw_thread_loop_stop (threadLoop);

        disconnect();

        if (retryTimer != nullptr)
            pw_loop_destroy_source (pw_thread_loop_get_loop (threadLoop), retryTimer);

        if (context != nullptr)
            pw_context_destroy (context);

        if (threadLoop != nullptr)
            pw_thread_loop_destroy (threadLoop);
    }

    /** Connects and makes the stream, inactive; empty when it is there, else why not. */
    juce::String start()
    {
        if (format.numChannels < 1 || format.numChannels > (int) SPA_AUDIO_MAX_CHANNELS)
            return "PipeWire takes 1 to " + juce::String (SPA_AUDIO_MAX_CHANNELS) + " channels";

        threadLoop = pw_thread_loop_new ("PipeWire output", nullptr);

        if (threadLoop == nullptr)
            return "no PipeWire loop";

        auto* loop = pw_thread_loop_get_loop (threadLoop);

        // client-rt.conf, unlike the default client.conf of 0.3.65, loads module-rt, which gives
        // the data thread real-time priority (by the rlimit, or through RTKit).
        auto* contextProperties = pw_properties_new (PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr);
        setProperty (contextProperties, PW_KEY_APP_NAME, properties.applicationName);
        setProperty (contextProperties, PW_KEY_APP_ID, properties.applicationId);
        setProperty (contextProperties, PW_KEY_APP_ICON_NAME, properties.iconName);
        context = pw_context_new (loop, contextProperties, 0);

        if (context == nullptr)
            return "no PipeWire context (" + juce::String (std::strerror (errno)) + ")";

        dataLoop = pw_context_get_data_loop (context);
        retryTimer = pw_loop_add_timer (loop, onRetry, this);

        if (retryTimer == nullptr || pw_thread_loop_start (threadLoop) < 0)
            return "the PipeWire loop did not start";

        LoopLock lock (threadLoop);

        if (! connect())
            return failure;

        timespec deadline {};
        pw_thread_loop_get_time (threadLoop, &deadline, openTimeoutNanos);

        while (! connected.load() && ! broken)
            if (pw_thread_loop_timed_wait_full (threadLoop, &deadline) != 0)
                break;

        if (connected.load() && ! broken)
            return {};

        return failure.isNotEmpty() ? failure : juce::String ("the PipeWire server did not answer");
    }

    void setActive (bool shouldBeActive)
    {
        LoopLock lock (threadLoop);

        if (wantActive == shouldBeActive)
            return;

        wantActive = shouldBeActive;
        rendering.store (shouldBeActive);

        if (stream == nullptr)
            return;

        pw_stream_set_active (stream, shouldBeActive);

        if (! shouldBeActive)
        {
            // Whatever the converter still holds goes too; then, on the data thread, once any
            // cycle under way has ended, what was written is marked as never to be heard.
            pw_stream_flush (stream, false);
            pw_data_loop_invoke (dataLoop, onDroppedAll, 0, nullptr, 0, true, this);
        }
    }

    void setMediaName (const juce::String& name)
    {
        LoopLock lock (threadLoop);
        properties.mediaName = name;
        updateProperty (PW_KEY_MEDIA_NAME, name);
    }

    void setRelaxed (bool shouldRelax)
    {
        LoopLock lock (threadLoop);

        if (std::exchange (relaxed, shouldRelax) != shouldRelax)
            updateProperty (PW_KEY_NODE_LATENCY, nodeLatency());
    }

    bool isConnected() const noexcept { return connected.load(); }
    int getLatencyFrames() const noexcept { return latencyFrames; }

private:
    //==============================================================================
    /** The latency asked for, as PipeWire writes it: frames over the rate. Under the loop's lock. */
    juce::String nodeLatency() const
    {
        return juce::String (relaxed ? latencyFrames * relaxedFactor : latencyFrames) + "/"
               + juce::String (juce::roundToInt (format.sampleRate));
    }

    /** Under the loop's lock: the stream, if there is one, shows the property's new value. */
    void updateProperty (const char* key, const juce::String& value)
    {
        if (stream == nullptr)
            return;

        spa_dict_item item { key, value.toRawUTF8() };
        spa_dict dict {};
        dict.n_items = 1;
        dict.items = &item;
        pw_stream_update_properties (stream, &dict);
    }

    pw_properties* makeStreamProperties() const
    {
        auto* streamProperties = pw_properties_new (PW_KEY_MEDIA_TYPE, "Audio",
                                                    PW_KEY_MEDIA_CATEGORY, "Playback",
                                                    PW_KEY_MEDIA_ROLE, "Music",
                                                    nullptr);
        setProperty (streamProperties, PW_KEY_APP_NAME, properties.applicationName);
        setProperty (streamProperties, PW_KEY_APP_ICON_NAME, properties.iconName);
        setProperty (streamProperties, PW_KEY_APP_ID, properties.applicationId);
        setProperty (streamProperties, PW_KEY_MEDIA_NAME, properties.mediaName);
        setProperty (streamProperties, PW_KEY_NODE_NAME, properties.applicationName);
        setProperty (streamProperties, PW_KEY_NODE_LATENCY, nodeLatency());
        return streamProperties;
    }

    /** A new core and stream, active or not as asked; false (with nothing held) when the
        server cannot be reached. */
    bool connect()
    {
        core = pw_context_connect (context, nullptr, 0);

        if (core == nullptr)
        {
            failure = "no PipeWire server (" + juce::String (std::strerror (errno)) + ")";
            return false;
        }

        pw_core_add_listener (core, &coreListener, &coreEvents, this);
        stream = pw_stream_new (core, properties.mediaName.toRawUTF8(), makeStreamProperties());

        if (stream == nullptr)
        {
            failure = "no PipeWire stream (" + juce::String (std::strerror (errno)) + ")";
            disconnect();
            return false;
        }

        pw_stream_add_listener (stream, &streamListener, &streamEvents, this);

        spa_audio_info_raw info {};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = (std::uint32_t) juce::roundToInt (format.sampleRate);
        info.channels = (std::uint32_t) format.numChannels;

        if (format.numChannels == 1)
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        else if (format.numChannels == 2)
            info.position[0] = SPA_AUDIO_CHANNEL_FL, info.position[1] = SPA_AUDIO_CHANNEL_FR;
        else
            info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;

        std::uint8_t podSpace[1024];
        spa_pod_builder builder {};
        spa_pod_builder_init (&builder, podSpace, sizeof (podSpace));
        const spa_pod* params[] = { spa_format_audio_raw_build (&builder, SPA_PARAM_EnumFormat, &info) };

        auto flags = PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS;

        if (! wantActive)
            flags |= PW_STREAM_FLAG_INACTIVE;

        const auto result = pw_stream_connect (stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                               (pw_stream_flags) flags, params, 1);

        if (result < 0)
        {
            failure = "the PipeWire stream did not connect (" + juce::String (spa_strerror (result)) + ")";
            disconnect();
            return false;
        }

        return true;
    }

    void disconnect()
    {
        connected.store (false);

        // The listeners go first, so that a stream or core ended here tells nobody.
        if (stream != nullptr)
        {
            spa_hook_remove (&streamListener);
            pw_stream_destroy (stream);
            stream = nullptr;
        }

        if (core != nullptr)
        {
            spa_hook_remove (&coreListener);
            pw_core_disconnect (core);
            core = nullptr;
        }
    }

    /** From a callback of the core or stream: the rest is done by the timer, outside it. */
    void connectionBroke (const char* why)
    {
        const auto wasUp = connected.exchange (false);
        pw_thread_loop_signal (threadLoop, false);

        if (broken)
            return;

        broken = true;
        brokeOnceUp = wasUp;
        failure = why != nullptr && *why != 0 ? juce::String (why) : juce::String ("the PipeWire server went away");
        armTimer (pw_thread_loop_get_loop (threadLoop), retryTimer, 1);
    }

    void retry()
    {
        auto loop = pw_thread_loop_get_loop (threadLoop);

        if (broken)
        {
            broken = false;
            disconnect();

            // The stream is gone, so no cycle of it runs on the data thread any more.
            renderer.lost();

            // A stream refused before it was ever up would be refused again at once: the server
            // is not asked again straight away.
            if (! brokeOnceUp)
            {
                armTimer (loop, retryTimer, retryNanos);
                return;
            }
        }

        if (core == nullptr && ! connect())
            armTimer (loop, retryTimer, retryNanos);
    }

    //==============================================================================
    // The data thread.

    void process() noexcept
    {
        auto* buffer = pw_stream_dequeue_buffer (stream);

        if (buffer == nullptr)
            return;

        auto& data = buffer->buffer->datas[0];
        const auto stride = (std::uint32_t) (sizeof (float) * (size_t) format.numChannels);
        std::uint32_t frames = 0;
        auto rendered = false;

        if (data.data != nullptr)
        {
            const auto wanted = buffer->requested > 0 ? buffer->requested : (std::uint64_t) latencyFrames;
            frames = (std::uint32_t) std::min<std::uint64_t> (wanted, data.maxsize / stride);
            auto* samples = static_cast<float*> (data.data);

            if (rendering.load())
            {
                // In real-time mode the stream asks for a buffer only once its queue is empty, and
                // what the cycles before made is in the graph already, out of a client's reach:
                // a drop has nothing to flush here. (pw_stream_flush would also reset the
                // converter under the very cycle that called us.)
                renderer.renderInterleaved (samples, (int) frames, [] {});
                rendered = true;
            }
            else
            {
                std::fill (samples, samples + (size_t) frames * (size_t) format.numChannels, 0.0f);
            }
        }

        data.chunk->offset = 0;
        data.chunk->stride = (std::int32_t) stride;
        data.chunk->size = frames * stride;
        buffer->size = frames;
        pw_stream_queue_buffer (stream, buffer);

        if (rendered)
            reportDelay();
    }

    /** The frames from now until the frame after the buffer just queued is heard: what the
        stream and its converter hold, plus the graph's delay to the device less the time since
        the cycle began. */
    void reportDelay() noexcept
    {
        pw_time time {};

        if (pw_stream_get_time_n (stream, &time, sizeof (time)) < 0 || time.rate.denom == 0 || time.now == 0)
            return;

        const auto graphSeconds = (double) time.delay * (double) time.rate.num / (double) time.rate.denom;
        const auto sinceCycle = (double) (OutputClock::now() - time.now) * 1.0e-9;
        const auto frames = (double) (time.queued + time.buffered) + (graphSeconds - sinceCycle) * format.sampleRate;
        renderer.written (std::max<std::int64_t> (0, (std::int64_t) std::llround (frames)));
    }

    //==============================================================================
    static void onProcess (void* self)
    {
        static_cast<Session*> (self)->process();
    }

    static void onStateChanged (void* self, pw_stream_state, pw_stream_state state, const char* error)
    {
        auto& session = *static_cast<Session*> (self);

        switch (state)
        {
            case PW_STREAM_STATE_PAUSED:
            case PW_STREAM_STATE_STREAMING:
                session.connected.store (true);
                pw_thread_loop_signal (session.threadLoop, false);
                break;
            case PW_STREAM_STATE_ERROR:
            case PW_STREAM_STATE_UNCONNECTED:
                session.connectionBroke (error);
                break;
            case PW_STREAM_STATE_CONNECTING:
                break;
        }
    }

    static void onCoreError (void* self, std::uint32_t id, int, int result, const char* message)
    {
        if (id == PW_ID_CORE && result == -EPIPE)
            static_cast<Session*> (self)->connectionBroke (message);
    }

    static void onRetry (void* self, std::uint64_t)
    {
        static_cast<Session*> (self)->retry();
    }

    static int onDroppedAll (spa_loop*, bool, std::uint32_t, const void*, size_t, void* self)
    {
        static_cast<Session*> (self)->renderer.droppedAll();
        return 0;
    }

    //==============================================================================
    OutputRenderer& renderer;
    const Format format;
    Properties properties; // under the loop's lock
    const int latencyFrames;
    static constexpr int relaxedFactor = 4; // 2048 frames at 44.1 kHz: PipeWire's usual longest quantum

    pw_thread_loop* threadLoop = nullptr;
    pw_context* context = nullptr;
    pw_data_loop* dataLoop = nullptr;
    spa_source* retryTimer = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    pw_core_events coreEvents {};
    pw_stream_events streamEvents {};
    spa_hook coreListener {}, streamListener {};

    bool relaxed = false; // under the loop's lock, as the three below
    bool wantActive = false;
    bool broken = false;      // the connection is to be dropped, and made again
    bool brokeOnceUp = false; // ... after its stream had been up
    juce::String failure;
    std::atomic<bool> rendering { false }; // the data thread's view of wantActive
    std::atomic<bool> connected { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Session)
};

//==============================================================================
PipeWireOutput::PipeWireOutput (OutputRenderer& rendererToUse)
    : renderer (rendererToUse)
{
}

PipeWireOutput::~PipeWireOutput()
{
    close();
}

int PipeWireOutput::latencyFramesFor (double sampleRate) noexcept
{
    const auto rate = std::isfinite (sampleRate) && sampleRate > 0.0 ? sampleRate : 44100.0;
    return juce::jmax (32, juce::roundToInt (rate * 512.0 / 44100.0));
}

juce::String PipeWireOutput::open (const Format& format, const Properties& properties)
{
    close();
    initialisePipeWire();

    auto opened = std::make_unique<Session> (renderer, format, properties);
    const auto error = opened->start();

    if (error.isNotEmpty())
        return error;

    session = std::move (opened);
    return {};
}

void PipeWireOutput::close()
{
    session = nullptr;
}

void PipeWireOutput::setActive (bool shouldBeActive)
{
    if (session != nullptr)
        session->setActive (shouldBeActive);
}

void PipeWireOutput::setMediaName (const juce::String& name)
{
    if (session != nullptr)
        session->setMediaName (name);
}

void PipeWireOutput::setRelaxed (bool shouldRelax)
{
    if (session != nullptr)
        session->setRelaxed (shouldRelax);
}

bool PipeWireOutput::isConnected() const
{
    return session != nullptr && session->isConnected();
}

int PipeWireOutput::getLatencyFrames() const
{
    return session != nullptr ? session->getLatencyFrames() : 0;
}
