#pragma once

#include <juce_dsp/juce_dsp.h>

/** The chain's processor: one second-order IIR filter per channel on a shared
    coefficient set, followed by a linear gain. Shaped for juce::dsp::ProcessorWrapper. */
struct DSPProcessBase
{
    static constexpr int lowPass = 1;
    static constexpr int highPass = 2;
    static constexpr int bandPass = 3;

    DSPProcessBase() = default;

    void prepare (const juce::dsp::ProcessSpec& spec);
    void process (const juce::dsp::ProcessContextReplacing<float>& context);
    void reset();

    /** Designs the given type at the given frequency into the shared coefficient set.
        Types other than 1..3 design nothing. Returns true when a design was written. */
    bool designFilter (int type, float frequency);

    juce::dsp::ProcessorDuplicator<juce::dsp::IIR::Filter<float>, juce::dsp::IIR::Coefficients<float>> filter;
    juce::dsp::Gain<float> gain;
    int filterType = lowPass;
    float filterQ = 0.707f;
    int cutoffFrequency = 20000;
    float sampleRate = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DSPProcessBase)
};
