#include "device/AlsaOutput.h"
#include "device/OutputRenderer.h"
#include "timing/WakeDescriptor.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

// alsa-lib 1.2.8 declares its thread-local error handler outside its headers' extern "C" block,
// so C++ would look for a mangled name; this is the library's own C function.
namespace alsaC
{
    extern "C" snd_local_error_handler_t snd_lib_error_set_local (snd_local_error_handler_t handler);
}

namespace
{
    // ALSA prints every failed open to stderr; the reasons go back to the caller instead, and a
    // sound server that is away would otherwise be reported five times a second.
    void ignoreAlsaError (const char*, int, const char*, int, const char*, va_list) {}

    struct QuietAlsaErrors
    {
        QuietAlsaErrors() : previous (alsaC::snd_lib_error_set_local (ignoreAlsaError)) {}
        ~QuietAlsaErrors() { alsaC::snd_lib_error_set_local (previous); }

        snd_local_error_handler_t previous;
    };

    juce::String describe (const char* what, int error)
    {
        return juce::String (what) + ": " + snd_strerror (error);
    }

    template <typename Integer>
    void convertTo (const float* source, unsigned char* destination, size_t count, double fullScale) noexcept
    {
        for (size_t i = 0; i < count; ++i)
        {
            const auto value = (Integer) std::lrint (juce::jlimit (-1.0, 1.0, (double) source[i]) * fullScale);
            std::memcpy (destination + i * sizeof (Integer), &value, sizeof (Integer));
        }
    }
}

// Shared by the thread that opens and the output, so that either may go first: whoever finds the
// other gone closes what was opened.
struct AlsaOutput::Opening
{
    enum State
    {
        waiting,
        abandoned,
        delivered,
        failed
    };

    Format format;
    bool retry = false; // every retryMilliseconds until one opens; else once (or while busy, for a second)

    // The PCM as opened, set before the state says delivered.
    snd_pcm_t* pcm = nullptr;
    int periodFrames = 0, bufferFrames = 0, descriptors = 0;
    Sample sample = Sample::float32;
    juce::String error; // the last try's, set before the state says failed

    std::atomic<State> state { waiting };
    WakeDescriptor finished, cancelled;
};

AlsaOutput::AlsaOutput (OutputRenderer& rendererToUse)
    : juce::Thread ("ALSA output"),
      renderer (rendererToUse),
      control (std::make_unique<WakeDescriptor>())
{
}

AlsaOutput::~AlsaOutput()
{
    close();
}

juce::String AlsaOutput::open (const Format& formatToUse, const Properties&)
{
    close();

    if (control->get() < 0 || renderer.getWakeDescriptor() < 0)
        return "no event descriptor for the output's thread";

    format = formatToUse;
    format.numChannels = juce::jmax (1, format.numChannels);

    if (! startOpening (false))
        return "no thread to open ALSA's default device on";

    // A sound server behind the device that does not answer is given up on after a second.
    pollfd done { opening->finished.get(), POLLIN, 0 };
    const auto giveUpAt = juce::Time::getMillisecondCounter() + 1000;

    while (poll (&done, 1, juce::jmax (0, (int) (giveUpAt - juce::Time::getMillisecondCounter()))) < 0 && errno == EINTR)
    {
    }

    const auto opened = settle (*opening);
    const auto error = opening->state.load() == Opening::failed ? opening->error
                                                                : juce::String ("ALSA's default device gave no answer within a second");
    opening = nullptr;

    if (! opened)
        return error;

    // The buffers the thread writes from are made here, once: a period of the PCM as it opened.
    chunkFrames = periodFrames.load();
    samples.assign ((size_t) chunkFrames * (size_t) format.numChannels, 0.0f);
    converted.assign ((size_t) chunkFrames * (size_t) format.numChannels * sizeof (std::int32_t), 0); // any format a new PCM may take

    wantActive.store (false);
    connected.store (true);
    resting = false;
    writeNow = false;
    control->clear();
    threadStarted.reset();
    startThread();

    // The device asks for real-time scheduling for the thread as soon as this returns.
    threadStarted.wait (1000);
    return {};
}

