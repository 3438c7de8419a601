#pragma once

#include "timing/OutputClock.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <cstdint>
#include <functional>

namespace testsupport
{
    /** A stereo block of a sine, the same in both channels. */
    inline juce::AudioBuffer<float> sineBlock (int frames, double rate, float amplitude, double hertz)
    {
        juce::AudioBuffer<float> buffer (2, frames);

        for (int i = 0; i < frames; ++i)
            for (int ch = 0; ch < 2; ++ch)
                buffer.setSample (ch, i, amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * hertz * i / rate));

        return buffer;
    }

    /** One block of `frames` at `rate` made as in a device's callback (made by `make`, which
        measures it into the displays) and written with the output holding `delayFrames`: the
        block is heard `delayFrames - frames` after this. */
    inline void madeOnTheDevice (int frames, double rate, std::int64_t delayFrames, const std::function<void()>& make)
    {
        auto& clock = OutputClock::instance();
        clock.blockStarted (frames, rate, 0);
        make();
        clock.blockFinished();

        if (clock.takeDropRequest() != OutputClock::Drop::none)
            clock.dropped (true);

        clock.blockWritten (delayFrames);
    }

    /** The blocks the displays' tests make: 2048 frames at 44.1 kHz, heard as soon as written. */
    struct HeardAtOnce
    {
        static constexpr double rate = 44100.0;
        static constexpr int frames = 2048;

        static juce::AudioBuffer<float> sine (float amplitude, double hertz = 1000.0) { return sineBlock (frames, rate, amplitude, hertz); }

        /** One block made in a device's callback (measured by `make`). */
        static void made (const std::function<void()>& make) { madeOnTheDevice (frames, rate, frames, make); }
    };
}
