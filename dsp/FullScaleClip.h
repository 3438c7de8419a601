#pragma once

#include <juce_dsp/juce_dsp.h>

/** The last stage of what the program hands to the device: every sample is held to full
    scale, [-1, 1], and a sample that is not finite (a NaN, an infinity) goes out as 0.

    A hard clip, because that is what the device itself would do: a DAC clips a sample over
    full scale. Handed on as it is (a float file can hold any value), it would reach a float
    sink, a software mixer or an encoder at the file's level, +54 dBFS for a file peaking at
    500. Samples within full scale pass bit for bit. No allocation, no lock: any thread.
*/
struct FullScaleClip
{
    FullScaleClip() = delete;

    /** Clips every sample of every channel of the block, in place. */
    static void process (const juce::dsp::AudioBlock<float>& block) noexcept;

    /** One sample as process() leaves it. */
    static float clip (float sample) noexcept;
};
