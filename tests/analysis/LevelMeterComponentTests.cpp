/*
 * Checks how a level meter turns audio blocks into a decibel level, a release that falls over
 * time, and a drawn bar. Helpers build two-channel buffers from a function of the sample index,
 * pass them to measureBlock, and work out the expected peak, RMS, bar height and colour
 * independently of the meter. A measurement moves the level that getLevelDb returns, but the
 * painted bar follows only when timerCallback runs, so a test must tick before it expects a new
 * bar. A rise is taken at once; a fall follows the ramp set by prepare, or is immediate without
 * one.
 */
#include "layout/PanelLayout.h"
#include "support/AllocationCounter.h"
#include "support/GradientExpectation.h"

#include "analysis/LevelMeterComponent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

// Reaches the meter's release ramp.
struct LevelMeterComponentProbe
{
    // Returns a reference, so the caller decides: keeping it shows the ramp as the meter moves it,
    // while copying it gives a ramp that can be stepped without disturbing the meter.
    static juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>& smoother (LevelMeterComponent& m) { return m.levelSmoother; }
};

namespace
{
    constexpr double twoPi = 6.283185307179586;

    // Calls the function once per channel for each index, so it must depend on the index alone for
    // both channels to carry the same signal. Values are narrowed to float here, which is why
    // expected levels are computed from the buffer and not from the function.
    juce::AudioBuffer<float> makeBuffer (int numSamples, const std::function<double (int)>& sample)
    {
        juce::AudioBuffer<float> buffer (2, numSamples);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < numSamples; ++i)
                buffer.setSample (ch, i, (float) sample (i));

        return buffer;
    }

    // Zero samples are allowed and give an empty block; a single sample is enough to set a level
    // or start a fall.
    juce::AudioBuffer<float> constant (int numSamples, double value)
    {
        return makeBuffer (numSamples, [value] (int) { return value; });
    }

    // Moves the level only, as the audio thread would; the bar stays as it was until a tick. The
    // buffer is taken by non-const reference because AudioSourceChannelInfo points at it and does
    // not copy it.
    void measure (LevelMeterComponent& meter, juce::AudioBuffer<float>& buffer, LevelMeterComponent::Kind kind, int channel = 0)
    {
        meter.measureBlock (juce::AudioSourceChannelInfo (buffer), kind, channel);
    }

    /** Measures, then lets the meter's timer take the level as the bar it shows. */
    void measureAndTick (LevelMeterComponent& meter, juce::AudioBuffer<float>& buffer, LevelMeterComponent::Kind kind)
    {
        measure (meter, buffer, kind);
        meter.timerCallback();
    }

    // Takes absolute values, so a negative peak counts. Silence gives log10 (0), which is minus
    // infinity, and the maximum turns that into the -100 dB floor.
    double peakDb (const juce::AudioBuffer<float>& b, int ch)
    {
        double peak = 0.0;

        for (int i = 0; i < b.getNumSamples(); ++i)
            peak = std::max (peak, std::abs ((double) b.getSample (ch, i)));

        return std::max (-100.0, 20.0 * std::log10 (peak));
    }

    // Sums in double, so rounding stays far below the tolerance the levels are compared with.
    // Silence ends at the -100 dB floor as in peakDb.
    double rmsDb (const juce::AudioBuffer<float>& b, int ch)
    {
        double sum = 0.0;

        for (int i = 0; i < b.getNumSamples(); ++i)
            sum += (double) b.getSample (ch, i) * b.getSample (ch, i);

        return std::max (-100.0, 20.0 * std::log10 (std::sqrt (sum / b.getNumSamples())));
    }

    /** Bar height in pixels of a 390-pixel meter for a level, from -100 dB (0) to +3 dB (390). */
    int expectedBar (double db)
    {
        // Truncates to whole pixels: 0 dB gives 390 * 100 / 103 = 378.6, so 378. Above +3 dB the
        // bar stays full: an amplitude of 1.5 is +3.52 dB, which would be 391 without the limit.
        return std::min (390, (int) (390.0 * (db + 100.0) / 103.0));
    }

    juce::Colour expectedMeterColour (int row)
    {
        // Rows count from the top but the gradient from the bottom, and the colour is taken at the
        // row's centre: row 389 gives 0.5 / 390, almost pure green, and row 0 gives 389.5 / 390,
        // almost pure red.
        const auto proportion = (390.0 - (row + 0.5)) / 390.0;
        return expectedGradientColour ({ { 0.0, juce::Colours::green }, { 0.5, juce::Colours::yellow }, { 1.0, juce::Colours::red } }, proportion);
    }

    // The fall is linear in amplitude, not in decibels. From 0.5, 2205 samples into a ramp of 4410
    // leave 0.25, about -12 dB. At or past the ramp's end the value is zero or negative, so the
    // floor is returned without taking a logarithm.
    double levelAfterFall (double from, int samplesSinceFallStarted, int rampLength)
    {
        const auto value = from * (1.0 - (double) samplesSinceFallStarted / rampLength);
        return value > 0.0 ? std::max (-100.0, 20.0 * std::log10 (value)) : -100.0;
    }

    // One unchanging signal with the way it is measured. The bar height is written out as a number
    // so that a mistake shared by the meter and the decibel helpers would still show.
    struct SteadyCase
    {
        const char* name;
        std::function<double (int)> signal;
        LevelMeterComponent::Kind kind;
        int namedBar; // the bar height the level must give
    };

    std::vector<SteadyCase> steadyCases()
    {
        // 400 samples: four whole periods of a 441 Hz sine at 44100 Hz, peaks on samples.
        const auto sine = [] (int i) { return std::sin (twoPi * i / 100.0); };

        // The sine has an RMS of 1 / sqrt (2), or -3.01 dB, hence 367. The -20 dB case has one
        // negative sample of -0.1 among samples of 0.01, so a peak that ignored the sign would
        // read -40 dB instead. A constant's RMS is the constant itself, so -50 dB gives 189.
        return {
            { "full-scale sine, peak", sine, LevelMeterComponent::Kind::peak, 378 },
            { "full-scale sine, RMS", sine, LevelMeterComponent::Kind::rms, 367 },
            { "magnitude 1.5, peak", [] (int i) { return i % 2 == 0 ? 1.5 : -1.5; }, LevelMeterComponent::Kind::peak, 390 },
            { "-20 dB, peak", [] (int i) { return i == 7 ? -0.1 : 0.01; }, LevelMeterComponent::Kind::peak, 302 },
            { "-50 dB, RMS", [] (int) { return std::pow (10.0, -50.0 / 20.0); }, LevelMeterComponent::Kind::rms, 189 },
        };
    }
} // namespace

