#include "dsp/FullScaleClip.h"

#include <cstdint>
#include <cstring>

float FullScaleClip::clip (float sample) noexcept
{
    std::uint32_t bits;
    std::memcpy (&bits, &sample, sizeof (bits));

    // A NaN and an infinity have every exponent bit set. Testing the bits and choosing
    // between two results, rather than branching, lets the loop below vectorise.
    const auto finite = (bits & 0x7f800000u) != 0x7f800000u;
    const auto held = juce::jlimit (-1.0f, 1.0f, sample);
    return finite ? held : 0.0f;
}

void FullScaleClip::process (const juce::dsp::AudioBlock<float>& block) noexcept
{
    for (size_t ch = 0; ch < block.getNumChannels(); ++ch)
    {
        auto* samples = block.getChannelPointer (ch);

        for (size_t i = 0; i < block.getNumSamples(); ++i)
            samples[i] = clip (samples[i]);
    }
}
