/*
 * Checks the spectrum analyser by pushing known samples into its audio callback and comparing band
 * levels, smoother targets and rendered pixels with values worked out separately here. Samples
 * collect in a FIFO until a 2048-sample block is handed over and a ready flag goes up; a tick then
 * turns the block into whole-dB levels and smoother targets, and a frame moves the displayed
 * levels towards them. Most level tests therefore run in one order: set the sample rate, feed 2049
 * samples, tick, read the bands. The drawing tests set levels through the probe instead and
 * examine a snapshot of a panel that draws the bars.
 */
#include "layout/PanelLayout.h"
#include "support/AllocationCounter.h"
#include "support/GradientExpectation.h"
#include "support/ImageComparison.h"
#include "support/SpectrumComponentProbe.h"

#include "analysis/SpectrumComponent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

using Probe = SpectrumComponentProbe;

namespace
{
    constexpr int fftSize = 2048;
    constexpr double twoPi = 6.283185307179586;

    /** Feeds samples through getNextAudioBlock in blocks of blockSize, in a two-channel
        buffer whose channel 0 starts at startSample; channel 1 and the leading samples
        hold values that must never reach the FIFO. */
    void feed (SpectrumComponent& spectrum, const std::vector<float>& samples, int blockSize, int startSample = 0)
    {
        // Room for the offset plus one full block is enough, since the last block of a run can
        // only be shorter.
        juce::AudioBuffer<float> buffer (2, startSample + blockSize);

        // The loop advances by the number of samples sent, so blockSize has to be at least 1; with
        // 0 it would not end.
        for (size_t done = 0; done < samples.size();)
        {
            const auto n = (int) std::min ((size_t) blockSize, samples.size() - done);
            // Wiping the buffer removes the previous block's samples, so a short last block is
            // followed by zeros and not by old data that looks plausible.
            buffer.clear();

            for (int i = 0; i < startSample; ++i)
                buffer.setSample (0, i, -12345.0f);

            for (int i = 0; i < n; ++i)
            {
                buffer.setSample (0, startSample + i, samples[done + (size_t) i]);
                buffer.setSample (1, startSample + i, -54321.0f);
            }

            // Passing n instead of blockSize keeps the padding out of the FIFO: 2049 samples in
            // blocks of 512 arrive as four full blocks and one of a single sample.
            spectrum.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, startSample, n));
            done += (size_t) n;
        }
    }

    // Gives each sample its own position as its value, so a lost, doubled or misplaced sample
    // shows up directly. The values are exact as long as they stay within the 24-bit precision of
    // a float.
    std::vector<float> counting (int first, int count)
    {
        std::vector<float> v ((size_t) count);

        for (int i = 0; i < count; ++i)
            v[(size_t) i] = (float) (first + i);

        return v;
    }

    /** A sine of the given amplitude that completes exactly `bin` cycles in 2048 samples,
        followed by one more sample so that the block is handed over. */
    std::vector<float> binSine (int bin, double amplitude)
    {
        std::vector<float> v (fftSize + 1);

        // Because the sine repeats after 2048 samples, the extra sample at index 2048 equals
        // sample 0 up to rounding. A later block can therefore start with it and still hold the
        // same sine.
        for (size_t n = 0; n < v.size(); ++n)
            v[n] = (float) (amplitude * std::sin (twoPi * bin * (double) n / fftSize));

        return v;
    }

    /** Expected band levels for one 2048-sample block: Blackman window scaled to a sum of
        2048, a direct DFT in double precision, one bin per band, whole dB with a floor of
        -100. Bins 2048..4095 are the transform's zeroed upper half, bins beyond don't exist:
        both read as the floor. */
    struct ExpectedLevel
    {
        double exactDb;
        int level;
    };

    // The block needs at least 2048 samples; later ones are ignored. The rate must be at least 1,
    // because its whole part is used as a divisor.
    std::vector<ExpectedLevel> expectedLevels (const std::vector<float>& block, double sampleRate)
    {
        std::vector<double> window (fftSize);
        double sum = 0.0;

        for (int i = 0; i < fftSize; ++i)
        {
            // Dividing by fftSize - 1 makes the window symmetric, with both end points at 0.42 -
            // 0.5 + 0.08 = 0.
            window[(size_t) i] = 0.42 - 0.5 * std::cos (twoPi * i / (fftSize - 1)) + 0.08 * std::cos (2.0 * twoPi * i / (fftSize - 1));
            sum += window[(size_t) i];
        }

        std::vector<ExpectedLevel> result;

        for (auto frequency : SpectrumComponent::bandFrequencies)
        {
            // Integer division rounds down, so 1600 Hz at 44100 gives 3276800 / 44100 = 74.3,
            // which is bin 74. The frequency is multiplied before dividing, as dividing first
            // would lose the fraction.
            const long bin = (long) frequency * fftSize / (long) sampleRate;
            double magnitude = 0.0;

            // Bins 1024 to 2047 are still computed: for real input they mirror the lower half, and
            // bands above half the sample rate read them. From 2048 up the magnitude stays 0 and
            // ends at the floor.
            if (bin < fftSize)
            {
                std::complex<double> x;

                for (int n = 0; n < fftSize; ++n)
                    x += (double) block[(size_t) n] * window[(size_t) n] * fftSize / sum * std::polar (1.0, -twoPi * (double) bin * n / fftSize);

                magnitude = std::abs (x);
            }

            // The inner limit keeps log10 away from zero, and 1e-9 / 2048 is about -246 dB, far
            // enough down for the outer limit to turn it into -100. A constant input of 1 sums to
            // 2048 and reads 0 dB.
            const auto db = std::max (-100.0, 20.0 * std::log10 (std::max (magnitude, 1e-9) / fftSize));
            result.push_back ({ db, (int) std::round (db) });
        }

        return result;
    }

    /** The panel around the spectrum: its own background, then the spectrum on top. */
    struct SpectrumPanel : public juce::Component
    {
        static constexpr juce::uint32 background = 0xff203040;

        SpectrumPanel()
        {
            setSize (PanelLayout::width, PanelLayout::height);
            addAndMakeVisible (spectrum);
            spectrum.setBounds (PanelLayout::spectrum);
        }

        void paint (juce::Graphics& g) override
        {
            g.fillAll (juce::Colour (background));
            // The bars are drawn from the parent's paint, because the spectrum component paints
            // nothing when it is rendered by itself.
            spectrum.drawSpectrum (g);
        }

        // At scale 1 one image pixel is one layout unit, so the tests can use layout coordinates
        // as pixel positions.
        juce::Image render() { return createComponentSnapshot (getLocalBounds(), true, 1.0f); }

        SpectrumComponent spectrum { OutputClock::instance() };
    };

    // Takes the colour at the centre of a pixel row, measured upwards from the field's bottom edge
    // at 405 over its height of 390. Row 404 gives 0.5 / 390, almost pure green, and row 15 gives
    // 389.5 / 390, almost pure red.
    juce::Colour expectedBarColour (int row)
    {
        const auto proportion = (405.0 - (row + 0.5)) / 390.0;
        return expectedGradientColour ({ { 0.0, juce::Colours::green }, { 0.6, juce::Colours::yellow }, { 1.0, juce::Colours::red } }, proportion);
    }
} // namespace