TEST (LevelMeterComponent, StartsEmptyWithItsTimerRunning)
{
    LevelMeterComponent meter { OutputClock::instance() };
    meter.setBounds (0, 0, 19, 390);

    EXPECT_FLOAT_EQ (meter.getLevelDb(), -100.0f);
    EXPECT_TRUE (meter.isTimerRunning());
    EXPECT_EQ (meter.getTimerInterval(), 40);

    const auto image = meter.createComponentSnapshot (meter.getLocalBounds(), true, 1.0f);

    // Steps of 3 rows and 6 columns keep the check quick and still include both edge columns, 0
    // and 18.
    for (int y = 0; y < 390; y += 3)
        for (int x = 0; x < 19; x += 6)
            ASSERT_EQ (image.getPixelAt (x, y), juce::Colour (juce::Colours::black)) << x << ", " << y;
}

TEST (LevelMeterComponent, SteadySignalsReadTheirLevelOnBothChannels)
{
    for (const auto& c : steadyCases())
    {
        SCOPED_TRACE (c.name);
        auto buffer = makeBuffer (400, c.signal);

        for (int channel : { 0, 1 })
        {
            // A new meter for each channel starts at the floor, so the level read comes from this
            // one measurement and not from a release still running.
            LevelMeterComponent meter { OutputClock::instance() };
            meter.prepare (44100.0, 0.1f);
            measure (meter, buffer, c.kind, channel);

            const auto expectedDb = c.kind == LevelMeterComponent::Kind::peak ? peakDb (buffer, channel) : rmsDb (buffer, channel);
            EXPECT_NEAR (meter.getLevelDb(), expectedDb, 1e-3) << "channel " << channel;
            EXPECT_EQ (expectedBar (meter.getLevelDb()), c.namedBar) << "channel " << channel;
        }
    }
}

