#include "dsp/DSPAudioBlocks.h"
#include "support/AllocationCounter.h"
#include "support/DeviceBlocks.h"
#include "ReferenceBiquad.h"
#include "support/SpectrumComponentProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace
{
    // Peak of both signals: the sine swings to it, and the noise is spread evenly between minus
    // and plus this value. measureGainDb() divides by it, so a level change here needs no other
    // edit there.
    constexpr double inputAmplitude = 0.5;
    constexpr int blockSize = 512;

    /** How long a control change may take to be fully heard: it waits for at most one
        5 ms fade in progress, then fades in over 5 ms. */
    constexpr double settleSeconds = 0.010;

    /** A sine on every channel, or seeded white noise; counts how often it is pulled. */
    struct TestSignalSource : public juce::AudioSource
    {
        void prepareToPlay (int, double newSampleRate) override { sampleRate = newSampleRate; }
        void releaseResources() override { ++releases; }

        // Fills only the requested range, but in every channel of the buffer, so a caller need not
        // clear that range first. A sine needs a nonzero sampleRate; noise never reads it.
        void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
        {
            ++blocksPulled;

            for (int i = 0; i < info.numSamples; ++i)
            {
                const auto n = position + i;
                // Drawn once per sample, outside the channel loop, so all channels carry the same
                // value and the noise depends only on how many samples were pulled, not on block
                // size or channel count. The sine takes its remainder before dividing, which keeps
                // the phase small: at 44100 Hz, sample 441 of a 1000 Hz tone gives 441000 mod
                // 44100 = 0, exactly ten cycles.
                const auto value = noise ? inputAmplitude * (2.0 * random.nextDouble() - 1.0)
                                         : inputAmplitude * std::sin (juce::MathConstants<double>::twoPi * std::fmod (frequency * (double) n, sampleRate) / sampleRate);

                for (int ch = 0; ch < info.buffer->getNumChannels(); ++ch)
                    info.buffer->setSample (ch, info.startSample + i, (float) value);
            }

            // Carries the sine's phase across block borders; without it each block would restart
            // at zero and add clicks.
            position += info.numSamples;
        }

        double frequency = 1000.0;
        bool noise = false;
        double sampleRate = 0.0;
        juce::int64 position = 0;
        int blocksPulled = 0;
        int releases = 0;
        // Assigning a fresh TestSignalSource over an old one also brings this generator back to
        // its seed, so each case starts on the same noise.
        juce::Random random { 1234 };
    };

    /** Pulls `numSamples` samples (rounded up to whole blocks) through the chain in blocks;
        returns each channel's output. */
    std::vector<std::vector<float>> run (DSPAudioBlocks& chain, int numSamples, int numChannels = 2, int samplesPerBlock = blockSize)
    {
        // Each channel's blocks are appended in order, so an index into the result is the number
        // of samples pulled since the call. Asking for 8820 samples in blocks of 32 gives 276
        // blocks, 8832 samples; asking for 0 pulls nothing and returns empty channels.
        std::vector<std::vector<float>> out ((size_t) numChannels);
        juce::AudioBuffer<float> buffer (numChannels, samplesPerBlock);

        for (int done = 0; done < numSamples; done += samplesPerBlock)
        {
            chain.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, samplesPerBlock));

            for (int ch = 0; ch < numChannels; ++ch)
                out[(size_t) ch].insert (out[(size_t) ch].end(), buffer.getReadPointer (ch), buffer.getReadPointer (ch) + samplesPerBlock);
        }

        return out;
    }

    /** The first `numSamples` samples a noise source hands out. */
    std::vector<double> noiseInput (size_t numSamples)
    {
        // Left unprepared on purpose of the noise branch alone, which needs no rate. One long mono
        // block yields the same sequence as the chain's many short ones.
        TestSignalSource twin;
        twin.noise = true;
        juce::AudioBuffer<float> input (1, (int) numSamples);
        twin.getNextAudioBlock (juce::AudioSourceChannelInfo (input));
        // Widened from the stored floats, so the reference filter gets the same rounded values as
        // the chain, not the more exact doubles behind them.
        return { input.getReadPointer (0), input.getReadPointer (0) + numSamples };
    }

    /** The reference filter run over the whole input from rest. */
    std::vector<double> filtered (Biquad reference, const std::vector<double>& input)
    {
        // The filter arrives by value, so its state advances in a copy and the caller's object
        // stays as it was.
        std::vector<double> out;

        for (auto x : input)
            out.push_back (reference.process (x));

        return out;
    }

    /** Steady-state gain in dB of each channel at the source's frequency: half a second
        to settle, then the sine's amplitude over one second, by projection on sin and cos. */
    std::vector<double> measureGainDb (DSPAudioBlocks& chain, TestSignalSource& source, double frequency)
    {
        source.frequency = frequency;
        // Puts the source back in step with the output index, so sample settle + i has the phase
        // computed below. The chain itself is not reset; the settling time also lets the previous
        // frequency die away.
        source.position = 0;

        // Needs a prepared chain: a rate of zero would leave nothing to measure and a division by
        // zero below.
        const auto fs = source.sampleRate;
        const auto settle = (int) fs / 2;
        // Over a full second every whole-number frequency completes whole cycles, so sine and
        // cosine do not leak into each other's sum. At 44100 Hz, 66150 samples are asked for and
        // 66560 come back; the surplus is not read.
        const auto length = (int) fs;
        const auto out = run (chain, settle + length);

        std::vector<double> gains;

        for (auto& channel : out)
        {
            double s = 0, c = 0;

            for (int i = 0; i < length; ++i)
            {
                const auto phase = juce::MathConstants<double>::twoPi * std::fmod (frequency * (double) (settle + i), fs) / fs;
                s += channel[(size_t) (settle + i)] * std::sin (phase);
                c += channel[(size_t) (settle + i)] * std::cos (phase);
            }

            // The two sums are the amplitude times length / 2, split by phase; their hypotenuse
            // removes the phase shift the filter adds. An output amplitude of 0.25 against 0.5 in
            // gives a ratio of 0.5, about -6.02 dB.
            gains.push_back (20.0 * std::log10 (2.0 * std::hypot (s, c) / length / inputAmplitude));
        }

        return gains;
    }

    /** The design the controls last asked for: b0, b1, b2, a1, a2. */
    std::vector<double> coefficientsOf (const DSPAudioBlocks& chain)
    {
        // This follows a control at once, before any audio is pulled, so tests can read it
        // straight after a setter. The order matters to callers that index it: 3 is a1 and 4 is
        // a2.
        const auto& d = chain.processor.filter.getRequestedDesign();
        return { d.b0, d.b1, d.b2, d.a1, d.a2 };
    }

    /** Compares the stored b0, b1, b2, a1, a2 with a relative tolerance. */
    void expectCoefficientsNear (const DSPAudioBlocks& chain, const Biquad& expected, double relativeTolerance)
    {
        const auto c = coefficientsOf (chain);
        ASSERT_EQ (c.size(), 5u);

        const double e[] = { expected.b0, expected.b1, expected.b2, expected.a1, expected.a2 };

        // The small absolute part keeps the allowance above zero for a coefficient that is itself
        // zero, where a purely relative one would demand exact equality.
        for (size_t i = 0; i < 5; ++i)
            EXPECT_NEAR (c[i], e[i], relativeTolerance * std::abs (e[i]) + 1.0e-9) << "coefficient " << i;
    }

    struct ChainFixture : public ::testing::Test
    {
        TestSignalSource source;
        std::unique_ptr<DSPAudioBlocks> chain = std::make_unique<DSPAudioBlocks> (&source, OutputClock::instance());

        // Expects a chain already prepared and set to the given values; it moves no control
        // itself. The same chain is measured at one frequency after another.
        void expectResponse (int type, double cutoff, double fs, const std::vector<double>& frequencies, double volume = 1.0)
        {
            const auto reference = Biquad::design (type, fs, cutoff);

            for (auto f : frequencies)
            {
                SCOPED_TRACE ("at " + juce::String (f) + " Hz");
                // Filter and volume multiply, so their decibels add: a volume of 0.5 lowers the
                // expected curve by about 6.02 dB at each frequency. The volume must be above zero
                // for a finite result.
                const auto expected = reference.magnitudeDb (f, fs) + 20.0 * std::log10 (volume);

                // Both channels must meet the curve; 0.05 dB is about 0.6 percent of amplitude.
                for (auto measured : measureGainDb (*chain, source, f))
                    EXPECT_NEAR (measured, expected, 0.05);
            }
        }
    };
}