//==============================================================================
TEST (SpectrumComponent, StartsEmptyWithItsTimerRunning)
{
    SpectrumComponent spectrum { OutputClock::instance() };

    EXPECT_TRUE (Probe::timerRunning (spectrum));
    EXPECT_EQ (Probe::timerInterval (spectrum), 40);
    EXPECT_FALSE (Probe::blockReady (spectrum));
    EXPECT_EQ (Probe::fifoIndex (spectrum), 0);

    for (int k = 0; k < SpectrumComponent::bandCount; ++k)
    {
        EXPECT_EQ (Probe::band (spectrum, k).binIndex, 0);
        EXPECT_EQ (Probe::band (spectrum, k).level, -100);
        EXPECT_FLOAT_EQ (Probe::band (spectrum, k).smoother.getCurrentValue(), -100.0f);
    }
}

// Repeats the mapping with integer arithmetic for all bands. At 8000 Hz, 16000 Hz lands exactly on
// 4096, the first index outside the transform data; for such bands the test asks only for an index
// outside the range, not for a particular value.
TEST (SpectrumComponent, BinIndicesFollowTheSampleRate)
{
    for (auto rate : { 44100, 48000, 96000, 8000 })
    {
        SCOPED_TRACE (rate);
        SpectrumComponent spectrum { OutputClock::instance() };
        spectrum.setSampleRate (rate);

        for (int k = 0; k < SpectrumComponent::bandCount; ++k)
        {
            const long exact = (long) SpectrumComponent::bandFrequencies[k] * 2048 / rate;
            const auto& band = Probe::band (spectrum, k);

            if (exact < 4096)
                EXPECT_EQ (band.binIndex, exact) << "band " << k;
            else
                EXPECT_FALSE (juce::isPositiveAndBelow (band.binIndex, 4096)) << "band " << k;
        }
    }
}

TEST (SpectrumComponent, NamedBinIndices)
{
    struct Case
    {
        double rate;
        int band;
        int bin;
    };

    // Literal results guard against an error shared by the formula and the code. At 44100, 20000
    // Hz gives 928.8 and so 928; at 48000 it gives 853.3 and so 853. Bands 5 and 6 share bin 5 at
    // 48000, so neighbouring bands may have equal indices.
    for (auto c : { Case { 44100, 0, 0 }, Case { 44100, 1, 1 }, Case { 44100, 2, 2 }, Case { 44100, 3, 3 }, Case { 44100, 4, 4 },
                    Case { 44100, 98, 928 }, Case { 48000, 0, 0 }, Case { 48000, 1, 1 }, Case { 48000, 2, 2 },
                    Case { 48000, 5, 5 }, Case { 48000, 6, 5 }, Case { 48000, 98, 853 } })
    {
        SpectrumComponent spectrum { OutputClock::instance() };
        spectrum.setSampleRate (c.rate);
        EXPECT_EQ (Probe::band (spectrum, c.band).binIndex, c.bin) << c.rate << " Hz, band " << c.band;
    }
}

