#include "dsp/CrossfadingBiquad.h"

#include <cmath>

namespace
{
    /** One sample through a transposed direct form II biquad. */
    inline double tick (const CrossfadingBiquad::Design& d, double& s1, double& s2, double x) noexcept
    {
        const auto y = d.b0 * x + s1;
        s1 = d.b1 * x - d.a1 * y + s2;
        s2 = d.b2 * x - d.a2 * y;
        return y;
    }
}

CrossfadingBiquad::Design CrossfadingBiquad::Design::fromArray (const std::array<double, 6>& c) noexcept
{
    const auto a0 = c[3];
    return { c[0] / a0, c[1] / a0, c[2] / a0, c[4] / a0, c[5] / a0 };
}

bool CrossfadingBiquad::Design::operator== (const Design& other) const noexcept
{
    return b0 == other.b0 && b1 == other.b1 && b2 == other.b2 && a1 == other.a1 && a2 == other.a2;
}

void CrossfadingBiquad::prepare (double sampleRate, int numChannels)
{
    const auto numStates = (size_t) juce::jmax (0, numChannels);
    channels.assign (numStates, Channel {});
    historyLength = juce::jmax (1, juce::roundToInt (historySeconds * sampleRate));
    history.setSize ((int) numStates, historyLength);
    fadeLength = juce::jmax (1, juce::roundToInt (fadeSeconds * sampleRate));
    reset();
}

void CrossfadingBiquad::reset() noexcept
{
    running = requested;
    fading = false;
    fadePosition = 0;

    for (auto& channel : channels)
        channel = Channel {};

    history.clear();
    historyWrite = 0;
}

void CrossfadingBiquad::process (const juce::dsp::AudioBlock<float>& block) noexcept
{
    const auto numSamples = (int) block.getNumSamples();
    const auto numActive = juce::jmin (block.getNumChannels(), channels.size());

    if (numActive == 0)
        return;

    // In segments that end where a fade ends, so a design that waited for it starts on the
    // very next sample.
    for (int done = 0; done < numSamples;)
    {
        if (! fading && requested != running)
            startFade();

        const auto length = fading ? juce::jmin (numSamples - done, fadeLength - fadePosition)
                                   : numSamples - done;

        // Remembered before it is filtered in place: a fade starting after this segment
        // settles its new filter on input up to its first sample.
        for (size_t ch = 0; ch < numActive; ++ch)
            remember (ch, block.getChannelPointer (ch) + done, length);

        historyWrite = (historyWrite + length) % historyLength;

        for (size_t ch = 0; ch < numActive; ++ch)
        {
            auto* samples = block.getChannelPointer (ch) + done;

            if (fading)
                runFade (channels[ch], samples, length);
            else
                runSteady (running, channels[ch].running, samples, length);
        }

        if (fading)
        {
            fadePosition += length;

            if (fadePosition == fadeLength)
            {
                running = incoming;
                fading = false;

                for (auto& channel : channels)
                    channel.running = channel.incoming;
            }
        }

        done += length;
    }
}

void CrossfadingBiquad::startFade() noexcept
{
    incoming = requested;
    fading = true;
    fadePosition = 0;

    // Settled on the input it would have seen had it been running all along, as far back
    // as its response still reaches, so the fade brings in the new sound and no start-up.
    const auto warmLength = settleLength (incoming);
    const auto start = (historyWrite - warmLength + historyLength) % historyLength;
    const auto firstPart = juce::jmin (warmLength, historyLength - start);

    for (size_t ch = 0; ch < channels.size(); ++ch)
    {
        auto& state = channels[ch].incoming;
        state = State {};
        const auto* past = history.getReadPointer ((int) ch);

        warm (incoming, state, past + start, firstPart);
        warm (incoming, state, past, warmLength - firstPart);
    }
}

void CrossfadingBiquad::remember (size_t channel, const float* samples, int numSamples) noexcept
{
    // Only the last historyLength samples of a longer segment can ever be needed.
    const auto skip = juce::jmax (0, numSamples - historyLength);
    const auto count = numSamples - skip;
    auto write = (historyWrite + skip) % historyLength;
    auto* ring = history.getWritePointer ((int) channel);

    const auto firstPart = juce::jmin (count, historyLength - write);
    std::copy (samples + skip, samples + skip + firstPart, ring + write);
    std::copy (samples + skip + firstPart, samples + numSamples, ring);
}

int CrossfadingBiquad::settleLength (const Design& d) const noexcept
{
    // The slowest pole sets how long the impulse response lasts; its tail past n samples
    // sums to about r^n / (1 - r) of its start. Far below what a float output resolves is
    // settled; designs slower than the history get all of it.
    const auto discriminant = d.a1 * d.a1 - 4.0 * d.a2;
    const auto radius = discriminant < 0.0 ? std::sqrt (d.a2) : 0.5 * (std::abs (d.a1) + std::sqrt (discriminant));

    if (! (radius < 1.0))
        return historyLength;

    if (! (radius > 0.0))
        return juce::jmin (2, historyLength);

    const auto samples = std::ceil (std::log (1.0e-9 * (1.0 - radius)) / std::log (radius)) + 2.0;
    return (int) juce::jlimit (1.0, (double) historyLength, samples);
}

void CrossfadingBiquad::warm (const Design& design, State& state, const float* samples, int numSamples) noexcept
{
    auto s1 = state.s1, s2 = state.s2;

    for (int i = 0; i < numSamples; ++i)
        tick (design, s1, s2, (double) samples[i]);

    state = { s1, s2 };
}

void CrossfadingBiquad::runSteady (const Design& design, State& state, float* samples, int numSamples) noexcept
{
    auto s1 = state.s1, s2 = state.s2;

    for (int i = 0; i < numSamples; ++i)
        samples[i] = (float) tick (design, s1, s2, (double) samples[i]);

    state = { s1, s2 };
}

void CrossfadingBiquad::runFade (Channel& channel, float* samples, int numSamples) const noexcept
{
    auto& from = channel.running;
    auto& to = channel.incoming;
    auto s1 = from.s1, s2 = from.s2, t1 = to.s1, t2 = to.s2;
    const auto step = 1.0 / (double) fadeLength;

    for (int i = 0; i < numSamples; ++i)
    {
        const auto x = (double) samples[i];
        const auto y = tick (running, s1, s2, x);
        const auto z = tick (incoming, t1, t2, x);

        // The new filter's share grows to exactly 1 at the fade's last sample; between,
        // the output is a weighted mean of the two and never leaves their range.
        const auto share = fadePosition + i + 1 == fadeLength ? 1.0 : (double) (fadePosition + i + 1) * step;
        samples[i] = (float) (y + share * (z - y));
    }

    from = { s1, s2 };
    to = { t1, t2 };
}
