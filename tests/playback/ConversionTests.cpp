#include "PlaybackTestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
    constexpr double amplitude = 0.5; // -6 dBFS
    constexpr double twoPi = juce::MathConstants<double>::twoPi;

    struct RatePair
    {
        double fileRate, deviceRate;
    };

    // Every file rate the program is asked to convert to the common device rates.
    const RatePair ratePairs[] = { { 8000, 44100 }, { 22050, 44100 }, { 32000, 44100 }, { 48000, 44100 }, { 88200, 44100 }, { 96000, 44100 }, { 192000, 44100 }, { 44100, 48000 } };

    /** What a least-squares fit of the expected sine finds in the output, against the exact
        sine computed in double precision at the output's own sample times. */
    struct ToneFit
    {
        double levelDb;      // the tone's level relative to the file's
        double delaySamples; // how far the output lags the file's own time, in output samples
        double residualDbc;  // everything else, relative to the tone
    };

    ToneFit fitTone (const juce::AudioBuffer<float>& out, int channel, juce::int64 firstOutputSample, int start, int count,
                     double rate, double frequency)
    {
        // Normal equations of out[n] ~ a sin(w t) + b cos(w t).
        double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;

        for (int i = start; i < start + count; ++i)
        {
            const auto phase = twoPi * frequency * (double) (firstOutputSample + i) / rate;
            const auto s = std::sin (phase), c = std::cos (phase), y = (double) out.getSample (channel, i);
            ss += s * s;
            cc += c * c;
            sc += s * c;
            ys += y * s;
            yc += y * c;
        }

        const auto determinant = ss * cc - sc * sc;
        const auto a = (ys * cc - yc * sc) / determinant;
        const auto b = (yc * ss - ys * sc) / determinant;

        double residual = 0;

        for (int i = start; i < start + count; ++i)
        {
            const auto phase = twoPi * frequency * (double) (firstOutputSample + i) / rate;
            const auto e = (double) out.getSample (channel, i) - a * std::sin (phase) - b * std::cos (phase);
            residual += e * e;
        }

        const auto level = std::hypot (a, b);
        const auto residualRms = std::sqrt (residual / count);

        // a sin + b cos = level sin (phase + atan2 (b, a)): a lag shows as a negative angle.
        return { 20.0 * std::log10 (level / amplitude),
                 -std::atan2 (b, a) / (twoPi * frequency) * rate,
                 20.0 * std::log10 (residualRms / (level / std::sqrt (2.0))) };
    }

    double dbOf (double ratio) { return 20.0 * std::log10 (ratio); }

    // Frequencies checked where both rates carry them: up to 20 kHz, and at a lower rate up to
    // the same share of its band as 20 kHz is of 44.1 kHz's.
    std::vector<double> carriedFrequencies (const RatePair& pair)
    {
        std::vector<double> carried;
        const auto limit = juce::jmin (20000.0, 20000.0 / 44100.0 * juce::jmin (pair.fileRate, pair.deviceRate));

        for (auto f : { 20.0, 997.0, 3000.0, 3628.0, 7000.0, 10000.0, 14512.0, 15000.0, 20000.0 })
            if (f <= limit)
                carried.push_back (f);

        return carried;
    }
}

// The output is the file's sine at the device's rate: level, timing and nothing else.
TEST (Conversion, TonesComeOutCleanAtTheirLevelAndTime)
{
    for (const auto& pair : ratePairs)
    {
        for (auto frequency : carriedFrequencies (pair))
        {
            SCOPED_TRACE (juce::String (pair.fileRate) + " Hz file on a " + juce::String (pair.deviceRate) + " Hz device, "
                          + juce::String (frequency) + " Hz");

            const auto fileSamples = (int) pair.fileRate * 2;
            ConvertedMemoryFile file (makeSine (2, fileSamples, pair.fileRate, frequency, amplitude, 3),
                                      pair.fileRate, pair.deviceRate, juce::AudioChannelSet::stereo());
            ASSERT_FALSE (file.converted->passesThrough());

            const auto outSamples = (int) pair.deviceRate * 2;
            const auto out = file.pull (outSamples);

            // The abrupt start and end of the file ring; the middle second is measured.
            const auto start = (int) pair.deviceRate / 2, count = (int) pair.deviceRate;

            for (int channel = 0; channel < 2; ++channel)
            {
                const auto fit = fitTone (out, channel, 0, start, count, pair.deviceRate, frequency);
                EXPECT_LE (fit.residualDbc, -110.0);
                EXPECT_NEAR (fit.levelDb, 0.0, juce::approximatelyEqual (frequency, 997.0) ? 0.01 : 0.1);
                EXPECT_NEAR (fit.delaySamples, 0.0, 0.01);
            }
        }
    }
}

