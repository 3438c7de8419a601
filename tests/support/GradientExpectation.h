#pragma once

#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <utility>

/** The colour a linear gradient should have at a proportion along it, from its
    stops (proportion, colour), interpolated channel by channel. Written here
    independently of juce::ColourGradient.
*/
inline juce::Colour expectedGradientColour (std::initializer_list<std::pair<double, juce::Colour>> stops, double proportion)
{
    auto previous = *stops.begin();

    for (const auto& stop : stops)
    {
        if (proportion <= stop.first)
        {
            const auto span = stop.first - previous.first;
            const auto t = span > 0.0 ? (proportion - previous.first) / span : 0.0;
            const auto mix = [t] (int a, int b) { return (juce::uint8) std::lround (a + (b - a) * t); };

            return juce::Colour (mix (previous.second.getRed(), stop.second.getRed()),
                                 mix (previous.second.getGreen(), stop.second.getGreen()),
                                 mix (previous.second.getBlue(), stop.second.getBlue()));
        }

        previous = stop;
    }

    return previous.second;
}

/** Passes when the image's pixel differs from the expected colour by at most the
    tolerance in each of R, G and B. */
inline testing::AssertionResult pixelNear (const juce::Image& image, int x, int y, juce::Colour expected, int tolerance)
{
    const auto actual = image.getPixelAt (x, y);

    if (std::abs (actual.getRed() - expected.getRed()) <= tolerance
        && std::abs (actual.getGreen() - expected.getGreen()) <= tolerance
        && std::abs (actual.getBlue() - expected.getBlue()) <= tolerance)
        return testing::AssertionSuccess();

    return testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << actual.toDisplayString (true)
                                       << ", expected " << expected.toDisplayString (true);
}

/** A colour expected at a row of a rendered bar. */
struct RowColour
{
    int row;
    juce::Colour colour;
};