TEST (LevelMeterComponent, BarIsDrawnAtTheLevelsHeightWithTheGradient)
{
    const auto black = juce::Colour (juce::Colours::black);

    for (const auto& c : steadyCases())
    {
        SCOPED_TRACE (c.name);
        LevelMeterComponent meter { OutputClock::instance() };
        meter.setBounds (PanelLayout::rmsMeterLeft);
        auto buffer = makeBuffer (400, c.signal);
        measureAndTick (meter, buffer, c.kind);

        const auto image = meter.createComponentSnapshot (meter.getLocalBounds(), true, 1.0f);
        // The bar stands on the bottom edge, so a height of 378 has its highest lit row at 390 -
        // 378 = 12.
        const auto top = 390 - c.namedBar;

        for (int x : { 0, 9, 18 })
        {
            for (int row : { top, (top + 389) / 2, 389 })
                EXPECT_TRUE (pixelNear (image, x, row, expectedMeterColour (row), 6));

            // A full bar has its top at row 0, with no row above it to be black.
            if (top > 0)
            {
                EXPECT_EQ (image.getPixelAt (x, top - 1), black) << "x " << x;
            }
        }
    }
}

TEST (LevelMeterComponent, GradientRunsGreenYellowRed)
{
    LevelMeterComponent meter { OutputClock::instance() };
    meter.setBounds (0, 0, 19, 390);
    // An amplitude of 1.5 is above +3 dB and fills the meter, so the whole gradient can be seen.
    // Row 195 lies at 0.4987 of the height, next to the yellow stop.
    auto loud = constant (64, 1.5);
    measureAndTick (meter, loud, LevelMeterComponent::Kind::peak);
    const auto image = meter.createComponentSnapshot (meter.getLocalBounds(), true, 1.0f);

    for (auto c : { RowColour { 389, juce::Colours::green }, RowColour { 195, juce::Colours::yellow }, RowColour { 0, juce::Colours::red } })
        EXPECT_TRUE (pixelNear (image, 9, c.row, c.colour, 8));
}

TEST (LevelMeterComponent, PaintsShowTheBarTheLastTickTook)
{
    // The level moves on the audio thread between ticks; what a paint shows moves only with a
    // tick, which repaints the rows that changed.
    LevelMeterComponent meter { OutputClock::instance() };
    meter.setBounds (0, 0, 19, 390);
    auto loud = constant (64, 1.0);
    auto silence = constant (64, 0.0);
    // Finds the first row from the top that is not black in the middle column, or 390 when the
    // meter is empty. Each call paints afresh, so it shows what a repaint between ticks would
    // show.
    const auto barTop = [&meter] {
        const auto image = meter.createComponentSnapshot (meter.getLocalBounds(), true, 1.0f);

        for (int y = 0; y < 390; ++y)
            if (image.getPixelAt (9, y) != juce::Colour (juce::Colours::black))
                return y;

        return 390;
    };

    measure (meter, loud, LevelMeterComponent::Kind::peak);
    EXPECT_EQ (barTop(), 390) << "no tick yet: the empty meter";

    meter.timerCallback();
    EXPECT_EQ (barTop(), 390 - 378) << "0 dB after the tick";

    measure (meter, silence, LevelMeterComponent::Kind::peak); // no ramp prepared: falls at once
    // Confirms that the level has already fallen; otherwise the unchanged bar below would prove
    // nothing.
    ASSERT_FLOAT_EQ (meter.getLevelDb(), -100.0f);
    EXPECT_EQ (barTop(), 390 - 378) << "still the tick's bar";

    meter.timerCallback();
    EXPECT_EQ (barTop(), 390);
}

TEST (LevelMeterComponent, PrepareSetsTheReleaseRampLength)
{
    struct Case
    {
        double rate;
        float release;
        int samples;
    };

    for (auto c : { Case { 44100.0, 0.1f, 4410 }, Case { 44100.0, 0.5f, 22050 }, Case { 48000.0, 0.1f, 4800 }, Case { 48000.0, 0.5f, 24000 } })
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, " << c.release << " s");
        LevelMeterComponent meter { OutputClock::instance() };
        meter.prepare (c.rate, c.release);

        auto full = constant (1, 1.0);
        auto silent = constant (1, 0.0);
        measure (meter, full, LevelMeterComponent::Kind::peak);
        // This block only starts the fall and does not advance it, so the whole ramp is still
        // ahead when it is counted.
        measure (meter, silent, LevelMeterComponent::Kind::peak);

        // A copy, since auto drops the reference: stepping it leaves the meter's own ramp alone.
        auto ramp = LevelMeterComponentProbe::smoother (meter);
        int steps = 0;

        // The limit lies well above the longest ramp here, 24000, and ends the loop with a failed
        // count if the ramp never finishes.
        while (ramp.isSmoothing() && steps < 100000)
        {
            ramp.getNextValue();
            ++steps;
        }

        EXPECT_EQ (steps, c.samples);
        // The float 0.1f is slightly more than 0.1, so 0.1f * 44100 comes just above 4410 and
        // floors to 4410, not 4409.
        EXPECT_EQ (steps, (int) std::floor ((double) c.release * c.rate));
    }
}

