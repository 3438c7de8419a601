#pragma once

#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <cstring>

namespace testsupport
{
    /** Success if the two images (the same size and format) hold the same pixels; otherwise how
        many differ and the first, with both values. Rows that match byte for byte are skipped at
        once, so a frame-by-frame comparison stays cheap. */
    inline testing::AssertionResult samePixels (const juce::Image& actual, const juce::Image& expected)
    {
        const juce::Image::BitmapData a (actual, juce::Image::BitmapData::readOnly);
        const juce::Image::BitmapData e (expected, juce::Image::BitmapData::readOnly);
        int differences = 0;
        juce::String first;

        for (int y = 0; y < expected.getHeight(); ++y)
        {
            if (std::memcmp (a.getLinePointer (y), e.getLinePointer (y), (size_t) (expected.getWidth() * e.pixelStride)) == 0)
                continue;

            for (int x = 0; x < expected.getWidth(); ++x)
            {
                const auto av = actual.getPixelAt (x, y).getARGB();
                const auto ev = expected.getPixelAt (x, y).getARGB();

                if (av != ev && differences++ == 0)
                    first << "(" << x << ", " << y << ") is " << juce::String::toHexString ((int) av) << ", expected " << juce::String::toHexString ((int) ev);
            }
        }

        if (differences == 0)
            return testing::AssertionSuccess();

        return testing::AssertionFailure() << differences << " pixels differ, the first at " << first;
    }
} // namespace testsupport