TEST (SpectrumComponent, LevelsMatchAnIndependentTransform)
{
    // DC, three sines between bins and one above half the rate at 8000 Hz (read through
    // the mirrored bins), at different levels.
    std::vector<float> block (fftSize + 1);

    for (size_t n = 0; n < block.size(); ++n)
    {
        const auto t = (double) n;
        block[n] = (float) (0.05 + 0.4 * std::sin (twoPi * 37.3 * t / fftSize)
                            + 0.01 * std::sin (twoPi * 301.7 * t / fftSize + 0.3)
                            + 0.2 * std::sin (twoPi * 700.2 * t / fftSize + 1.1)
                            + 0.001 * std::sin (twoPi * 1600.5 * t / fftSize));
    }

    // At 44100 the highest band reads bin 928, inside the lower half. At 8000 the bands run from
    // bin 5 to bin 5120, which also covers the mirrored bins, the zeroed half and the indices past
    // the end.
    for (auto rate : { 44100.0, 8000.0 })
    {
        SCOPED_TRACE (rate);
        SpectrumComponent spectrum { OutputClock::instance() };
        spectrum.setSampleRate (rate);
        feed (spectrum, block, 512);
        ASSERT_TRUE (Probe::blockReady (spectrum));
        Probe::tick (spectrum);

        const auto expected = expectedLevels (block, rate);

        for (int k = 0; k < SpectrumComponent::bandCount; ++k)
        {
            const auto& e = expected[(size_t) k];
            const auto level = Probe::band (spectrum, k).level;

            // Only a value a hair from a rounding boundary may round either way.
            if (std::abs (std::abs (e.exactDb - std::floor (e.exactDb)) - 0.5) < 0.05)
                EXPECT_NEAR (level, e.exactDb, 0.51) << "band " << k;
            else
                EXPECT_EQ (level, e.level) << "band " << k << ", exact " << e.exactDb;

            // The target comes from the rounded level, not from the exact dB value: a level of -50
            // aims at -55 and the floor of -100 aims at -110.
            EXPECT_NEAR (Probe::band (spectrum, k).smoother.getTargetValue(), level * 1.1, 1e-4) << "band " << k;
        }
    }
}

TEST (SpectrumComponent, BandsBeyondTheTransformShowTheFloorWithoutReadingPastIt)
{
    // At 8000 Hz the bands from 16000 Hz up would read bin 4096 and beyond. The word
    // right after fftData is made to look like a huge magnitude: a read past the array
    // would show up as a level far above the floor.
    SpectrumComponent spectrum { OutputClock::instance() };
    spectrum.setSampleRate (8000.0);

    // Band 0 (20 Hz) reads bin 5 at this rate: a full-scale sine there shows it is read.
    const auto firstBin = (int) (20L * 2048 / 8000);
    // A block size of 4096 is larger than the 2049 samples, so filling the FIFO and handing it
    // over happen inside a single call.
    feed (spectrum, binSine (firstBin, 1.0), 4096);
    ASSERT_TRUE (Probe::blockReady (spectrum));

    const auto poison = 1.0e9f;
    int poisonBits;
    std::memcpy (&poisonBits, &poison, sizeof (poisonBits));
    // This overwrites the FIFO index with the bits of a float, so it has to come after the feed,
    // and nothing may be fed to this component afterwards. The bits are copied with memcpy to keep
    // their pattern instead of converting the number.
    Probe::setFifoIndex (spectrum, poisonBits);

    Probe::tick (spectrum);

    int beyond = 0;

    for (int k = 0; k < SpectrumComponent::bandCount; ++k)
    {
        if ((long) SpectrumComponent::bandFrequencies[k] * 2048 / 8000 >= 4096)
        {
            ++beyond;
            EXPECT_EQ (Probe::band (spectrum, k).level, -100) << "band " << k;
        }
    }

    // The count proves that the loop above really checked bands; without it, a condition that
    // matched none would pass unnoticed.
    EXPECT_EQ (beyond, 9); // 16000 .. 20000 Hz
    // Shows that the tick analysed the block: band 0 reads -6, so the -100 values above are
    // results and not just the starting levels.
    EXPECT_EQ (Probe::band (spectrum, 0).level, (int) std::round (20.0 * std::log10 (0.5)));
}

