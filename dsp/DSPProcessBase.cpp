#include "dsp/DSPProcessBase.h"

void DSPProcessBase::prepare (const juce::dsp::ProcessSpec& spec)
{
    sampleRate = (float) spec.sampleRate;

    // The stored settings are the single truth: a restarted device gets the filter and
    // gain the controls show. Only a type set to something unknown from outside falls
    // back to a low pass, so the filters never run on an empty design.
    if (! designFilter (filterType, (float) cutoffFrequency))
        designFilter (lowPass, (float) cutoffFrequency);

    filter.prepare (spec);
    preparedChannels = (int) spec.numChannels;
    gain.prepare (spec);
    gain.setGainLinear (volumeGain);
}

void DSPProcessBase::process (const juce::dsp::ProcessContextReplacing<float>& context)
{
    juce::ScopedNoDenormals noDenormals;

    // Only the prepared channels have a filter; any further channel of a wider block
    // is passed through untouched rather than indexing a filter that does not exist.
    const auto& block = context.getOutputBlock();
    const auto numChannels = juce::jmin (block.getNumChannels(), (size_t) preparedChannels);

    auto preparedBlock = block.getSubsetChannelBlock (0, numChannels);
    juce::dsp::ProcessContextReplacing<float> prepared (preparedBlock);
    prepared.isBypassed = context.isBypassed;

    filter.process (prepared);
    gain.process (prepared);
}

void DSPProcessBase::reset()
{
    filter.reset();
    gain.reset();
}

float DSPProcessBase::designFrequency (float frequency) const noexcept
{
    return juce::jmin (frequency, maxDesignFraction * sampleRate);
}

bool DSPProcessBase::designFilter (int type, float frequency)
{
    using Maker = std::array<float, 6> (*) (double, float, float);
    Maker maker = nullptr;

    switch (type)
    {
        case lowPass:  maker = juce::dsp::IIR::ArrayCoefficients<float>::makeLowPass;  break;
        case highPass: maker = juce::dsp::IIR::ArrayCoefficients<float>::makeHighPass; break;
        case bandPass: maker = juce::dsp::IIR::ArrayCoefficients<float>::makeBandPass; break;
        default: return false;
    }

    // No rate yet (a control moved before the first prepare): keep the setting only;
    // prepare designs it once the rate is known.
    if (! (sampleRate > 0.0f && frequency > 0.0f))
        return false;

    // Written into the one shared set, so every mono filter follows from its next sample
    // on with its state kept and nothing is reallocated.
    *filter.state = maker ((double) sampleRate, designFrequency (frequency), filterQ);
    return true;
}