void AlsaOutput::close()
{
    if (isThreadRunning())
    {
        signalThreadShouldExit();
        control->signal();
        waitForThreadToExit (-1);
    }

    // An opening still under way goes on alone, and closes what it opens.
    if (opening != nullptr)
    {
        settle (*opening);
        opening = nullptr;
    }

    if (pcm != nullptr)
    {
        snd_pcm_close (pcm);
        pcm = nullptr;
    }

    connected.store (false);
    wantActive.store (false);
    threadId.store (0, std::memory_order_relaxed);
    holding = resting = writeNow = false;
    pendingFrames = pendingOffset = 0;
    control->clear();
}

void AlsaOutput::setActive (bool shouldBeActive)
{
    wantActive.store (shouldBeActive);
    control->signal();
}

void AlsaOutput::setMediaName (const juce::String&)
{
    // Plain ALSA has no stream properties to set; what a plug-in in front of a sound server tells
    // it (PulseAudio's shows "ALSA plug-in [Ardavel]") is the plug-in's business.
}

bool AlsaOutput::isConnected() const
{
    return connected.load();
}

int AlsaOutput::getLatencyFrames() const
{
    return juce::jmax (0, getBufferFrames() - getPeriodFrames());
}

juce::String AlsaOutput::getSampleFormatName() const
{
    switch (sample.load())
    {
        case Sample::int32:
            return "S32_LE";
        case Sample::int16:
            return "S16_LE";
        case Sample::float32:
            break;
    }

    return "FLOAT_LE";
}

int AlsaOutput::getBytesPerFrame() const noexcept
{
    const auto bytes = sample.load() == Sample::int16 ? 2 : 4;
    return bytes * format.numChannels;
}

//==============================================================================
bool AlsaOutput::startOpening (bool retry)
{
    opening = std::make_shared<Opening>();
    opening->format = format;
    opening->retry = retry;

    try
    {
        std::thread ([attempt = opening] {
            const QuietAlsaErrors quiet;

            for (;;)
            {
                attempt->error = openPcm (*attempt);
                auto expected = Opening::waiting;

                if (attempt->pcm != nullptr)
                {
                    if (attempt->state.compare_exchange_strong (expected, Opening::delivered))
                        attempt->finished.signal();
                    else
                        snd_pcm_close (attempt->pcm); // nobody waits for it any more

                    return;
                }

                if (! attempt->retry)
                {
                    if (attempt->state.compare_exchange_strong (expected, Opening::failed))
                        attempt->finished.signal();

                    return;
                }

                pollfd cancel { attempt->cancelled.get(), POLLIN, 0 };

                if (poll (&cancel, 1, retryMilliseconds) > 0 || attempt->state.load() != Opening::waiting)
                    return;
            }
        })
            .detach();
    }
    catch (const std::system_error&)
    {
        opening = nullptr;
        return false;
    }

    return true;
}

bool AlsaOutput::settle (Opening& attempt)
{
    auto expected = Opening::waiting;

    if (attempt.state.compare_exchange_strong (expected, Opening::abandoned))
    {
        attempt.cancelled.signal();
        return false;
    }

    if (expected != Opening::delivered)
        return false;

    pcm = std::exchange (attempt.pcm, nullptr);
    periodFrames.store (attempt.periodFrames);
    bufferFrames.store (attempt.bufferFrames);
    sample.store (attempt.sample);
    pcmDescriptors = attempt.descriptors;
    return true;
}

juce::String AlsaOutput::openPcm (Opening& attempt)
{
    // Non-blocking, so that a device another program holds answers at once (EBUSY) rather than
    // when that program lets it go; a first open tries again for most of its second.
    const auto giveUpAt = juce::Time::getMillisecondCounter() + 900;
    snd_pcm_t* handle = nullptr;

    for (;;)
    {
        const auto error = snd_pcm_open (&handle, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);

        if (error == 0)
            break;

        if (attempt.retry || (error != -EBUSY && error != -EAGAIN) || juce::Time::getMillisecondCounter() >= giveUpAt)
            return describe ("ALSA's default device does not open", error);

        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }

    if (const auto error = configurePcm (handle, attempt); error.isNotEmpty())
    {
        snd_pcm_close (handle);
        return error;
    }

    attempt.pcm = handle;
    return {};
}