TEST (SpectrumComponent, UnusableSampleRatesGiveTheFloorAndNoRamp)
{
    for (auto rate : { 0.0, -44100.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
    {
        SCOPED_TRACE (rate);
        SpectrumComponent spectrum { OutputClock::instance() };
        spectrum.setSampleRate (rate);

        // A constant 1 reads 0 dB in bin 0, so bands that fell back to bin 0 at an unusable rate
        // would show 0 instead of -100.
        std::vector<float> loud (fftSize + 1, 1.0f);
        feed (spectrum, loud, 512);
        Probe::tick (spectrum);

        for (int k = 0; k < SpectrumComponent::bandCount; ++k)
        {
            EXPECT_EQ (Probe::band (spectrum, k).level, -100) << "band " << k;
            // With no usable rate there is no ramp length, so each smoother has to reach its
            // target without any steps.
            EXPECT_FALSE (Probe::band (spectrum, k).smoother.isSmoothing()) << "band " << k;
        }
    }
}

TEST (SpectrumComponent, SineCentredOnABinReadsHalfScale)
{
    // The normalised window passes half its sum for a sinusoid: 20 log10 (1024 / 2048).
    const auto expected = (int) std::round (20.0 * std::log10 (0.5));

    for (auto band : { 4, 40, 75, 98 })
    {
        SpectrumComponent spectrum { OutputClock::instance() };
        spectrum.setSampleRate (44100.0);
        const auto bin = (int) ((long) SpectrumComponent::bandFrequencies[band] * 2048 / 44100);

        // Blocks of 441 do not divide 2048, so the last call, with 285 samples, both completes the
        // FIFO and triggers the hand-over partway through.
        feed (spectrum, binSine (bin, 1.0), 441);
        Probe::tick (spectrum);

        EXPECT_EQ (Probe::band (spectrum, band).level, expected) << "band " << band;
        EXPECT_NEAR (Probe::band (spectrum, band).smoother.getTargetValue(), expected * 1.1, 1e-5) << "band " << band;
    }
}

TEST (SpectrumComponent, SilenceReadsTheFloorAndTargetsBelowIt)
{
    SpectrumComponent spectrum { OutputClock::instance() };
    spectrum.setSampleRate (44100.0);
    feed (spectrum, std::vector<float> (fftSize + 1, 0.0f), 512);
    Probe::tick (spectrum);

    // The tick lowers the flag once it has used the block, which allows the next hand-over.
    EXPECT_FALSE (Probe::blockReady (spectrum));

    for (int k = 0; k < SpectrumComponent::bandCount; ++k)
    {
        EXPECT_EQ (Probe::band (spectrum, k).level, -100);
        EXPECT_NEAR (Probe::band (spectrum, k).smoother.getTargetValue(), -110.0, 1e-4);
    }
}

TEST (SpectrumComponent, FifoHandsOverOnTheSampleAfterItFills)
{
    struct Case
    {
        int blockSize;
        int startSample;
    };

    // The sizes cover single samples, blocks that straddle the FIFO's end, an exact fill and, with
    // 5000, several wraps within one call. Start offsets other than 0 check that reading begins at
    // startSample.
    for (auto c : { Case { 1, 0 }, Case { 7, 3 }, Case { 512, 0 }, Case { 2048, 5 }, Case { 2049, 0 }, Case { 5000, 1 } })
    {
        SCOPED_TRACE (testing::Message() << "block " << c.blockSize << ", start " << c.startSample);
        SpectrumComponent spectrum { OutputClock::instance() };

        // Exactly 2048 samples leave the FIFO full with its index at 2048 and nothing handed over
        // yet; the copy waits for the next sample.
        feed (spectrum, counting (1, 2048), c.blockSize, c.startSample);
        EXPECT_FALSE (Probe::blockReady (spectrum));
        EXPECT_EQ (Probe::fifoIndex (spectrum), 2048);

        // Sample 2049 finds the FIFO full, so the block is handed over first and the sample then
        // goes into slot 0, leaving the index at 1.
        feed (spectrum, counting (2049, 1), c.blockSize, c.startSample);
        ASSERT_TRUE (Probe::blockReady (spectrum));
        EXPECT_EQ (Probe::fifoIndex (spectrum), 1);
        EXPECT_EQ (Probe::fifo (spectrum)[0], 2049.0f);

        // The pointer refers to the component's own array, so the checks further down see later
        // hand-overs through it; the vector taken below is the independent copy.
        const auto* data = Probe::fftData (spectrum);

        for (int i = 0; i < 4096; ++i)
            ASSERT_EQ (data[i], i < 2048 ? (float) (i + 1) : 0.0f) << "fftData[" << i << "]";

        // A waiting block is kept while the FIFO wraps on.
        std::vector<float> before (data, data + 4096);
        feed (spectrum, counting (2050, 10000), c.blockSize, c.startSample);

        EXPECT_TRUE (Probe::blockReady (spectrum));
        EXPECT_TRUE (std::equal (before.begin(), before.end(), data));
        // The index was 1 before these 10000 samples, and 10000 = 4 × 2048 + 1808, so it ends at
        // 1809.
        EXPECT_EQ (Probe::fifoIndex (spectrum), 10000 % 2048 + 1);

        // Once the block is taken, the next hand-off is the 2048 samples before the
        // sample that finds the FIFO full.
        Probe::setBlockReady (spectrum, false);
        const auto fed = 2049 + 10000;
        // With 12049 samples fed, five whole blocks have passed and the trigger is sample 6 × 2048
        // + 1 = 12289. The next feed sends 239 samples up to 12288, which only fills the FIFO; the
        // one after it hands over samples 10241 to 12288.
        const auto trigger = (fed / 2048 + 1) * 2048 + 1;
        feed (spectrum, counting (fed + 1, trigger - fed - 1), c.blockSize, c.startSample);
        EXPECT_FALSE (Probe::blockReady (spectrum));
        feed (spectrum, counting (trigger, 1), c.blockSize, c.startSample);
        ASSERT_TRUE (Probe::blockReady (spectrum));

        for (int i = 0; i < 2048; ++i)
            ASSERT_EQ (data[i], (float) (trigger - 2048 + i)) << "fftData[" << i << "]";
    }
}

TEST (SpectrumComponent, BlocksWithoutChannelsAreIgnored)
{
    SpectrumComponent spectrum { OutputClock::instance() };
    juce::AudioBuffer<float> empty (0, 512);
    // The call still announces 512 samples, but with no channel 0 to read from the index has to
    // stay at 0.
    spectrum.getNextAudioBlock (juce::AudioSourceChannelInfo (&empty, 0, 512));
    EXPECT_EQ (Probe::fifoIndex (spectrum), 0);
}

TEST (SpectrumComponent, RampLengthFollowsTheSampleRate)
{
    for (auto rate : { 44100.0, 48000.0, 96000.0, 20000.0, 8000.0 })
    {
        SCOPED_TRACE (rate);
        // The float 0.0001f lies slightly below 0.0001, and widening it to double keeps that
        // difference: 20000 Hz gives 1.9999999 and so 1 step, not 2. 44100 gives 4 steps, 96000
        // gives 9, and 8000 gives 0, where the target is taken at once.
        const auto expectedSteps = (int) std::floor ((double) 0.0001f * rate);

        SpectrumComponent spectrum { OutputClock::instance() };
        spectrum.setSampleRate (rate);
        feed (spectrum, std::vector<float> (fftSize + 1, 0.0f), 512);
        Probe::tick (spectrum);

        // Held by reference because getNextValue moves the smoother on; with a copy, the
        // component's own smoother would not change.
        auto& smoother = Probe::band (spectrum, 10).smoother;
        int steps = 0;

        // The limit of 100 lets a ramp that does not end fail the comparison below instead of
        // hanging the test.
        while (smoother.isSmoothing() && steps < 100)
        {
            smoother.getNextValue();
            ++steps;
        }

        EXPECT_EQ (steps, expectedSteps);
        EXPECT_NEAR (smoother.getCurrentValue(), -110.0, 1e-4);
    }
}

TEST (SpectrumComponent, BeforeAnySampleRateTargetsAreTakenAtOnce)
{
    SpectrumComponent spectrum { OutputClock::instance() };
    feed (spectrum, std::vector<float> (fftSize + 1, 0.0f), 512);
    Probe::tick (spectrum);

    for (int k = 0; k < SpectrumComponent::bandCount; ++k)
    {
        EXPECT_FALSE (Probe::band (spectrum, k).smoother.isSmoothing());
        EXPECT_NEAR (Probe::band (spectrum, k).smoother.getCurrentValue(), -110.0, 1e-4);
    }
}

TEST (SpectrumComponent, FramesEaseTowardsTheTargetAndRepeatedLevelsDoNotRestart)
{
    // Band 40 (1600 Hz) reads bin 74 at 44100 Hz; a sine there at 2 × 10^(-50/20)
    // reads -50 dB, so the target is -55 and the ramp four frames long.
    constexpr int band = 40;
    const auto bin = (int) ((long) SpectrumComponent::bandFrequencies[band] * 2048 / 44100);
    const auto block = binSine (bin, 2.0 * std::pow (10.0, -50.0 / 20.0));
    const auto steps = (int) std::floor ((double) 0.0001f * 44100.0);
    // The cast drops the fraction towards zero: over four steps the values -88.75, -77.5, -66.25
    // and -55 show as -88, -77, -66 and -55. Later frames stay at -55 because the frame number is
    // capped at the step count.
    const auto displayed = [steps] (int frame) { return (int) (-100.0 + (-55.0 + 100.0) * std::min (frame, steps) / steps); };
    const auto barTop = [] (const juce::Image& image) {
        // Band 40's bar covers x 321.9 .. 327.7: its top is the first non-black row of column 324.
        for (int y = 15; y < 405; ++y)
            if (image.getPixelAt (324, y) != juce::Colour (juce::Colours::black))
                return y;

        return 405;
    };

    struct Scenario
    {
        const char* name;
        int secondTickAfterFrame; // -1: no second tick
    };

    // The second scenario hands in the same level in the middle of the ramp. Frame 3 must still
    // show -66; a ramp restarted from -77.5 would show -71 there.
    for (auto scenario : { Scenario { "one tick", -1 }, Scenario { "same level again after two frames", 2 } })
    {
        SCOPED_TRACE (scenario.name);
        SpectrumPanel panel;
        auto& spectrum = panel.spectrum;
        spectrum.setSampleRate (44100.0);

        feed (spectrum, block, 512);
        Probe::tick (spectrum); // not showing: analyses, and the frame stays
        ASSERT_EQ (Probe::band (spectrum, band).level, -50);
        EXPECT_NEAR (Probe::band (spectrum, band).smoother.getTargetValue(), -55.0, 1e-4);
        EXPECT_EQ (Probe::frameLevel (spectrum, band), -100);

        for (int frame = 1; frame <= 6; ++frame)
        {
            Probe::frame (spectrum);
            // A frame replaces the analysed level with the smoothed one, so the -50 left by the
            // tick becomes -88 after the first frame.
            EXPECT_EQ (Probe::band (spectrum, band).level, displayed (frame)) << "frame " << frame;

            // Drawing shows the frame, however often, and moves nothing.
            const auto first = panel.render();
            const auto second = panel.render();
            EXPECT_EQ (Probe::band (spectrum, band).level, displayed (frame)) << "frame " << frame;
            EXPECT_EQ (barTop (first), barTop (second));
            // A level of -88 is a bar 12 × 3.9 = 46.8 high with its top at 358.2. One row of
            // tolerance covers the partly filled top row.
            EXPECT_NEAR (barTop (first), 405.0 - 3.9 * (displayed (frame) + 100), 1.0) << "frame " << frame;

            if (frame == scenario.secondTickAfterFrame)
            {
                // After the first hand-over the FIFO already holds one sample, the sine's repeated
                // start. Skipping the block's first sample continues the sine without a break, and
                // the remaining 2048 samples fill the FIFO and trigger the hand-over.
                feed (spectrum, std::vector<float> (block.begin() + 1, block.end()), 512);
                ASSERT_TRUE (Probe::blockReady (spectrum));
                Probe::tick (spectrum);
            }
        }
    }
}

TEST (SpectrumComponent, TimerAnalysesAReadyBlock)
{
    SpectrumComponent spectrum { OutputClock::instance() };
    spectrum.setSampleRate (44100.0);
    feed (spectrum, binSine (74, 1.0), 512);
    ASSERT_TRUE (Probe::blockReady (spectrum));

    // Running the message loop for 200 ms leaves room for several 40 ms timer periods, so the
    // analysis has to come from the timer itself; the test calls no tick.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);

    EXPECT_FALSE (Probe::blockReady (spectrum));
    EXPECT_EQ (Probe::band (spectrum, 40).level, (int) std::round (20.0 * std::log10 (0.5)));
}

TEST (SpectrumComponent, SampleRateFromAnotherThreadWaitsForTheMessageThread)
{
    enum class Then
    {
        tick,
        draw,
        messageThreadRate
    };

    struct Case
    {
        Then then;
        double appliedRate;
    };

    for (auto c : { Case { Then::tick, 96000.0 }, Case { Then::draw, 96000.0 }, Case { Then::messageThreadRate, 48000.0 } })
    {
        SpectrumPanel panel;
        auto& spectrum = panel.spectrum;
        spectrum.setSampleRate (44100.0);

        // Joining at once removes any timing from the test: what counts is which thread made the
        // call, not when it ran.
        std::thread other ([&] { spectrum.setSampleRate (96000.0); });
        other.join();

        // Still the old rate: nothing on the other thread touched the bands.
        EXPECT_EQ (Probe::band (spectrum, 98).binIndex, 20000L * 2048 / 44100);

        if (c.then == Then::tick)
            Probe::tick (spectrum);
        else if (c.then == Then::draw)
            panel.render();
        else
            spectrum.setSampleRate (48000.0);

        // If the waiting 96000 survived the later 48000, this tick would apply it and band 98
        // would read bin 426 instead of 853.
        Probe::tick (spectrum); // a rate set on the message thread replaces one still waiting

        for (int k = 0; k < SpectrumComponent::bandCount; ++k)
            EXPECT_EQ (Probe::band (spectrum, k).binIndex, (long) SpectrumComponent::bandFrequencies[k] * 2048 / (long) c.appliedRate)
                << "band " << k << ", applied " << c.appliedRate;
    }
}

TEST (SpectrumComponent, BlocksHandedAcrossThreadsAreWholeRuns)
{
    // The audio thread feeds a counting signal while this thread takes blocks as the
    // timer does: every block taken must be 2048 consecutive samples, never a mixture.
    SpectrumComponent spectrum { OutputClock::instance() };
    constexpr int totalSamples = 1 << 22; // counts stay exact in single precision
    std::atomic<bool> finished { false };

    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (1, 480);
        int next = 0;

        // The last buffer may run past totalSamples, as 480 does not divide it; the counts still
        // stay far below the limit for exact floats.
        while (next < totalSamples)
        {
            for (int i = 0; i < 480; ++i)
                buffer.setSample (0, i, (float) (next + i));

            spectrum.getNextAudioBlock (juce::AudioSourceChannelInfo (buffer));
            next += 480;
        }

        finished = true;
    });

    int blocksTaken = 0;
    float lastStart = -1.0f;

    // The finished flag is read before the ready flag, so a block handed over just before the
    // audio thread ended is still found. In the opposite order it could be missed.
    while (! finished || Probe::blockReady (spectrum))
    {
        if (! Probe::blockReady (spectrum))
        {
            std::this_thread::yield();
            continue;
        }

        const auto* data = Probe::fftData (spectrum);
        // Zero can stand for no mismatch because the comparison starts at index 1.
        int firstMismatch = 0;

        for (int i = 1; i < 2048 && firstMismatch == 0; ++i)
            if (data[i] != data[0] + (float) i)
                firstMismatch = i;

        EXPECT_EQ (firstMismatch, 0) << "block " << blocksTaken << " starting at " << data[0];
        // Blocks that fill while another is waiting are dropped, so starts need not be 2048 apart,
        // but they must rise. Starting from -1 lets the first block begin at 0.
        EXPECT_GT (data[0], lastStart);
        lastStart = data[0];
        ++blocksTaken;
        // Lowering the flag hands the array back to the audio thread, so it must come after the
        // last read of data.
        Probe::setBlockReady (spectrum, false);
    }

    audio.join();
    EXPECT_GT (blocksTaken, 0);
}

