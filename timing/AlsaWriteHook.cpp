// JUCE 7.0.5 workaround: its ALSA device keeps the PCM handle to itself, and reports as its output
// latency only a guess from its period count (three periods), which leaves out the sound server
// behind ALSA and cannot say when a given block is heard. The program is linked with
// --wrap=snd_pcm_writei and --wrap=snd_pcm_writen (timing/CMakeLists.txt), so every block the
// device writes passes through here, on the device's own thread, with the handle:
//  - when a drop was asked for (Stop, a seek, Play), what the output holds is dropped first;
//  - after the write, ALSA's delay (through PulseAudio's plug-in, the server's own measure of
//    what it holds up to the speaker) says when the block just written starts to play.
// Both calls are ones the device's thread already makes in its loop (the plug-in takes the same
// lock for them as for the write); nothing here allocates.

#include "timing/OutputClock.h"

#include <alsa/asoundlib.h>

extern "C"
{
    snd_pcm_sframes_t __real_snd_pcm_writei (snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size);
    snd_pcm_sframes_t __real_snd_pcm_writen (snd_pcm_t* pcm, void** buffers, snd_pcm_uframes_t size);
    snd_pcm_sframes_t __wrap_snd_pcm_writei (snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size);
    snd_pcm_sframes_t __wrap_snd_pcm_writen (snd_pcm_t* pcm, void** buffers, snd_pcm_uframes_t size);
}

namespace
{
    template <typename Write>
    snd_pcm_sframes_t writeOnTheClock (snd_pcm_t* pcm, Write&& write)
    {
        auto& clock = OutputClock::instance();

        if (clock.takeDropRequest() && snd_pcm_drop (pcm) == 0 && snd_pcm_prepare (pcm) == 0)
            clock.dropped();

        const auto written = write();
        snd_pcm_sframes_t delay = 0;

        if (written > 0 && snd_pcm_delay (pcm, &delay) == 0)
            clock.blockWritten (delay);

        return written;
    }
}

snd_pcm_sframes_t __wrap_snd_pcm_writei (snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size)
{
    return writeOnTheClock (pcm, [&] { return __real_snd_pcm_writei (pcm, buffer, size); });
}

snd_pcm_sframes_t __wrap_snd_pcm_writen (snd_pcm_t* pcm, void** buffers, snd_pcm_uframes_t size)
{
    return writeOnTheClock (pcm, [&] { return __real_snd_pcm_writen (pcm, buffers, size); });
}
