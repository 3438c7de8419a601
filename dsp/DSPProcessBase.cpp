#include "dsp/DSPProcessBase.h"

#include <cstdint>
#include <cstring>

namespace
{
    /** True when no sample is a NaN or an infinity. Both have every exponent bit set;
        testing the bits rather than calling std::isfinite lets the loop vectorise. */
    bool isFinite (const juce::dsp::AudioBlock<float>& block) noexcept
    {
        std::uint32_t exponentFull = 0;

        for (size_t ch = 0; ch < block.getNumChannels(); ++ch)
        {
            const auto* samples = block.getChannelPointer (ch);

            for (size_t i = 0; i < block.getNumSamples(); ++i)
            {
                std::uint32_t bits;
                std::memcpy (&bits, samples + i, sizeof (bits));

                // A full exponent carries into the top bit; any other leaves it clear.
                exponentFull |= (bits & 0x7f800000u) + 0x00800000u;
            }
        }

        return (exponentFull & 0x80000000u) == 0;
    }
}

void DSPProcessBase::prepare (const juce::dsp::ProcessSpec& spec)
{
    sampleRate = (float) spec.sampleRate;

    // The stored settings are the single truth: a restarted device gets the filter and
    // gain the controls show. Only a type set to something unknown from outside falls
    // back to a low pass, so the filters never run on an empty design.
    if (! designFilter (filterType, (float) cutoffFrequency))
        designFilter (lowPass, (float) cutoffFrequency);

    // In force at once, from rest: there is nothing running to fade from.
    filter.prepare (spec.sampleRate, (int) spec.numChannels);
    gain.prepare (spec);
    gain.setGainLinear (volumeGain);
}

void DSPProcessBase::process (const juce::dsp::ProcessContextReplacing<float>& context)
{
    juce::ScopedNoDenormals noDenormals;

    // Only the prepared channels have a filter; any further channel of a wider block
    // is passed through untouched rather than indexing a filter that does not exist.
    const auto& block = context.getOutputBlock();
    const auto numChannels = juce::jmin (block.getNumChannels(), (size_t) filter.getNumChannels());

    auto preparedBlock = block.getSubsetChannelBlock (0, numChannels);
    juce::dsp::ProcessContextReplacing<float> prepared (preparedBlock);
    prepared.isBypassed = context.isBypassed;

    if (! prepared.isBypassed)
        filter.process (preparedBlock);

    gain.process (prepared);

    // The last guard: whatever made it (a decoder's NaN, an overflow in the filter), a
    // block that is not finite must reach neither the device nor the displays, and a
    // filter state it poisoned must not carry it into the next block.
    if (! isFinite (block))
    {
        block.clear();
        filter.reset();
    }
}

void DSPProcessBase::reset()
{
    filter.reset();
    gain.reset();
}

void DSPProcessBase::restartFilter() noexcept
{
    filter.reset();
}

float DSPProcessBase::designFrequency (float frequency) const noexcept
{
    return juce::jmin (maxDesignFraction * sampleRate, frequency);
}

bool DSPProcessBase::designFilter (int type, float frequency)
{
    using Maker = std::array<double, 6> (*) (double, double, double);
    Maker maker = nullptr;

    switch (type)
    {
        case lowPass: maker = juce::dsp::IIR::ArrayCoefficients<double>::makeLowPass; break;
        case highPass: maker = juce::dsp::IIR::ArrayCoefficients<double>::makeHighPass; break;
        case bandPass: maker = juce::dsp::IIR::ArrayCoefficients<double>::makeBandPass; break;
        default: return false;
    }

    // No rate yet (a control moved before the first prepare): keep the setting only;
    // prepare designs it once the rate is known.
    if (! (sampleRate > 0.0f && frequency > 0.0f))
        return false;

    // Worked out and run in double: a low cut-off's poles sit about 4 (pi f / rate)^2
    // inside the unit circle, which float coefficients cannot hold (at 1 Hz they land
    // outside); double keeps every design from 1 Hz up on its exact response.
    filter.setDesign (CrossfadingBiquad::Design::fromArray (maker ((double) sampleRate, (double) designFrequency (frequency), (double) filterQ)));
    return true;
}
