#pragma once

#include <juce_dsp/juce_dsp.h>

/** The chain's processor: one second-order IIR filter per channel on a shared
    coefficient set, followed by a linear gain. Shaped for juce::dsp::ProcessorWrapper.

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

    /** The lowest design, as a fraction of the rate; anything lower is designed here.
        A biquad's poles sit about 4 (pi f / rate)^2 inside the unit circle, and its float
        coefficients are rounded by about 6e-8: below about rate/40000 the poles land
        outside and the filter runs away, and below about rate/2500 the rounded design
        can stray more than 0.1 dB from the exact one. From rate/2000 on it stays within
        0.06 dB; that is just above 20 Hz at 44.1 and 48 kHz. */
    static constexpr float minDesignFraction = 1.0f / 2000.0f;

    DSPProcessBase() = default;

    void prepare (const juce::dsp::ProcessSpec& spec);

    /** Filters and scales the block. A block that comes out with a NaN or an infinity
        anywhere leaves as silence, and the filters start again from rest. */
    void process (const juce::dsp::ProcessContextReplacing<float>& context);
    void reset();

    /** Designs the given type at the given frequency into the shared coefficient set.
        Types other than 1..3, a non-positive frequency or an unknown sample rate (before
        the first prepare) design nothing. Returns true when a design was written. */
    bool designFilter (int type, float frequency);

    /** The frequency a design for the given request actually uses at the current rate:
        the request, kept between minDesignFraction and maxDesignFraction of the rate. */
    float designFrequency (float frequency) const noexcept;

    juce::dsp::ProcessorDuplicator<juce::dsp::IIR::Filter<float>, juce::dsp::IIR::Coefficients<float>> filter;
    juce::dsp::Gain<float> gain;
    int filterType = lowPass;
    float filterQ = 0.707f;
    int cutoffFrequency = 20000;
    float sampleRate = 0.0f;
    float volumeGain = 1.0f;     // linear gain last set; applied to gain by every prepare
    int preparedChannels = 0;    // mono filters made by the last prepare

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DSPProcessBase)
};