TEST (LevelMeterComponent, ReleaseFallsLinearlyInAmplitudeThenShowsTheFloor)
{
    struct Case
    {
        LevelMeterComponent::Kind kind;
        float release;
        int blockSize;
    };

    constexpr double level = 0.5;

    // In both cases a block is a tenth of the ramp: 441 of 4410 samples, and 2205 of 22050.
    for (auto c : { Case { LevelMeterComponent::Kind::peak, 0.1f, 441 }, Case { LevelMeterComponent::Kind::rms, 0.5f, 2205 } })
    {
        SCOPED_TRACE ((int) c.kind);
        const auto rampLength = (int) std::floor ((double) c.release * 44100.0);

        LevelMeterComponent meter { OutputClock::instance() };
        meter.prepare (44100.0, c.release);

        auto steady = constant (c.blockSize, level);
        auto silent = constant (c.blockSize, 0.0);
        measure (meter, steady, c.kind);
        EXPECT_NEAR (meter.getLevelDb(), 20.0 * std::log10 (level), 1e-4);

        // The first silent block starts the fall; the level still stands where it was.
        measure (meter, silent, c.kind);
        EXPECT_NEAR (meter.getLevelDb(), 20.0 * std::log10 (level), 1e-4);

        // The ramp reaches zero at block 10; blocks 11 and 12 check that the level then stays on
        // the floor.
        for (int block = 1; block <= 12; ++block)
        {
            measure (meter, silent, c.kind);
            EXPECT_NEAR (meter.getLevelDb(), levelAfterFall (level, block * c.blockSize, rampLength), 0.01) << "block " << block;
        }

        EXPECT_FLOAT_EQ (meter.getLevelDb(), -100.0f);
    }
}

TEST (LevelMeterComponent, EqualMeasurementEndsARunningRamp)
{
    LevelMeterComponent meter { OutputClock::instance() };
    meter.prepare (44100.0, 0.1f);

    auto steady = constant (441, 0.5);
    auto silent = constant (441, 0.0);
    measure (meter, steady, LevelMeterComponent::Kind::peak);
    measure (meter, silent, LevelMeterComponent::Kind::peak);
    measure (meter, silent, LevelMeterComponent::Kind::peak);
    // The first silent block starts the fall and the next two advance it by 882 of 4410 samples,
    // so the level is now about 0.5 * 0.8 = 0.4, with the ramp still running.
    measure (meter, silent, LevelMeterComponent::Kind::peak);

    auto& smoother = LevelMeterComponentProbe::smoother (meter);
    ASSERT_TRUE (smoother.isSmoothing());
    // Read before the next measurement, because the smoother is the meter's own and changes with
    // it.
    const auto current = (double) smoother.getCurrentValue();

    // The value came from a float, so it goes back into the buffer exactly and the measured peak
    // equals the ramp's present value.
    auto same = constant (441, current);
    measure (meter, same, LevelMeterComponent::Kind::peak);
    EXPECT_FALSE (smoother.isSmoothing());
    EXPECT_NEAR (meter.getLevelDb(), 20.0 * std::log10 (current), 1e-4);

    // A fresh fall from there takes the whole release time again.
    measure (meter, silent, LevelMeterComponent::Kind::peak);

    for (int block = 1; block <= 10; ++block)
    {
        measure (meter, silent, LevelMeterComponent::Kind::peak);
        EXPECT_NEAR (meter.getLevelDb(), levelAfterFall (current, block * 441, 4410), 0.01) << "block " << block;
    }
}

TEST (LevelMeterComponent, ApproximatelyEqualLowerMeasurementDoesNotRestartTheRamp)
{
    LevelMeterComponent meter { OutputClock::instance() };
    meter.prepare (44100.0, 0.1f);

    auto high = constant (441, 0.5);
    auto low = constant (441, 0.25);
    // The closest float below 0.25: lower than the ramp's target, but by too little to count as a
    // new one.
    auto nearlyLow = constant (441, (double) std::nextafter (0.25f, 0.0f));
    measure (meter, high, LevelMeterComponent::Kind::peak);
    measure (meter, low, LevelMeterComponent::Kind::peak); // falls from 0.5 towards 0.25

    for (int block = 1; block <= 5; ++block)
    {
        measure (meter, nearlyLow, LevelMeterComponent::Kind::peak);
        // One unbroken fall covers 0.25 in 4410 samples, so after block 5 the level is 0.5 - 0.125
        // = 0.375. Restarting the ramp at each block would leave the level higher than this.
        EXPECT_NEAR (meter.getLevelDb(), 20.0 * std::log10 (0.5 - 0.25 * block * 441 / 4410.0), 0.001) << "block " << block;
    }
}