//==============================================================================
TEST (SpectrumDrawing, ComponentItselfPaintsNothing)
{
    SpectrumComponent spectrum { OutputClock::instance() };
    spectrum.setBounds (PanelLayout::spectrum.withZeroOrigin());
    // At level 0 the bars would fill the whole field, so anything the component painted by itself
    // would be easy to find.
    Probe::setAllLevels (spectrum, 0.0f);

    EXPECT_FALSE (spectrum.isOpaque());

    const auto image = spectrum.createComponentSnapshot (spectrum.getLocalBounds(), true, 1.0f);

    for (int y = 0; y < image.getHeight(); y += 13)
        for (int x = 0; x < image.getWidth(); x += 7)
            ASSERT_EQ (image.getPixelAt (x, y).getAlpha(), 0) << x << ", " << y;
}

TEST (SpectrumDrawing, BarHeightsFollowTheLevel)
{
    const auto black = juce::Colour (juce::Colours::black);

    for (auto level : { -100, -50, 0, -105 })
    {
        SCOPED_TRACE (level);
        SpectrumPanel panel;
        Probe::setAllLevels (panel.spectrum, (float) level);
        const auto image = panel.render();

        // Level -50 gives a height of 195 and a top at 210, level 0 fills the field from row 15,
        // and -105 gives -19.5, which must draw nothing.
        const auto h = 390.0 * (level + 100) / 100.0;
        const auto top = 405.0 - h;

        for (int band : { 0, 1, 49, 98 })
        {
            // A bar covers the first 0.8 of its pitch, so its middle lies at 0.4; for band 0 this
            // is 33.9, column 33.
            const auto centre = (int) (31.0 + (band + 0.4) * 720.0 / 99.0);

            // The field is black above the bar and around it.
            EXPECT_EQ (image.getPixelAt (centre, 16), level >= 0 ? expectedBarColour (16) : black) << "band " << band;

            if (h <= 0.0)
            {
                EXPECT_EQ (image.getPixelAt (centre, 404), black) << "band " << band;
                continue;
            }

            // Rounding up picks the first row the bar covers completely. At level 0 that is row
            // 15, so the row above already belongs to the panel's background and not to the black
            // field.
            const auto firstRow = (int) std::ceil (top);

            for (int row : { firstRow, (firstRow + 404) / 2, 404 })
                EXPECT_TRUE (pixelNear (image, centre, row, expectedBarColour (row), 6)) << "band " << band;

            if (firstRow > 15)
                EXPECT_EQ (image.getPixelAt (centre, firstRow - 1), black) << "band " << band;
            else
                EXPECT_EQ (image.getPixelAt (centre, firstRow - 1), juce::Colour (SpectrumPanel::background)) << "band " << band;

            // Nothing below the field's bottom edge.
            EXPECT_EQ (image.getPixelAt (centre, 405), juce::Colour (SpectrumPanel::background)) << "band " << band;
        }
    }
}