juce::String AlsaOutput::configurePcm (snd_pcm_t* handle, Opening& attempt)
{
    const auto& format = attempt.format;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca (&hw);

    if (const auto error = snd_pcm_hw_params_any (handle, hw); error < 0)
        return describe ("no hardware parameters", error);

    if (const auto error = snd_pcm_hw_params_set_access (handle, hw, SND_PCM_ACCESS_RW_INTERLEAVED); error < 0)
        return describe ("no interleaved access", error);

    // Floats as the renderer makes them; integers, converted, only for a device that takes no float.
    struct Choice
    {
        snd_pcm_format_t alsaFormat;
        Sample kind;
    };

    auto found = false;

    for (const auto& choice : { Choice { SND_PCM_FORMAT_FLOAT_LE, Sample::float32 },
                                Choice { SND_PCM_FORMAT_S32_LE, Sample::int32 },
                                Choice { SND_PCM_FORMAT_S16_LE, Sample::int16 } })
    {
        if (snd_pcm_hw_params_test_format (handle, hw, choice.alsaFormat) == 0
            && snd_pcm_hw_params_set_format (handle, hw, choice.alsaFormat) == 0)
        {
            attempt.sample = choice.kind;
            found = true;
            break;
        }
    }

    if (! found)
        return "ALSA's default device takes no float, 32-bit or 16-bit samples";

    if (const auto error = snd_pcm_hw_params_set_channels (handle, hw, (unsigned int) format.numChannels); error < 0)
        return describe ("the channels are not taken", error);

    const auto wantedRate = (unsigned int) juce::roundToInt (format.sampleRate);
    auto rate = wantedRate;

    if (const auto error = snd_pcm_hw_params_set_rate_near (handle, hw, &rate, nullptr); error < 0 || rate != wantedRate)
        return "ALSA's default device does not play at " + juce::String (wantedRate) + " Hz";

    // A period is one block of the player's. The buffer holds enough of them that, when a period
    // is free and the thread is woken to fill it, what is left still lasts minimumHeldSeconds: a
    // thread held back that long by a loaded machine leaves no gap. Drops make Stop, Play and seeks
    // heard at once whatever the buffer; only a change of volume or filter waits for it.
    auto period = (snd_pcm_uframes_t) juce::jmax (16, format.blockFrames);

    if (const auto error = snd_pcm_hw_params_set_period_size_near (handle, hw, &period, nullptr); error < 0)
        return describe ("no period size", error);

    auto periods = 1 + (unsigned int) std::ceil (minimumHeldSeconds * (double) rate / (double) period);

    if (const auto error = snd_pcm_hw_params_set_periods_near (handle, hw, &periods, nullptr); error < 0)
    {
        auto buffer = period * (snd_pcm_uframes_t) periods;

        if (const auto bufferError = snd_pcm_hw_params_set_buffer_size_near (handle, hw, &buffer); bufferError < 0)
            return describe ("no buffer size", bufferError);
    }

    if (const auto error = snd_pcm_hw_params (handle, hw); error < 0)
        return describe ("the hardware parameters are refused", error);

    snd_pcm_uframes_t buffer = 0;
    snd_pcm_hw_params_get_period_size (hw, &period, nullptr);
    snd_pcm_hw_params_get_buffer_size (hw, &buffer);

    if (period == 0 || buffer < period)
        return "ALSA's default device gave no usable period";

    // Woken for each free period; started by the first one written.
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca (&sw);

    if (const auto error = snd_pcm_sw_params_current (handle, sw); error < 0)
        return describe ("no software parameters", error);

    snd_pcm_sw_params_set_avail_min (handle, sw, period);
    snd_pcm_sw_params_set_start_threshold (handle, sw, period);

    if (const auto error = snd_pcm_sw_params (handle, sw); error < 0)
        return describe ("the software parameters are refused", error);

    const auto count = snd_pcm_poll_descriptors_count (handle);

    if (count <= 0 || count > maxPcmDescriptors)
        return "ALSA's default device has " + juce::String (count) + " poll descriptors";

    attempt.descriptors = count;
    attempt.periodFrames = (int) period;
    attempt.bufferFrames = (int) buffer;
    return {};
}

