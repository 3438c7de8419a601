#include "dsp/DSPAudioBlocks.h"
#include "support/AllocationCounter.h"
#include "ReferenceBiquad.h"
#include "support/SpectrumComponentProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace
{
    constexpr int blockSize = 512;
    const double deviceRates[] = { 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 };

    // Long enough for a slow divergence to show: a pole a hair outside the unit circle
    // needs many seconds of samples to grow past the input's range.
    constexpr double noiseSeconds = 20.0;

    // 0.2 rms, uniform, so its peak is known exactly and the worst-case bound is strict.
    const float noisePeak = 0.2f * std::sqrt (3.0f);

    // 0.1 dB as an amplitude ratio.
    const double tenthOfADb = std::pow (10.0, 0.1 / 20.0) - 1.0;

    /** How long a control change may take to be fully heard: it waits for at most one
        5 ms fade in progress, then fades in over 5 ms. */
    constexpr double settleSeconds = 0.010;

    /** Hands the chain a copy of `next`, channel for channel. */
    struct BlockSource : public juce::AudioSource
    {
        explicit BlockSource (int numChannels) : next (numChannels, blockSize) { next.clear(); }

        void prepareToPlay (int, double) override {}
        void releaseResources() override {}

        void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
        {
            for (int ch = 0; ch < info.buffer->getNumChannels(); ++ch)
                info.buffer->copyFrom (ch, info.startSample, next, ch, 0, info.numSamples);
        }

        juce::AudioBuffer<float> next;
    };

    /** The design the chain's controls last asked for, as a reference biquad. */
    Biquad storedDesign (const DSPAudioBlocks& chain)
    {
        const auto& d = chain.processor.filter.getRequestedDesign();
        return { d.b0, d.b1, d.b2, d.a1, d.a2 };
    }

    /** A chain set to one type and cut-off, played noise for `seconds` next to the
        double-precision reference of the design that cut-off should get. */
    void expectStableAndOnDesign (int type, int cutoff, double fs, double seconds)
    {
        SCOPED_TRACE ("type " + juce::String (type) + ", cut-off " + juce::String (cutoff)
                      + " Hz, rate " + juce::String (fs));

        BlockSource source (2);
        DSPAudioBlocks chain (&source, OutputClock::instance());
        chain.prepareToPlay (blockSize, fs);
        chain.setFilterType (type);
        chain.setCutoff (cutoff);

        // The setting stays what the user typed or dragged; only the design moves.
        EXPECT_EQ (chain.processor.cutoffFrequency, cutoff);

        const auto designFrequency = Biquad::designFrequency (cutoff, fs);
        auto reference = Biquad::design (type, fs, designFrequency);
        const auto stored = storedDesign (chain);

        // Both poles inside the unit circle, as stored.
        EXPECT_LT (std::abs (stored.a2), 1.0);
        EXPECT_LT (std::abs (stored.a1), 1.0 + stored.a2);

        // The stored response, against the design, from far below the cut-off to Nyquist;
        // the deep stop band, where nothing is heard, is left out.
        double worstDeviation = 0, worstAt = 0;

        for (double f = designFrequency / 1000.0; f < 0.5 * fs; f *= 1.05)
        {
            const auto expected = reference.magnitudeDb (f, fs);
            const auto deviation = std::abs (stored.magnitudeDb (f, fs) - expected);

            if (expected > -100.0 && ! (deviation <= worstDeviation))
            {
                worstDeviation = deviation;
                worstAt = f;
            }
        }

        EXPECT_LT (worstDeviation, 0.1) << "dB, at " << worstAt << " Hz";

        // No input within the noise's peak can drive the design further than this; the
        // 2% leaves room for the filter's own rounding.
        const auto bound = 1.02 * reference.worstCaseGain() * noisePeak;

        // The new chain's 20000 Hz low pass fades into the setting first; measured from
        // when the setting is promised to be heard in full.
        const auto settled = (int) std::ceil (settleSeconds * fs);

        juce::Random random (type * 100003 + cutoff);
        juce::AudioBuffer<float> buffer (2, blockSize);
        double peak = 0, errorSquares = 0, referenceSquares = 0;
        const auto numBlocks = (int) (seconds * fs / blockSize);

        for (int b = 0; b < numBlocks; ++b)
        {
            auto* input = source.next.getWritePointer (0);

            for (int i = 0; i < blockSize; ++i)
                input[i] = noisePeak * (2.0f * random.nextFloat() - 1.0f);

            source.next.copyFrom (1, 0, source.next, 0, 0, blockSize);
            chain.getNextAudioBlock (juce::AudioSourceChannelInfo (buffer));

            const auto* left = buffer.getReadPointer (0);
            const auto* right = buffer.getReadPointer (1);

            for (int i = 0; i < blockSize; ++i)
            {
                const auto expected = reference.process (input[i]);

                if (b * blockSize + i < settled)
                    continue;

                const auto leftError = left[i] - expected;
                const auto rightError = right[i] - expected;
                referenceSquares += 2.0 * expected * expected;
                errorSquares += leftError * leftError + rightError * rightError;
                peak = std::max ({ peak, std::abs ((double) left[i]), std::abs ((double) right[i]) });
            }

            // Anything not finite carries into the sum.
            if (! std::isfinite (errorSquares))
            {
                ADD_FAILURE() << "not finite within " << (b + 1) * blockSize / fs << " s";
                return;
            }
        }

        EXPECT_LE (peak, bound);

        // Sample for sample, rounding noise and all, the output differs from the
        // double-precision design's (run from the first sample) by less than a 0.1 dB
        // change of level would make.
        EXPECT_LT (std::sqrt (errorSquares / referenceSquares), tenthOfADb);
    }
}

