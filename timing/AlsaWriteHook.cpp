// JUCE 7.0.5 workaround: its ALSA device keeps the PCM handle to itself, and reports as its output
// latency only a guess from its period count (three periods), which leaves out the sound server
// behind ALSA and cannot say when a given block is heard. The program is linked with
// --wrap=snd_pcm_wait, --wrap=snd_pcm_writei and --wrap=snd_pcm_writen (timing/CMakeLists.txt), so
// the device's thread passes through here, with the handle, for every block it writes:
//  - its wait for room also wakes when a drop is asked for (Stop, a seek, Play), rather than
//    a whole block later;
//  - when a drop was asked for, what the output holds is dropped first, and a block made before
//    the request is dropped with it rather than written;
//  - after the write, ALSA's delay (through PulseAudio's plug-in, the server's own measure of
//    what it holds up to the speaker) says when the block just written starts to play.
//  - while the output rests (timing/OutputRest.h), the wait drops what is held, which stops the
//    stream on the sound server, and sleeps until woken; the write after it prepares the stream
//    again, so the block that follows is heard at once.
// Nothing here allocates or takes a lock beyond those of the calls the thread makes anyway.

#include "timing/OutputClock.h"
#include "timing/OutputRest.h"

#include <alsa/asoundlib.h>
#include <cerrno>
#include <poll.h>

extern "C"
{
    int __real_snd_pcm_wait (snd_pcm_t* pcm, int timeout);
    int __wrap_snd_pcm_wait (snd_pcm_t* pcm, int timeout);
    snd_pcm_sframes_t __real_snd_pcm_writei (snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size);
    snd_pcm_sframes_t __real_snd_pcm_writen (snd_pcm_t* pcm, void** buffers, snd_pcm_uframes_t size);
    snd_pcm_sframes_t __wrap_snd_pcm_writei (snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size);
    snd_pcm_sframes_t __wrap_snd_pcm_writen (snd_pcm_t* pcm, void** buffers, snd_pcm_uframes_t size);
}

namespace
{
    template <typename Write>
    snd_pcm_sframes_t writeOnTheClock (snd_pcm_t* pcm, snd_pcm_uframes_t size, Write&& write)
    {
        auto& clock = OutputClock::instance();
        auto& rest = OutputRest::instance();

        auto wasResting = false;

        if (rest.isResting())
        {
            // Woken while the rest goes on (the device's callback changed): nothing is written.
            if (rest.isWanted())
            {
                clock.dropped (false);
                return (snd_pcm_sframes_t) size;
            }

            rest.setResting (false);
            wasResting = true;
        }

        // A rest dropped what the output held: the stream needs only preparing again.
        const auto stopped = wasResting && snd_pcm_state (pcm) == SND_PCM_STATE_SETUP;
        const auto drop = clock.takeDropRequest();

        if (drop != OutputClock::Drop::none && (stopped || snd_pcm_drop (pcm) == 0) && snd_pcm_prepare (pcm) == 0)
        {
            const auto writeIt = drop == OutputClock::Drop::thenWrite;
            clock.dropped (writeIt);

            if (! writeIt)
                return (snd_pcm_sframes_t) size;
        }
        else if (stopped)
        {
            snd_pcm_prepare (pcm);
        }

        const auto written = write();
        snd_pcm_sframes_t delay = 0;

        if (written > 0 && snd_pcm_delay (pcm, &delay) == 0)
            clock.blockWritten (delay);

        return written;
    }
}

snd_pcm_sframes_t __wrap_snd_pcm_writei (snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size)
{
    return writeOnTheClock (pcm, size, [&] { return __real_snd_pcm_writei (pcm, buffer, size); });
}

snd_pcm_sframes_t __wrap_snd_pcm_writen (snd_pcm_t* pcm, void** buffers, snd_pcm_uframes_t size)
{
    return writeOnTheClock (pcm, size, [&] { return __real_snd_pcm_writen (pcm, buffers, size); });
}

int __wrap_snd_pcm_wait (snd_pcm_t* pcm, int timeout)
{
    auto& rest = OutputRest::instance();

    if (rest.isWanted())
    {
        // Dropping stops the stream on the sound server (PulseAudio's plug-in corks it), so the
        // sink can suspend; the block just made is dropped with what was held.
        if (! rest.isResting())
        {
            snd_pcm_drop (pcm);
            OutputClock::instance().dropped (false);
            rest.setResting (true);
        }

        rest.waitWhileWanted();
        return 0;
    }

    // As ALSA's own wait: poll the handle's descriptors until there is room; with the clock's wake
    // descriptor among them.
    auto& clock = OutputClock::instance();
    constexpr int maxDescriptors = 16;
    pollfd descriptors[maxDescriptors + 1];
    const auto count = snd_pcm_poll_descriptors_count (pcm);

    if (clock.getWakeDescriptor() < 0 || count <= 0 || count > maxDescriptors
        || snd_pcm_poll_descriptors (pcm, descriptors, (unsigned int) count) != count)
        return __real_snd_pcm_wait (pcm, timeout);

    descriptors[count] = { clock.getWakeDescriptor(), POLLIN, 0 };

    for (;;)
    {
        const auto ready = poll (descriptors, (nfds_t) count + 1, timeout);

        if (ready < 0)
            return errno == EINTR ? 0 : -errno;

        if (ready == 0)
            return 0;

        if ((descriptors[count].revents & POLLIN) != 0)
        {
            // Room or not, the write comes next: it drops what is held.
            clock.clearWake();
            return 1;
        }

        unsigned short events = 0;

        if (snd_pcm_poll_descriptors_revents (pcm, descriptors, (unsigned int) count, &events) < 0)
            return __real_snd_pcm_wait (pcm, timeout);

        if ((events & (POLLERR | POLLNVAL)) != 0)
            return __real_snd_pcm_wait (pcm, 0); // let ALSA say what is wrong (an underrun, a lost server)

        if ((events & POLLOUT) != 0)
            return 1;
    }
}