TEST_F (ChainFixture, FilterResponsesMatchTheTextbookBiquadAt44100)
{
    struct Case
    {
        int type;
        int cutoff;
        std::vector<double> frequencies;
    };

    const Case cases[] = {
        { 1, 20000, { 1000, 15000, 19000, 21000 } }, // a new chain, no control moved
        { 1, 1000, { 100, 1000, 3000, 10000 } },
        { 1, 100, { 20, 100, 400 } },
        { 2, 2000, { 200, 1000, 2000, 8000 } },
        { 2, 50, { 20, 50, 200 } },
        { 3, 500, { 100, 500, 2000 } },
        { 3, 5000, { 1000, 5000, 12000 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("type " + juce::String (c.type) + " at " + juce::String (c.cutoff) + " Hz");

        source = TestSignalSource();
        chain = std::make_unique<DSPAudioBlocks> (&source, OutputClock::instance());
        chain->prepareToPlay (blockSize, 44100.0);

        if (c.type != 1 || c.cutoff != 20000)
        {
            chain->setFilterType (c.type);
            chain->setCutoff (c.cutoff);
        }

        expectResponse (c.type, c.cutoff, 44100.0, c.frequencies);
    }
}

TEST_F (ChainFixture, PreparedChannelsAreFilteredThenScaledExtraChannelsPassUntouched)
{
    for (int numChannels : { 1, 2, 3 })
    {
        SCOPED_TRACE (juce::String (numChannels) + " channels");

        source = TestSignalSource();
        source.noise = true;
        chain = std::make_unique<DSPAudioBlocks> (&source, OutputClock::instance());
        chain->prepareToPlay (blockSize, 44100.0);
        chain->setCutoff (1000);
        chain->setVolume (50);

        const auto out = run (*chain, 4 * blockSize, numChannels);

        // The same noise again, straight from a twin source.
        TestSignalSource twin;
        twin.noise = true;
        twin.prepareToPlay (blockSize, 44100.0);
        juce::AudioBuffer<float> input (1, 4 * blockSize);
        twin.getNextAudioBlock (juce::AudioSourceChannelInfo (input));

        // The filtered channels from when the new cut-off is heard in full; the volume
        // holds from the first sample.
        const auto settled = (int) std::ceil (settleSeconds * 44100.0);

        for (int ch = 0; ch < numChannels; ++ch)
        {
            auto reference = Biquad::design (1, 44100.0, 1000.0);
            double worst = 0;

            for (int i = 0; i < 4 * blockSize; ++i)
            {
                const double x = input.getSample (0, i);
                const auto expected = ch < 2 ? 0.5 * reference.process (x) : x;

                if (ch >= 2 || i >= settled)
                    worst = std::max (worst, std::abs (out[(size_t) ch][(size_t) i] - expected));
            }

            EXPECT_LT (worst, 1.0e-5) << "channel " << ch;
        }
    }
}

TEST_F (ChainFixture, ProcessesFromTheStartSampleToTheEndOfTheBuffer)
{
    chain->prepareToPlay (blockSize, 44100.0);
    chain->setVolume (25);

    juce::AudioBuffer<float> buffer (2, blockSize);
    buffer.clear();

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 100; ++i)
            buffer.setSample (ch, i, 0.75f);

    // The source fills 200 samples from 100 on; the chain's gain still runs to the end.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 300; i < blockSize; ++i)
            buffer.setSample (ch, i, 0.8f);

    // Three regions result: 0 to 99 keep their 0.75, 100 to 299 hold the source's sine, and 300 to
    // 511 still hold 0.8 when the filter reaches them.
    chain->getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 100, 200));

    for (int ch = 0; ch < 2; ++ch)
    {
        // Exact equality is right here, as samples before the start must not be written at all,
        // not even multiplied by one.
        EXPECT_EQ (buffer.getSample (ch, 0), 0.75f);
        EXPECT_EQ (buffer.getSample (ch, 99), 0.75f);
        EXPECT_NEAR (buffer.getMagnitude (ch, 100, 200), 0.25 * inputAmplitude, 0.01);

        // Past the channel info's range the block continues through filter and gain.
        EXPECT_LT (std::abs (buffer.getSample (ch, blockSize - 1)), 0.8f * 0.25f * 1.3f);
        // The steady 0.8 passes the low pass almost unchanged by the last sample, so 0.8 x 0.25 =
        // 0.2 is expected and 0.14 to 0.26 accepted. Stopping at the source's range would have
        // left 0.8.
        EXPECT_GT (std::abs (buffer.getSample (ch, blockSize - 1)), 0.8f * 0.25f * 0.7f);
    }
}

