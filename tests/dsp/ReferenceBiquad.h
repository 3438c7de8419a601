#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <complex>

/** Textbook biquad (Audio EQ Cookbook, constant 0 dB peak band pass), double precision,
    direct form I: what the chain's filter is measured against. */
struct Biquad
{
    static constexpr double q = (double) 0.707f; // the chain's Q, as its float value

    double b0, b1, b2, a1, a2;

    static Biquad design (int type, double fs, double f)
    {
        const auto w0 = juce::MathConstants<double>::twoPi * f / fs;
        const auto c = std::cos (w0);
        const auto alpha = std::sin (w0) / (2.0 * q);
        const auto a0 = 1.0 + alpha;

        switch (type)
        {
            case 1: return { (1.0 - c) / 2.0 / a0, (1.0 - c) / a0, (1.0 - c) / 2.0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0 };
            case 2: return { (1.0 + c) / 2.0 / a0, -(1.0 + c) / a0, (1.0 + c) / 2.0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0 };
            default: return { alpha / a0, 0.0, -alpha / a0, -2.0 * c / a0, (1.0 - alpha) / a0 };
        }
    }

    /** Where the chain designs a cut-off: as asked from 1 Hz up, never above 0.499 of the
        rate (the designs are defined only below half of it). */
    static double designFrequency (double cutoff, double fs)
    {
        return std::min (cutoff, 0.499 * fs);
    }

    /** The design the chain should run for a filter type and cut-off setting. */
    static Biquad forSetting (int type, double fs, double cutoff)
    {
        return design (type, fs, designFrequency (cutoff, fs));
    }

    double magnitudeDb (double f, double fs) const
    {
        const auto z1 = std::polar (1.0, -juce::MathConstants<double>::twoPi * f / fs);
        const auto z2 = z1 * z1;
        return 20.0 * std::log10 (std::abs ((b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2)));
    }

    // Direct form I, kept apart from the chain's transposed form on purpose.
    double process (double x)
    {
        const auto y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }

    /** The largest output an input bounded by 1 can drive: the sum of the impulse
        response's magnitudes (its tail is followed until it no longer counts). */
    double worstCaseGain() const
    {
        Biquad impulse { b0, b1, b2, a1, a2 };
        double sum = 0, previous = 0;

        for (int n = 0; n < 100000000; ++n)
        {
            const auto h = std::abs (impulse.process (n == 0 ? 1.0 : 0.0));
            sum += h;

            // Two samples in a row: one alone may sit on a zero crossing.
            if (n > 2 && h + previous < 1.0e-13 * sum)
                break;

            previous = h;
        }

        return sum;
    }

    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};