TEST (SpectrumDrawing, BarsSpanTheirPitchWithBlackGaps)
{
    SpectrumPanel panel;
    Probe::setAllLevels (panel.spectrum, 0.0f);
    const auto image = panel.render();
    const auto black = juce::Colour (juce::Colours::black);
    const auto pitch = 720.0 / 99.0;

    for (int band : { 0, 1, 50, 97, 98 })
    {
        const auto start = 31.0 + band * pitch;
        const auto end = start + 0.8 * pitch;
        const auto nextStart = start + pitch;

        for (int row : { 30, 200, 400 })
        {
            // Only columns lying wholly inside the bar are checked, since edge columns blend bar
            // and black. Band 0 ends at 36.82, so columns 31 to 35 are tested.
            for (auto x = (int) std::ceil (start); x + 1 <= (int) std::floor (end); ++x)
                EXPECT_TRUE (pixelNear (image, x, row, expectedBarColour (row), 6)) << "band " << band;

            // The same rule picks the fully black columns, such as 37 after band 0. For the last
            // band the limit is the field's right edge at 751, as no bar follows it.
            for (auto x = (int) std::ceil (end); x + 1 <= (int) std::floor (std::min (nextStart, 751.0)); ++x)
                EXPECT_EQ (image.getPixelAt (x, row), black) << "band " << band << " gap x " << x << " row " << row;
        }
    }

    // The named spans: band 0 from 31 to 36.82, band 98 from 743.73 to 749.55.
    EXPECT_NEAR (31.0 + 0.8 * pitch, 36.818182, 1e-5);
    EXPECT_NEAR (31.0 + 98 * pitch, 743.72727, 1e-5);
    EXPECT_EQ (image.getPixelAt (37, 200), black);
    EXPECT_EQ (image.getPixelAt (750, 200), black);
    EXPECT_EQ (image.getPixelAt (751, 200), juce::Colour (SpectrumPanel::background));
    EXPECT_EQ (image.getPixelAt (30, 200), juce::Colour (SpectrumPanel::background));
}