TEST_F (ChainFixture, VolumeAppliesLinearlyFromTheFirstSampleOfTheNextBlock)
{
    struct Case
    {
        double slider;
        double expectedGain;
    };
    const Case cases[] = { { 37, 0.37 }, { 50, 0.5 }, { 0, 0.0 }, { 100, 1.0 }, { 150, 1.0 }, { -5, 0.0 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("slider " + juce::String (c.slider));

        TestSignalSource referenceSource, scaledSource;
        DSPAudioBlocks reference (&referenceSource, OutputClock::instance()), scaled (&scaledSource, OutputClock::instance());

        for (auto* ch : { &reference, &scaled })
        {
            ch->prepareToPlay (blockSize, 44100.0);
            ch->setCutoff (3000);
        }

        run (reference, 3 * blockSize);
        run (scaled, 3 * blockSize);

        scaled.setVolume (c.slider);

        const auto expected = run (reference, blockSize);
        const auto actual = run (scaled, blockSize);

        for (size_t ch = 0; ch < 2; ++ch)
            for (size_t i = 0; i < (size_t) blockSize; ++i)
                ASSERT_NEAR (actual[ch][i], c.expectedGain * expected[ch][i], 1.0e-6) << "sample " << i;
    }
}

TEST_F (ChainFixture, CutoffBelowOneAndUnknownFilterIdsChangeNothing)
{
    chain->prepareToPlay (blockSize, 44100.0);
    chain->setFilterType (2);
    chain->setCutoff (2000);
    const auto before = coefficientsOf (*chain);

    // All of these lie below 1, including 0.999, which would truncate to a cut-off of 0. They must
    // be dropped, not raised to 1.
    for (double slider : { 0.0, 0.5, 0.999, -10.0 })
    {
        chain->setCutoff (slider);
        EXPECT_EQ (chain->processor.cutoffFrequency, 2000) << slider;
        // Compared exactly, since an ignored control must leave the stored design as it was,
        // without even a rounding difference.
        EXPECT_EQ (coefficientsOf (*chain), before) << slider;
    }

    // The valid ids are 1 to 3, so 0 and 4 test both edges.
    for (int id : { 0, 4, -1, 99 })
    {
        chain->setFilterType (id);
        EXPECT_EQ (chain->processor.filterType, 2) << id;
        EXPECT_EQ (coefficientsOf (*chain), before) << id;
    }

    // At 1 the setting is 1 Hz, designed at 1 Hz; fractions are truncated.
    chain->setCutoff (1.0);
    EXPECT_EQ (chain->processor.cutoffFrequency, 1);
    expectCoefficientsNear (*chain, Biquad::design (2, 44100.0, 1.0), 1.0e-6);

    chain->setCutoff (2999.9);
    EXPECT_EQ (chain->processor.cutoffFrequency, 2999);
    expectCoefficientsNear (*chain, Biquad::design (2, 44100.0, 2999.0), 1.0e-5);
}

TEST_F (ChainFixture, ControlsCrossfadeFromTheRunningFilterToTheNewDesign)
{
    // Less than the kept history runs before the change, so the incoming filter has seen
    // the whole input, as the reference has.
    struct Case
    {
        double fs;
        int samplesPerBlock;
        int blocksBefore;
        int fromType, fromCutoff, toType, toCutoff;
    };

    const Case cases[] = {
        { 44100.0, 512, 2, 1, 20000, 3, 700 },
        { 96000.0, 64, 10, 1, 20000, 2, 100 }, // the fade spans fifteen blocks
        { 192000.0, 256, 30, 1, 1000, 1, 1 },  // down to the lowest cut-off
        { 48000.0, 1000, 3, 2, 50, 1, 20000 }, // a block longer than the fade
    };

    // Each case on its own, so one that fails does not hide the others.
    for (const auto& c : cases)
        [&] {
            SCOPED_TRACE (juce::String (c.fs) + " Hz: type " + juce::String (c.fromType) + " at " + juce::String (c.fromCutoff)
                          + " to type " + juce::String (c.toType) + " at " + juce::String (c.toCutoff));

            source = TestSignalSource();
            source.noise = true;
            chain = std::make_unique<DSPAudioBlocks> (&source, OutputClock::instance());
            chain->setFilterType (c.fromType);
            chain->setCutoff (c.fromCutoff);
            chain->prepareToPlay (c.samplesPerBlock, c.fs);

            const auto before = run (*chain, c.blocksBefore * c.samplesPerBlock, 2, c.samplesPerBlock)[0];

            chain->setFilterType (c.toType);
            chain->setCutoff (c.toCutoff);
            expectCoefficientsNear (*chain, Biquad::design (c.toType, c.fs, c.toCutoff), 1.0e-6);

            const auto fadeLength = juce::roundToInt (CrossfadingBiquad::fadeSeconds * c.fs);
            const auto after = run (*chain, fadeLength + c.samplesPerBlock, 2, c.samplesPerBlock);

            const auto input = noiseInput (before.size() + after[0].size());
            const auto running = filtered (Biquad::design (c.fromType, c.fs, c.fromCutoff), input);
            const auto incoming = filtered (Biquad::design (c.toType, c.fs, c.toCutoff), input);

            // Until the change the old design, from rest.
            for (size_t i = 0; i < before.size(); ++i)
                ASSERT_NEAR (before[i], running[i], 1.0e-5) << "sample " << i;

            // Then a straight line from the running filter's output to the new design's, both
            // continuing on the same input: no restart, no state carried from one to the other.
            for (size_t ch = 0; ch < 2; ++ch)
                for (size_t k = 0; k < after[ch].size(); ++k)
                {
                    const auto n = before.size() + k;
                    const auto share = std::min (1.0, (double) (k + 1) / fadeLength);
                    ASSERT_NEAR (after[ch][k], running[n] + share * (incoming[n] - running[n]), 1.0e-5)
                        << "channel " << ch << ", sample " << k << " after the change";
                }
        }();
}

// A filter chosen while the output rests (stopped, or before the first Play) is heard from the
// first sample Play makes: the output dropped what it held, so there is nothing to fade from.
TEST_F (ChainFixture, AFilterChosenWhileNothingIsHeardAppliesFromTheFirstSampleAfterADrop)
{
    struct Case
    {
        int fromType, fromCutoff, toType, toCutoff;
    };

    for (const auto& c : { Case { 1, 20000, 3, 700 }, Case { 2, 50, 1, 300 }, Case { 1, 20000, 1, 20000 } })
    {
        SCOPED_TRACE (juce::String (c.fromType) + " at " + juce::String (c.fromCutoff) + " to " + juce::String (c.toType) + " at " + juce::String (c.toCutoff));
        source = TestSignalSource();
        source.noise = true;
        chain = std::make_unique<DSPAudioBlocks> (&source, OutputClock::instance());
        chain->setFilterType (c.fromType);
        chain->setCutoff (c.fromCutoff);
        chain->prepareToPlay (blockSize, 44100.0);
        run (*chain, 2 * blockSize); // played, then stopped: the output rests

        chain->setFilterType (c.toType);
        chain->setCutoff (c.toCutoff);
        OutputClock::instance().requestDrop(); // Play

        juce::AudioBuffer<float> played (2, blockSize);
        testsupport::madeOnTheDevice (blockSize, 44100.0, blockSize, [&] { chain->getNextAudioBlock (juce::AudioSourceChannelInfo (played)); });
        OutputClock::instance().clearWake();

        const auto input = noiseInput (3 * (size_t) blockSize);
        const auto reference = filtered (Biquad::design (c.toType, 44100.0, c.toCutoff),
                                         std::vector<double> (input.begin() + 2 * blockSize, input.end()));

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                ASSERT_NEAR (played.getSample (ch, i), reference[(size_t) i], 1.0e-5) << "channel " << ch << ", sample " << i;
    }
}

TEST_F (ChainFixture, ChangesAreFullyHeardWithinTwoFades)
{
    // A step runs some samples, then moves a control; the changes of a case come faster
    // than a fade, so each but the first waits for the one in progress.
    enum Control
    {
        cutoff,
        type,
        volume
    };
    struct Step
    {
        int samplesBefore;
        Control control;
        double value;
    };
    struct Case
    {
        double fs;
        int samplesPerBlock;
        std::vector<Step> steps;
        int finalType;
        int finalCutoff;
        double finalGain;
    };

    const Case cases[] = {
        { 44100.0, 32, { { 8820, cutoff, 100 }, { 96, type, 2 }, { 0, cutoff, 60 } }, 2, 60, 1.0 },
        // A design that waited starts inside a block, where the fade before it ends.
        { 192000.0, 512, { { 23040, type, 3 }, { 512, cutoff, 80 } }, 3, 80, 1.0 },
        { 48000.0, 7, { { 4802, type, 2 }, { 7, volume, 40 }, { 0, cutoff, 90 }, { 7, type, 1 }, { 14, cutoff, 70 }, { 0, volume, 70 } }, 1, 70, 0.7 },
    };

    for (const auto& c : cases)
        [&] {
            SCOPED_TRACE (juce::String (c.fs) + " Hz, to type " + juce::String (c.finalType) + " at " + juce::String (c.finalCutoff));

            source = TestSignalSource();
            source.noise = true;
            chain = std::make_unique<DSPAudioBlocks> (&source, OutputClock::instance());
            chain->prepareToPlay (c.samplesPerBlock, c.fs);

            std::vector<float> out;

            for (const auto& step : c.steps)
            {
                const auto part = run (*chain, step.samplesBefore, 2, c.samplesPerBlock)[0];
                out.insert (out.end(), part.begin(), part.end());

                switch (step.control)
                {
                    case cutoff: chain->setCutoff (step.value); break;
                    case type: chain->setFilterType ((int) step.value); break;
                    case volume: chain->setVolume (step.value); break;
                }
            }

            const auto lastChange = out.size();
            const auto rest = run (*chain, (int) (0.06 * c.fs), 2, c.samplesPerBlock)[0];
            out.insert (out.end(), rest.begin(), rest.end());

            const auto expected = filtered (Biquad::design (c.finalType, c.fs, c.finalCutoff), noiseInput (out.size()));
            const auto heard = lastChange + (size_t) std::ceil (settleSeconds * c.fs);

            for (auto i = heard; i < out.size(); ++i)
                ASSERT_NEAR (out[i], c.finalGain * expected[i], 1.0e-5) << (double) (i - lastChange) / c.fs * 1000.0 << " ms after the last change";
        }();
}

TEST_F (ChainFixture, DesignsAtOrAboveNyquistStayStableJustBelowIt)
{
    const double fs = 32000.0;
    chain->prepareToPlay (blockSize, fs);

    // A new chain's 20000 Hz low pass lands just below 16000 Hz.
    expectCoefficientsNear (*chain, Biquad::design (1, fs, 0.499 * fs), 1.0e-3);

    source.noise = true;

    // The same chain goes through all the combinations, so each design also takes over from the
    // one before it.
    for (int type : { 1, 2, 3 })
    {
        // The limit is 0.499 x 32000 = 15968 Hz: 15000 is used as it stands, and the other four
        // all come down to the limit.
        for (double cutoff : { 15000.0, 15990.0, 16000.0, 20000.0, 30000.0 })
        {
            SCOPED_TRACE ("type " + juce::String (type) + " at " + juce::String (cutoff) + " Hz");

            chain->setFilterType (type);
            chain->setCutoff (cutoff);

            const auto c = coefficientsOf (*chain);
            ASSERT_EQ (c.size(), 5u);

            for (auto v : c)
                ASSERT_TRUE (std::isfinite (v));

            // Both poles inside the unit circle.
            EXPECT_LT (std::abs (c[4]), 1.0);
            // With a2 below 1 in size, this second condition completes the stability test for a
            // second-order filter. A double pole at -0.99 gives a1 = 1.98 and a2 = 0.9801, so 1.98
            // < 1.9801 just passes.
            EXPECT_LT (std::abs (c[3]), 1.0 + c[4]);

            expectCoefficientsNear (*chain, Biquad::design (type, fs, std::min (cutoff, 0.499 * fs)), 1.0e-3);

            // Once the new design is in, the output of a stable filter stays in the
            // input's range.
            float settledPeak = 0;

            for (auto& channel : run (*chain, (int) fs))
                for (size_t i = 0; i < channel.size(); ++i)
                {
                    ASSERT_TRUE (std::isfinite (channel[i]));

                    // Every sample must be finite, but the level is judged only in the second
                    // half, after about half a second, when the change from the previous design
                    // has died away.
                    if (i >= channel.size() / 2)
                        settledPeak = std::max (settledPeak, std::abs (channel[i]));
                }

            EXPECT_LT (settledPeak, 4.0f * (float) inputAmplitude);
        }
    }
}

TEST_F (ChainFixture, ControlsBeforeTheFirstPrepareAreKeptAndAppliedByIt)
{
    // No rate is known yet, so these calls must store the settings and still leave finite
    // coefficients behind.
    chain->setVolume (50);
    chain->setFilterType (2);
    chain->setCutoff (5000);

    for (auto v : coefficientsOf (*chain))
        EXPECT_TRUE (std::isfinite (v));

    EXPECT_EQ (chain->processor.filterType, 2);
    EXPECT_EQ (chain->processor.cutoffFrequency, 5000);

    chain->prepareToPlay (blockSize, 44100.0);
    expectResponse (2, 5000, 44100.0, { 1000, 5000, 10000 }, 0.5);
}

TEST_F (ChainFixture, PreparingAgainKeepsTheFilterAndVolumeTheControlsSet)
{
    chain->prepareToPlay (blockSize, 44100.0);
    chain->setFilterType (2);
    chain->setCutoff (2000);
    chain->setVolume (40);
    // Lets the settings run in the chain first, so the second prepare has running filter state to
    // replace as well as stored values to keep.
    run (*chain, 4 * blockSize);

    chain->releaseResources();
    // The new rate needs a new design for the same cut-off: coefficients kept from 44100 Hz would
    // put 2000 Hz at about 2177 Hz.
    chain->prepareToPlay (blockSize, 48000.0);

    EXPECT_EQ (source.releases, 1);
    EXPECT_EQ (source.sampleRate, 48000.0);
    expectResponse (2, 2000, 48000.0, { 500, 2000, 8000 }, 0.4);
}

TEST_F (ChainFixture, NullBufferLeavesInputAndDisplaysUntouched)
{
    chain->prepareToPlay (blockSize, 44100.0);
    // Gives the meters a real level first; otherwise an update with silence could pass as no
    // change.
    run (*chain, blockSize);

    const auto pulled = source.blocksPulled;
    const float levels[] = { chain->peakMeterLeft.getLevelDb(), chain->peakMeterRight.getLevelDb(),
                             chain->rmsMeterLeft.getLevelDb(), chain->rmsMeterRight.getLevelDb() };

    // The sample count stays nonzero, so the null pointer alone must stop the call. The source
    // must not be reached, since it uses the buffer unchecked.
    chain->getNextAudioBlock (juce::AudioSourceChannelInfo (nullptr, 0, blockSize));

    EXPECT_EQ (source.blocksPulled, pulled);
    EXPECT_EQ (chain->peakMeterLeft.getLevelDb(), levels[0]);
    EXPECT_EQ (chain->peakMeterRight.getLevelDb(), levels[1]);
    EXPECT_EQ (chain->rmsMeterLeft.getLevelDb(), levels[2]);
    EXPECT_EQ (chain->rmsMeterRight.getLevelDb(), levels[3]);
}

TEST_F (ChainFixture, MetersMeasureTheBlockAfterTheGain)
{
    chain->prepareToPlay (blockSize, 44100.0);
    chain->setVolume (50);

    juce::AudioBuffer<float> buffer (2, blockSize);
    chain->getNextAudioBlock (juce::AudioSourceChannelInfo (buffer));

    // The block handed back is the one the meters saw: half the source's level.
    const auto peak = buffer.getMagnitude (0, 0, blockSize);
    // A volume of 50 halves the 0.5 sine to 0.25, which the meter should show as about -12.04 dB.
    EXPECT_NEAR (peak, 0.5 * inputAmplitude, 0.02);

    // The same -100 dB floor is passed in each comparison, so a silent block would give a finite
    // number and not minus infinity.
    EXPECT_NEAR (chain->peakMeterLeft.getLevelDb(), juce::Decibels::gainToDecibels (peak, -100.0f), 0.01);
    EXPECT_NEAR (chain->peakMeterRight.getLevelDb(), juce::Decibels::gainToDecibels (buffer.getMagnitude (1, 0, blockSize), -100.0f), 0.01);
    EXPECT_NEAR (chain->rmsMeterLeft.getLevelDb(), juce::Decibels::gainToDecibels (buffer.getRMSLevel (0, 0, blockSize), -100.0f), 0.01);
    EXPECT_NEAR (chain->rmsMeterRight.getLevelDb(), juce::Decibels::gainToDecibels (buffer.getRMSLevel (1, 0, blockSize), -100.0f), 0.01);
}

TEST_F (ChainFixture, AudioCallbackAndRedesignsAllocateNothing)
{
    if (! ScopedAllocationCount::isAvailable())
        GTEST_SKIP() << "allocation counting is not available in sanitizer builds";

    chain->prepareToPlay (blockSize, 44100.0);
    juce::AudioBuffer<float> buffer (2, blockSize);
    // One block before counting starts, so anything set up on the first callback is left out of
    // the count.
    chain->getNextAudioBlock (juce::AudioSourceChannelInfo (buffer));

    // Counting starts here, after the buffer and chain exist; an allocation in the setters counts
    // as much as one in the callback.
    ScopedAllocationCount allocations;

    for (int i = 0; i < 50; ++i)
    {
        chain->getNextAudioBlock (juce::AudioSourceChannelInfo (buffer));
        // The types cycle through 1, 2, 3 while the cut-off climbs from 100 to 14800 Hz, so each
        // pass asks for a new design and later blocks run with fades under way.
        chain->setFilterType (1 + i % 3);
        chain->setCutoff (100 + 300 * i);
        chain->setVolume (i);
    }

    EXPECT_EQ (allocations.count(), 0);
}

namespace
{
    /** A sine of `peak` on the left and of -peak on the right, one whole period to a block
        (86 Hz), so every block peaks alike and the loudest sample lies within 1e-4 of the
        peak. A non-finite peak gives a sine of 8 with that value in two samples of every fifth
        block, so blocks with it and loud blocks without it follow each other. Keeps the last
        block it handed out, since the chain works in place. */
    struct OverFullScaleSource : public juce::AudioSource
    {
        explicit OverFullScaleSource (float peakToUse) : peak (peakToUse) {}

        void prepareToPlay (int, double) override {}
        void releaseResources() override {}

        void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
        {
            const auto finitePeak = std::isfinite (peak);
            const auto scale = finitePeak ? (double) peak : 8.0;
            const auto poisoned = ! finitePeak && blocks % 5 == 2;

            for (int i = 0; i < info.numSamples; ++i)
            {
                const auto unit = std::sin (juce::MathConstants<double>::twoPi * (double) i / blockSize + 0.3);

                for (int ch = 0; ch < 2; ++ch)
                {
                    auto value = (float) ((ch == 0 ? scale : -scale) * unit);

                    if (poisoned && (i == 40 || i == 300))
                        value = peak;

                    info.buffer->setSample (ch, info.startSample + i, value);
                    last.setSample (ch, i, value);
                }
            }

            ++blocks;
        }

        float peak;
        int blocks = 0;
        juce::AudioBuffer<float> last { 2, blockSize };
    };

    bool sameBits (float a, float b)
    {
        return std::memcmp (&a, &b, sizeof (float)) == 0;
    }
}

TEST (OutputStage, WhatLeavesIsFiniteAndWithinFullScaleWhileTheDisplaysShowTheFilesOwnLevel)
{
    const auto inf = std::numeric_limits<float>::infinity();
    const float peaks[] = { 0.5f, 1.0f, 1.0001f, 8.0f, 500.0f, 1.0e30f, inf, -inf, std::numeric_limits<float>::quiet_NaN() };
    const double volumes[] = { 0, 1, 12, 50, 100 };
    constexpr int numBlocks = 40;
    constexpr double fs = 44100.0;

    for (auto peak : peaks)
        for (auto volume : volumes)
            [&] {
                SCOPED_TRACE ("input peak " + juce::String (peak) + " at volume " + juce::String (volume));

                OverFullScaleSource source (peak);
                DSPAudioBlocks chain (&source, OutputClock::instance());
                chain.setVolume (volume);
                chain.prepareToPlay (blockSize, fs);

                // The same filter and gain without what follows them: what the chain made of the
                // input before the output stage.
                DSPProcessBase unlimited;
                unlimited.volumeGain = chain.processor.volumeGain;
                unlimited.prepare ({ fs, (juce::uint32) blockSize, 2 });

                juce::AudioBuffer<float> buffer (2, blockSize), made (2, blockSize);
                std::vector<float> madeLeft;
                int clipped = 0, silenced = 0;

                for (int b = 0; b < numBlocks; ++b)
                {
                    const auto allocations = countAllocations ([&] { chain.getNextAudioBlock (juce::AudioSourceChannelInfo (buffer)); });

                    if (b > 0 && ScopedAllocationCount::isAvailable())
                    {
                        ASSERT_EQ (allocations, 0u) << "block " << b;
                    }

                    made.makeCopyOf (source.last, true);
                    juce::dsp::AudioBlock<float> madeBlock (made);
                    unlimited.process (juce::dsp::ProcessContextReplacing<float> (madeBlock));
                    madeLeft.insert (madeLeft.end(), made.getReadPointer (0), made.getReadPointer (0) + blockSize);

                    for (int ch = 0; ch < 2; ++ch)
                        for (int i = 0; i < blockSize; ++i)
                        {
                            const auto y = buffer.getSample (ch, i);
                            const auto x = made.getSample (ch, i);
                            ASSERT_TRUE (std::isfinite (y) && y >= -1.0f && y <= 1.0f)
                                << y << " left the chain at block " << b << ", channel " << ch << ", sample " << i;

                            if (std::abs (x) <= 1.0f)
                            {
                                ASSERT_TRUE (sameBits (y, x)) << "within full scale " << x << " left as " << y
                                                              << " at block " << b << ", channel " << ch << ", sample " << i;
                                silenced += x == 0.0f ? 1 : 0;
                            }
                            else
                            {
                                ASSERT_EQ (y, x > 0.0f ? 1.0f : -1.0f) << x << " at block " << b << ", channel " << ch << ", sample " << i;
                                ++clipped;
                            }
                        }
                }

                // The table reaches every case it is meant to.
                const auto gain = (double) chain.processor.volumeGain;
                const auto loud = std::isfinite (peak) ? gain * peak : gain * 8.0;
                if (loud >= 1.0001)
                {
                    EXPECT_GT (clipped, 0);
                }
                else if (loud < 0.9999)
                {
                    EXPECT_EQ (clipped, 0);
                }

                EXPECT_EQ (silenced > 0, gain == 0.0 || ! std::isfinite (peak)) << silenced << " silent samples";

                // The displays took the block before it was clipped: the peak meters read the
                // level the filter and gain made, over full scale when it is, and the spectrum's
                // window holds those very samples.
                const auto expectedPeakDb = [&] (int ch) { return juce::Decibels::gainToDecibels (made.getMagnitude (ch, 0, blockSize), -100.0f); };
                EXPECT_NEAR (chain.peakMeterLeft.getLevelDb(), expectedPeakDb (0), 0.01);
                EXPECT_NEAR (chain.peakMeterRight.getLevelDb(), expectedPeakDb (1), 0.01);

                if (gain > 0.0)
                {
                    // The 20000 Hz low pass leaves an 86 Hz sine at its level: +18.06 dB for 8.0.
                    EXPECT_NEAR (chain.peakMeterLeft.getLevelDb(), juce::Decibels::gainToDecibels (loud), 0.01);
                }

                // JUCE's RMS sums the squares in float, which overflow past 1.8e19.
                if (loud < 1.0e18)
                {
                    EXPECT_NEAR (chain.rmsMeterLeft.getLevelDb(), juce::Decibels::gainToDecibels (made.getRMSLevel (0, 0, blockSize), -100.0f), 0.01);
                    EXPECT_NEAR (chain.rmsMeterRight.getLevelDb(), juce::Decibels::gainToDecibels (made.getRMSLevel (1, 0, blockSize), -100.0f), 0.01);
                }

                const auto gathered = SpectrumComponentProbe::fifoIndex (chain.spectrum);
                const auto* fifo = SpectrumComponentProbe::fifo (chain.spectrum);
                ASSERT_GT (gathered, 0);

                for (int i = 0; i < gathered; ++i)
                    ASSERT_TRUE (sameBits (fifo[i], madeLeft[madeLeft.size() - (size_t) gathered + (size_t) i])) << "spectrum window sample " << i;
            }();
}