// What lies above the device's Nyquist frequency is removed, not folded back into the band.
TEST (Conversion, ToneAboveTheDeviceBandLeavesNoImage)
{
    const struct
    {
        double fileRate, frequency;
    } cases[] = { { 48000, 23000 }, { 96000, 30000 }, { 192000, 45000 }, { 88200, 33000 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.frequency) + " Hz in a " + juce::String (c.fileRate) + " Hz file");
        ConvertedMemoryFile file (makeSine (2, (int) c.fileRate * 2, c.fileRate, c.frequency, amplitude, 3),
                                  c.fileRate, 44100, juce::AudioChannelSet::stereo());
        const auto out = file.pull (88200);
        const auto rms = (double) out.getRMSLevel (0, 22050, 44100);
        EXPECT_LE (dbOf (rms / (amplitude / std::sqrt (2.0))), -110.0);
    }
}

// A seek lands on the same samples a conversion that never seeks gives: the converter's
// delay is primed away, so the output stays on the file's own time.
TEST (Conversion, SeekingGivesTheSamplesOfAnUninterruptedConversion)
{
    for (const auto& pair : ratePairs)
    {
        SCOPED_TRACE (juce::String (pair.fileRate) + " -> " + juce::String (pair.deviceRate));

        // Noise, so any misalignment or unsettled filter shows in every sample.
        const auto fileSamples = (int) pair.fileRate * 3;
        juce::AudioBuffer<float> noise (2, fileSamples);
        juce::Random random (7);

        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < fileSamples; ++i)
                noise.setSample (channel, i, random.nextFloat() - 0.5f);

        ConvertedMemoryFile file (noise, pair.fileRate, pair.deviceRate, juce::AudioChannelSet::stereo());
        const auto outLength = (int) file.converted->getTotalLength();
        const auto whole = file.pull (outLength);

        const juce::int64 seeks[] = { 1, 147, 12345, outLength / 2 + 3, 0, outLength - 1000 };

        for (auto position : seeks)
        {
            SCOPED_TRACE ("seek to " + juce::String (position));
            file.converted->setNextReadPosition (position);
            EXPECT_EQ (file.converted->getNextReadPosition(), position);

            const auto count = (int) juce::jmin ((juce::int64) 1000, outLength - position);
            const auto part = file.pull (count, 256);
            EXPECT_EQ (file.converted->getNextReadPosition(), position + count);

            float largest = 0.0f;

            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < count; ++i)
                    largest = juce::jmax (largest, std::abs (part.getSample (channel, i) - whole.getSample (channel, (int) position + i)));

            EXPECT_LE (dbOf (largest / 0.5), -110.0);
        }
    }
}

// The length in output samples covers exactly the output samples that fall inside the file.
TEST (Conversion, LengthIsTheFilesInTheDevicesSamples)
{
    const struct
    {
        double fileRate, deviceRate;
        juce::int64 fileSamples, expected;
    } cases[] = {
        { 48000, 44100, 48000, 44100 },
        { 48000, 44100, 1, 1 },
        { 48000, 44100, 161, 148 },
        { 96000, 44100, 96001, 44101 },
        { 44100, 48000, 44100, 48000 },
        { 8000, 44100, 8001, 44106 },
    };

    for (const auto& c : cases)
    {
        ConvertedMemoryFile file (makeSine (2, (int) c.fileSamples, c.fileRate, 440, amplitude, 3),
                                  c.fileRate, c.deviceRate, juce::AudioChannelSet::stereo());
        EXPECT_EQ (file.converted->getTotalLength(), c.expected) << c.fileRate << " -> " << c.deviceRate << ", " << c.fileSamples;
    }
}

// At the device's rate a mono or stereo file is what the reader gives, bit for bit.
TEST (Conversion, FileAtTheDeviceRatePassesThroughUntouched)
{
    for (int channels : { 1, 2 })
    {
        juce::AudioBuffer<float> audio (channels, 10000);
        juce::Random random (3);

        for (int channel = 0; channel < channels; ++channel)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                audio.setSample (channel, i, random.nextFloat() * 2.0f - 1.0f);

        ConvertedMemoryFile file (audio, 44100, 44100, juce::AudioChannelSet::canonicalChannelSet (channels));
        EXPECT_TRUE (file.converted->passesThrough());

        file.converted->setNextReadPosition (123);
        const auto out = file.pull (5000, 300);

        for (int channel = 0; channel < 2; ++channel)
            EXPECT_EQ (std::memcmp (out.getReadPointer (channel), audio.getReadPointer (juce::jmin (channel, channels - 1), 123),
                                    5000 * sizeof (float)),
                       0)
                << channels << " channel(s), output channel " << channel;
    }
}
