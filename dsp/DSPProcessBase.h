#pragma once

#include "dsp/CrossfadingBiquad.h"

/** The chain's processor: one second-order IIR filter per channel, in double precision,
    followed by a linear gain. Shaped for juce::dsp::ProcessorWrapper.

    A new design (a control moved) is faded in from the running filter over a few
    milliseconds (see CrossfadingBiquad), so a change never sends more than the larger of
    the two designs' worst-case gains, and it is fully heard within two fades.

    The stored settings (filterType, cutoffFrequency, volumeGain) are what the controls
    last asked for; prepare() re-applies them, so a device restart keeps the sound the
    controls show. A new processor holds a 20000 Hz low pass and unity gain.
*/
struct DSPProcessBase
{
    static constexpr int lowPass = 1;
    static constexpr int highPass = 2;
    static constexpr int bandPass = 3;

    /** Designs are only defined below half the sample rate; anything higher is
        designed at this fraction of the rate instead. */
    static constexpr float maxDesignFraction = 0.499f;

    DSPProcessBase() = default;

    void prepare (const juce::dsp::ProcessSpec& spec);

    /** Filters and scales the block. A block that comes out with a NaN or an infinity
        anywhere leaves as silence, and the filters start again from rest. */
    void process (const juce::dsp::ProcessContextReplacing<float>& context);
    void reset();

    /** After a cut in the output (Play, Stop, a seek): nothing heard runs on into what follows,
        so the filter starts from rest on the design asked for, with no fade from the old one.
        Audio thread, no allocation. */
    void restartFilter() noexcept;

    /** Designs the given type at the given frequency and asks the filter for it: heard
        from the next block on, faded in. Types other than 1..3, a non-positive frequency or
        an unknown sample rate (before the first prepare) design nothing. Returns true when
        a design was made. */
    bool designFilter (int type, float frequency);

    /** The frequency a design for the given request actually uses at the current rate:
        the request, kept below maxDesignFraction of the rate. */
    float designFrequency (float frequency) const noexcept;

    CrossfadingBiquad filter;
    juce::dsp::Gain<float> gain;
    int filterType = lowPass;
    float filterQ = 0.707f;
    int cutoffFrequency = 20000;
    float sampleRate = 0.0f;
    float volumeGain = 1.0f; // linear gain last set; applied to gain by every prepare

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DSPProcessBase)
};