//==============================================================================
void AlsaOutput::run()
{
    threadId.store ((int) gettid(), std::memory_order_relaxed);
    threadStarted.signal();

    while (! threadShouldExit())
    {
        if (pcm == nullptr)
        {
            awaitPcm();
            continue;
        }

        if (! wantActive.load())
        {
            rest();
            continue;
        }

        if (resting)
        {
            resting = false;

            if (! prepareAgain())
                continue;

            writeNow = true;
        }

        if (writeNow)
        {
            // Play, or a new PCM: what is made now is heard at once. A drop asked for meanwhile is
            // taken by the first block made.
            writeNow = false;
            renderer.clearWake();
            writeWhatFits();
            continue;
        }

        waitAndWrite();
    }
}

void AlsaOutput::rest()
{
    if (! resting)
    {
        // Dropping stops the stream (PulseAudio's plug-in corks it), so the sink can suspend.
        snd_pcm_drop (pcm);
        holding = false;
        pendingFrames = 0;
        resting = true;
        writeNow = false;
        renderer.droppedAll();
    }

    // Nothing but setActive() or close() wakes the thread now: drops asked for meanwhile are taken
    // by the first block made after the rest.
    waitForControl (-1);
}

void AlsaOutput::waitAndWrite()
{
    if (snd_pcm_poll_descriptors (pcm, descriptors, (unsigned int) pcmDescriptors) != pcmDescriptors)
    {
        lose();
        return;
    }

    const auto wake = pcmDescriptors, own = pcmDescriptors + 1;
    descriptors[wake] = { renderer.getWakeDescriptor(), POLLIN, 0 };
    descriptors[own] = { control->get(), POLLIN, 0 };

    const auto ready = poll (descriptors, (nfds_t) pcmDescriptors + 2, getPollTimeoutMs());

    if (ready < 0)
        return; // a signal: look again

    if ((descriptors[own].revents & POLLIN) != 0)
    {
        control->clear();
        return; // setActive() or close(): the loop looks at what is wanted first
    }

    if ((descriptors[wake].revents & POLLIN) != 0)
    {
        // A drop (Stop, Play, a seek): what is held goes now, and fresh blocks follow at once.
        renderer.clearWake();
        renderer.dropIfAsked ([this] { flush(); });

        if (flushError != 0 && ! recover (std::exchange (flushError, 0)))
            return;

        writeWhatFits();
        return;
    }

    // No room for a whole buffer's time means the PCM is in trouble: ALSA says how when asked.
    if (ready == 0)
    {
        writeWhatFits();
        return;
    }

    unsigned short events = 0;

    if (const auto error = snd_pcm_poll_descriptors_revents (pcm, descriptors, (unsigned int) pcmDescriptors, &events); error < 0)
    {
        recover (error);
        return;
    }

    if ((events & (POLLOUT | POLLERR | POLLNVAL | POLLHUP)) != 0)
        writeWhatFits();
}

void AlsaOutput::writeWhatFits()
{
    while (pcm != nullptr && ! threadShouldExit())
    {
        if (pendingFrames > 0)
        {
            if (! writePending())
                return;

            continue;
        }

        const auto avail = snd_pcm_avail (pcm);

        if (avail < 0)
        {
            if (! recover ((int) avail))
                return;

            continue;
        }

        if (avail < chunkFrames)
            return;

        renderer.renderInterleaved (samples.data(), chunkFrames, [this] { flush(); });

        if (flushError != 0 && ! recover (std::exchange (flushError, 0)))
            return;

        const auto count = (size_t) chunkFrames * (size_t) format.numChannels;

        if (sample.load (std::memory_order_relaxed) == Sample::int32)
            convertTo<std::int32_t> (samples.data(), converted.data(), count, 2147483647.0);
        else if (sample.load (std::memory_order_relaxed) == Sample::int16)
            convertTo<std::int16_t> (samples.data(), converted.data(), count, 32767.0);

        pendingOffset = 0;
        pendingFrames = chunkFrames;
    }
}