TEST (SpectrumDrawing, FullBarRunsFromGreenThroughYellowToRed)
{
    SpectrumPanel panel;
    Probe::setAllLevels (panel.spectrum, 0.0f);
    const auto image = panel.render();

    // Row 171 has its centre at 233.5 / 390 = 0.599 of the height, right beside the yellow stop at
    // 0.6. Column 33 is the middle of band 0.
    for (auto c : { RowColour { 404, juce::Colours::green }, RowColour { 171, juce::Colours::yellow }, RowColour { 15, juce::Colours::red } })
        EXPECT_TRUE (pixelNear (image, 33, c.row, c.colour, 8));
}

TEST (SpectrumDrawing, BarsAreTheGradientFilledIntoEachBarAlone)
{
    // Levels in steps that give tops at many fractions of a pixel, bars under the floor and
    // bars over full scale that reach above the field.
    const auto levelOf = [] (int band) { return -105 + (band * 37) % 131; };

    SpectrumPanel panel;
    // With every level under the floor this render is the empty field, which serves as the canvas
    // for the expected bars. It has to be taken before the real levels are set.
    Probe::setAllLevels (panel.spectrum, -105.0f);
    auto expected = panel.render();

    // The levels lie between -105 and 25, and no two bands share one because 37 and 131 have no
    // common factor. Band 1 gets -68, a height of 124.8 and a top at 280.2.
    for (int band = 0; band < SpectrumComponent::bandCount; ++band)
        Probe::band (panel.spectrum, band).smoother.setCurrentAndTargetValue ((float) levelOf (band));

    // Setting the smoothers does not change the picture by itself; a frame has to carry their
    // values into what is drawn.
    Probe::frame (panel.spectrum);
    const auto image = panel.render();

    {
        // The field without bars, then each bar on its own: green at the field's bottom edge,
        // yellow at 60 %, red at its top, the colours held beyond both ends.
        juce::Graphics g (expected);
        juce::ColourGradient gradient (juce::Colours::green, 31.0f, 405.0f, juce::Colours::red, 31.0f, 15.0f, false);
        gradient.addColour (0.6, juce::Colours::yellow);

        for (int band = 0; band < SpectrumComponent::bandCount; ++band)
        {
            const auto h = 390.0f * (float) (levelOf (band) + 100) / 100.0f;

            if (h <= 0.0f)
                continue;

            const auto pitch = 720.0f / 99.0f;
            g.setGradientFill (gradient);
            g.fillRect (juce::Rectangle<float> (31.0f + (float) band * pitch, 405.0f - h, 0.8f * pitch, h));
        }
    }

    // The Graphics context ended with the scope above, so its drawing into the expected image is
    // finished before the comparison.
    EXPECT_TRUE (testsupport::samePixels (image, expected));
}

