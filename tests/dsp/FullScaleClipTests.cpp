/*
 * Checks that a clip limits samples to -1 to 1 and turns NaN and infinities into zero. Special
 * values and a sweep of bit patterns fill the middle of a three-channel buffer, which is processed
 * in place. Each result is then compared bit for bit with a separately computed one and with the
 * single-sample call.
 */
#include "dsp/FullScaleClip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace
{
    float fromBits (std::uint32_t bits)
    {
        float x;
        std::memcpy (&x, &bits, sizeof (x));
        return x;
    }

    std::uint32_t bitsOf (float x)
    {
        std::uint32_t bits;
        std::memcpy (&bits, &x, sizeof (bits));
        return bits;
    }

    /** What leaves for a sample, worked out apart from the clip's own bit test. */
    float expectedFor (float x)
    {
        // This must come first: infinity would otherwise become 1, and NaN, failing both
        // comparisons below, would be returned unchanged.
        if (! std::isfinite (x))
            return 0.0f;

        if (x > 1.0f)
            return 1.0f;

        return x < -1.0f ? -1.0f : x;
    }
}

TEST (FullScaleClip, EverySampleIsHeldToFullScaleAndWhatIsNotFiniteLeavesAsZero)
{
    const auto inf = std::numeric_limits<float>::infinity();
    std::vector<float> values = { 0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                                  std::numeric_limits<float>::min(), 0.5f, -0.5f, 1.0f, -1.0f,
                                  std::nextafter (1.0f, 2.0f), std::nextafter (-1.0f, -2.0f),
                                  std::nextafter (1.0f, 0.0f), std::nextafter (-1.0f, 0.0f), 1.0001f, 8.0f, -500.0f,
                                  1.0e30f, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), inf, -inf,
                                  std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::signaling_NaN(), fromBits (0x7f800001u), fromBits (0xffffffffu) };

    // Then bit patterns across the whole range: every sign, exponent and a spread of mantissas.
    for (std::uint64_t bits = 0; bits <= 0xffffffffu; bits += 4093)
        values.push_back (fromBits ((std::uint32_t) bits));

    // Three channels of an odd length, inside a wider buffer: only the block is touched.
    const auto length = (int) values.size();
    constexpr int before = 3, after = 5;
    // Lies outside full scale, so clipping a padding sample would turn it into 1 and show.
    constexpr float untouched = 7.0f;
    // Each channel starts 7919 values further on, wrapping round, so the same value sits at
    // different positions: channel 1 begins with values[7919].
    juce::AudioBuffer<float> buffer (3, before + length + after);

    for (int ch = 0; ch < 3; ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (ch, i, i >= before && i < before + length ? values[(size_t) ((i - before + 7919 * ch) % length)] : untouched);

    FullScaleClip::process (juce::dsp::AudioBlock<float> (buffer).getSubBlock ((size_t) before, (size_t) length));

    for (int ch = 0; ch < 3; ++ch)
    {
        for (int i = 0; i < length; ++i)
        {
            // Repeats the rotation used for filling, since the buffer no longer holds the inputs
            // after processing.
            const auto x = values[(size_t) ((i + 7919 * ch) % length)];
            const auto y = buffer.getSample (ch, before + i);
            // Compares bits because 0.0f == -0.0f would hide a lost sign: -0.0f must leave as
            // -0.0f, while NaN must leave as positive zero.
            ASSERT_EQ (bitsOf (y), bitsOf (expectedFor (x))) << "0x" << std::hex << bitsOf (x) << std::dec << " (" << x << ") left as " << y;
            ASSERT_EQ (bitsOf (FullScaleClip::clip (x)), bitsOf (y)) << "one sample and a block differ for " << x;
        }

        for (int i = 0; i < before; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), untouched);

        for (int i = before + length; i < buffer.getNumSamples(); ++i)
            ASSERT_EQ (buffer.getSample (ch, i), untouched);
    }
}