bool AlsaOutput::writePending()
{
    const auto* data = sample.load (std::memory_order_relaxed) == Sample::float32
                           ? static_cast<const void*> (samples.data())
                           : static_cast<const void*> (converted.data());
    const auto* from = static_cast<const unsigned char*> (data) + (size_t) pendingOffset * (size_t) getBytesPerFrame();
    const auto written = snd_pcm_writei (pcm, from, (snd_pcm_uframes_t) pendingFrames);

    if (written == -EAGAIN)
        return false; // no room after all: the rest waits for the next wake

    if (written < 0)
        return recover ((int) written); // prepared again, the block is written to the new stream

    holding = true;
    pendingOffset += (int) written;
    pendingFrames -= (int) written;

    if (pendingFrames == 0)
    {
        snd_pcm_sframes_t delay = 0;

        if (snd_pcm_delay (pcm, &delay) == 0)
            renderer.written (delay);
    }

    return true;
}

void AlsaOutput::flush() noexcept
{
    pendingFrames = 0;

    // A PCM prepared and not yet written holds nothing: preparing it again would only make a new
    // stream on a sound server behind it.
    if (! holding)
        return;

    holding = false;
    snd_pcm_drop (pcm);

    if (const auto error = snd_pcm_prepare (pcm); error < 0)
        flushError = error;
}

bool AlsaOutput::recover (int error)
{
    switch (-error)
    {
        case EAGAIN:
        case EINTR:
            return true;

        case EPIPE: // an underrun: the stream ran dry and goes on from the next block
            return prepareAgain();

        case ESTRPIPE: // suspended: resumed, or prepared again where the device cannot resume
            for (int tries = 0; tries < 50 && ! threadShouldExit(); ++tries)
            {
                const auto resumed = snd_pcm_resume (pcm);

                if (resumed == 0)
                    return true;

                if (resumed != -EAGAIN)
                    break;

                waitForControl (20);
            }

            return prepareAgain();

        default:
            break;
    }

    // Gone (ENODEV, EBADFD, EIO from a sound server's plug-in whose server went away).
    lose();
    return false;
}

bool AlsaOutput::prepareAgain()
{
    holding = false;

    if (snd_pcm_prepare (pcm) == 0)
        return true;

    lose();
    return false;
}

void AlsaOutput::lose()
{
    renderer.lost();
    snd_pcm_close (pcm);
    pcm = nullptr;
    connected.store (false);
    holding = resting = writeNow = false;
    pendingFrames = 0;
}

void AlsaOutput::awaitPcm()
{
    // Tried every retryMilliseconds on the opening's thread; this one waits for it, or for close().
    if (opening == nullptr && ! startOpening (true))
    {
        waitForControl (retryMilliseconds);
        return;
    }

    pollfd waits[] { { control->get(), POLLIN, 0 }, { opening->finished.get(), POLLIN, 0 } };

    if (poll (waits, 2, -1) <= 0)
        return;

    if ((waits[0].revents & POLLIN) != 0)
        control->clear();

    if ((waits[1].revents & POLLIN) == 0)
        return;

    const auto opened = settle (*opening);
    opening = nullptr;

    if (! opened)
        return;

    // The PCM came back as it was opened (the same device): the buffers made at open() fit it, and
    // a longer period is written a part at a time.
    chunkFrames = juce::jmin (getPeriodFrames(), (int) (samples.size() / (size_t) format.numChannels));
    reconnections.fetch_add (1);
    connected.store (true);
    writeNow = true;
}

bool AlsaOutput::waitForControl (int timeoutMs)
{
    pollfd own { control->get(), POLLIN, 0 };

    if (poll (&own, 1, timeoutMs) <= 0)
        return false;

    control->clear();
    return true;
}

int AlsaOutput::getPollTimeoutMs() const noexcept
{
    return juce::jmax (20, juce::roundToInt (1000.0 * getBufferFrames() / format.sampleRate));
}