//==============================================================================
TEST (SpectrumComponent, AudioThreadPathsDoNotAllocate)
{
    if (! ScopedAllocationCount::isAvailable())
        GTEST_SKIP() << "allocation counting is not available in sanitizer builds";

    // The counter itself must see an allocation, or this test could not fail.
    ASSERT_GT (countAllocations ([] { auto v = std::make_unique<std::vector<float>> (100); ASSERT_NE (v->data(), nullptr); }), 0u);

    SpectrumComponent spectrum { OutputClock::instance() };
    spectrum.setSampleRate (44100.0);

    // Buffer and info are built outside the counted sections, so the test's own allocations do not
    // add to the result.
    juce::AudioBuffer<float> buffer (2, 512);

    for (int i = 0; i < 512; ++i)
        buffer.setSample (0, i, (float) std::sin (0.1 * i));

    const juce::AudioSourceChannelInfo info (&buffer, 0, 512);

    // Hand-offs with the block taken each time, then the FIFO wrapping while one waits.
    EXPECT_EQ (countAllocations ([&] {
                   // Five blocks are 2560 samples, more than one FIFO length, so a new hand-over
                   // takes place between one release and the next.
                   for (int block = 0; block < 64; ++block)
                   {
                       spectrum.getNextAudioBlock (info);

                       if (block % 5 == 4)
                           Probe::setBlockReady (spectrum, false);
                   }

                   // Raising the flag by hand guarantees that a block is waiting, whatever state
                   // the first loop ended in, so the second loop only wraps the FIFO.
                   Probe::setBlockReady (spectrum, true);

                   for (int block = 0; block < 64; ++block)
                       spectrum.getNextAudioBlock (info);
               }),
               0u);

    // A rate set from a non-message thread only waits to be applied.
    std::size_t onOtherThread = 1;
    // Counting inside the thread body leaves out the cost of creating the thread. The starting
    // value of 1 would fail the check if the count were not stored.
    std::thread other ([&] { onOtherThread = countAllocations ([&] { spectrum.setSampleRate (48000.0); }); });
    other.join();
    EXPECT_EQ (onOtherThread, 0u);
}