TEST (FilterStability, LowestCutoffsStayFiniteAndOnTheirDesignAtEveryRate)
{
    for (auto fs : deviceRates)
        for (int type : { DSPProcessBase::lowPass, DSPProcessBase::highPass, DSPProcessBase::bandPass })
            for (int cutoff : { 1, 2, 3, 5, 10, 20 })
                expectStableAndOnDesign (type, cutoff, fs, noiseSeconds);
}

TEST (FilterStability, CutoffsAcrossTheRangeMatchTheDoublePrecisionDesign)
{
    // Low cut-offs a float filter could not hold at the higher rates, then up to the
    // slider's top.
    for (auto fs : deviceRates)
        for (int type : { DSPProcessBase::lowPass, DSPProcessBase::highPass, DSPProcessBase::bandPass })
            for (int cutoff : { 23, 25, 50, 97, 400, 3000, 14000, 20000 })
                expectStableAndOnDesign (type, cutoff, fs, noiseSeconds);
}

namespace
{
    /** Noise through a 2000 Hz high pass, with `count` samples of `value`, alternating in
        sign, put into one channel of the fourth block: that block must come out silent
        everywhere, the displays must see nothing that is not finite, and the blocks after it
        must be what filters starting from rest make of their input. */
    void expectSilencedThenRecovered (float value, int count, int channel, int numChannels)
    {
        constexpr int badBlock = 3, badSample = 100, numBlocks = 6;
        constexpr double fs = 44100.0;

        // Set before the chain is prepared, so it runs this design from its first sample.
        BlockSource source (numChannels);
        DSPAudioBlocks chain (&source, OutputClock::instance());
        chain.setFilterType (DSPProcessBase::highPass);
        chain.setCutoff (2000);
        chain.prepareToPlay (blockSize, fs);

        // One reference per filtered channel; a third channel passes untouched.
        const auto fresh = Biquad::design (DSPProcessBase::highPass, fs, 2000.0);
        std::vector<Biquad> references (2, fresh);
        juce::Random random (7);
        juce::AudioBuffer<float> buffer (numChannels, blockSize);

        for (int b = 0; b < numBlocks; ++b)
        {
            for (int ch = 0; ch < numChannels; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    source.next.setSample (ch, i, noisePeak * (2.0f * random.nextFloat() - 1.0f));

            if (b == badBlock)
                for (int i = 0; i < count; ++i)
                    source.next.setSample (channel, badSample + i, i % 2 == 0 ? value : -value);

            const auto allocations = countAllocations ([&] { chain.getNextAudioBlock (juce::AudioSourceChannelInfo (buffer)); });

            // The first block may set up what the chain keeps; none after it may allocate.
            if (b > 0 && ScopedAllocationCount::isAvailable())
            {
                EXPECT_EQ (allocations, 0u) << "block " << b;
            }

            if (b == badBlock)
            {
                for (int ch = 0; ch < numChannels; ++ch)
                    for (int i = 0; i < blockSize; ++i)
                        ASSERT_EQ (buffer.getSample (ch, i), 0.0f) << "channel " << ch << ", sample " << i;

                for (auto* meter : { &chain.peakMeterLeft, &chain.peakMeterRight, &chain.rmsMeterLeft, &chain.rmsMeterRight })
                    EXPECT_TRUE (std::isfinite (meter->getLevelDb()));

                const auto* fifo = SpectrumComponentProbe::fifo (chain.spectrum);

                for (int i = 0; i < SpectrumComponent::fftSize; ++i)
                    ASSERT_TRUE (std::isfinite (fifo[i])) << "FIFO sample " << i;

                references.assign (2, fresh);
                continue;
            }

            for (int ch = 0; ch < numChannels; ++ch)
                for (int i = 0; i < blockSize; ++i)
                {
                    const double x = source.next.getSample (ch, i);
                    const auto expected = ch < 2 ? references[(size_t) ch].process (x) : x;
                    ASSERT_NEAR (buffer.getSample (ch, i), expected, 1.0e-5) << "block " << b << ", channel " << ch << ", sample " << i;
                }
        }
    }
}

TEST (FilterStability, NonFiniteBlockIsSilencedAndTheFilterStartsAfresh)
{
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto inf = std::numeric_limits<float>::infinity();

    struct Case
    {
        const char* name;
        float value;
        int count;
        int channel;
        int numChannels;
    };

    // The high pass rings 14% past a sign flip at full scale, beyond what a float holds.
    const Case cases[] = {
        { "NaN in the left input", nan, 1, 0, 2 },
        { "+Inf in the right input", inf, 1, 1, 2 },
        { "-Inf in the left input", -inf, 1, 0, 2 },
        { "finite samples the filter drives past the float range", 3.4e38f, 2, 0, 2 },
        { "NaN in a third, unfiltered channel", nan, 1, 2, 3 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        expectSilencedThenRecovered (c.value, c.count, c.channel, c.numChannels);
    }
}