TEST (LevelMeterComponent, WithoutARampAFallIsImmediate)
{
    // prepare is deliberately left out, so there is no release time and the second block's 0.01 is
    // read at once as -40 dB.
    LevelMeterComponent meter { OutputClock::instance() };
    auto full = constant (256, 1.0);
    auto quiet = constant (256, 0.01);
    measure (meter, full, LevelMeterComponent::Kind::peak);
    measure (meter, quiet, LevelMeterComponent::Kind::peak);
    EXPECT_NEAR (meter.getLevelDb(), -40.0, 1e-3);
}

TEST (LevelMeterComponent, NothingToMeasureReadsZero)
{
    struct Case
    {
        const char* name;
        LevelMeterComponent::Kind kind;
        int channel;
        bool clearBuffer;
        int numSamples;
    };

    // Covers kinds other than peak and RMS, channels outside the buffer's two (0 and 1), cleared
    // buffers and blocks with no samples. Each must count as a measurement of zero.
    for (auto c : { Case { "kind 4", LevelMeterComponent::Kind (4), 0, false, 256 },
                    Case { "kind 0", LevelMeterComponent::Kind (0), 0, false, 256 },
                    Case { "kind 1", LevelMeterComponent::Kind (1), 0, false, 256 },
                    Case { "kind -1", LevelMeterComponent::Kind (-1), 0, false, 256 },
                    Case { "peak of channel 2", LevelMeterComponent::Kind::peak, 2, false, 256 },
                    Case { "RMS of channel -1", LevelMeterComponent::Kind::rms, -1, false, 256 },
                    Case { "peak of a cleared buffer", LevelMeterComponent::Kind::peak, 0, true, 256 },
                    Case { "RMS of a cleared buffer", LevelMeterComponent::Kind::rms, 0, true, 256 },
                    Case { "peak of an empty block", LevelMeterComponent::Kind::peak, 0, false, 0 },
                    Case { "RMS of an empty block", LevelMeterComponent::Kind::rms, 0, false, 0 } })
    {
        SCOPED_TRACE (c.name);
        LevelMeterComponent meter { OutputClock::instance() };
        auto full = constant (256, 1.0);
        // Brings the level up to 0 dB first, so that reading the floor afterwards shows the block
        // was taken as zero and not ignored. Without prepare the drop needs no further blocks.
        measure (meter, full, LevelMeterComponent::Kind::peak);
        ASSERT_NEAR (meter.getLevelDb(), 0.0, 1e-6);

        auto block = constant (c.numSamples, 1.0);

        if (c.clearBuffer)
            block.clear();

        measure (meter, block, c.kind, c.channel);
        EXPECT_FLOAT_EQ (meter.getLevelDb(), -100.0f);
    }
}

TEST (LevelMeterComponent, MeasuringDoesNotAllocate)
{
    if (! ScopedAllocationCount::isAvailable())
        GTEST_SKIP() << "allocation counting is not available in sanitizer builds";

    // Makes an allocation on purpose to show that the counter works; without this, the zero
    // expected below could come from a counter that counts nothing.
    ASSERT_GT (countAllocations ([] { auto v = std::make_unique<std::vector<float>> (100); ASSERT_NE (v->data(), nullptr); }), 0u);

    LevelMeterComponent meter { OutputClock::instance() };
    meter.prepare (44100.0, 0.1f);
    // The buffers and the meter are set up before counting starts, since building them may
    // allocate.
    auto loud = makeBuffer (512, [] (int i) { return std::sin (0.05 * i); });
    auto silent = constant (512, 0.0);

    EXPECT_EQ (countAllocations ([&] {
                   for (int round = 0; round < 20; ++round)
                   {
                       // Kind 4 and channel 5 take the paths with nothing to measure, which must
                       // not allocate either.
                       for (auto kind : { LevelMeterComponent::Kind::peak, LevelMeterComponent::Kind::rms, LevelMeterComponent::Kind (4) })
                       {
                           for (int channel : { 0, 1, 5 })
                           {
                               // One loud round followed by two silent ones makes the level rise,
                               // start to fall and go on falling, so these paths are all counted.
                               measure (meter, round % 3 == 0 ? loud : silent, kind, channel);
                           }
                       }
                   }
               }),
               0u);
}
