/*
 * Measures the cost of the spectrum's analysis, drawing and audio intake, and of the level meter's
 * measurement. Each benchmark builds its component and input before the timed loop, then repeats
 * one step in it. SpectrumComponentProbe sets the spectrum's internal state between steps, so that
 * the rounds do the same work.
 */
#include "layout/PanelLayout.h"
#include "analysis/LevelMeterComponent.h"
#include "analysis/SpectrumComponent.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

// Drives the spectrum's timer step and hand-off flag directly.
struct SpectrumComponentProbe
{
    // The block must hold fftSize samples: a shorter one would leave old data before the part
    // cleared here. The flag is raised last, with release order, so that whoever sees it also sees
    // the samples.
    static void loadBlock (SpectrumComponent& s, const std::vector<float>& block)
    {
        std::copy (block.begin(), block.end(), std::begin (s.fftData));
        std::fill (std::begin (s.fftData) + SpectrumComponent::fftSize, std::end (s.fftData), 0.0f);
        s.blockReady.store (true, std::memory_order_release);
    }

    // Lowers the flag as if the block had been analysed, so that the next intake does not find it
    // still raised.
    static void takeBlock (SpectrumComponent& s) { s.blockReady.store (false, std::memory_order_release); }
    static void tick (SpectrumComponent& s) { s.timerCallback(); }

    static void setLevels (SpectrumComponent& s)
    {
        // The values climb in steps of 5 from -95 (k = 0) to -5 (k = 18), then start again at k =
        // 19. Current and target are set alike, which leaves no ramp under way.
        for (int k = 0; k < SpectrumComponent::bandCount; ++k)
            s.bands[k].smoother.setCurrentAndTargetValue (-95.0f + (float) (k % 19) * 5.0f);
    }
};

namespace
{
    std::vector<float> music (int numSamples)
    {
        // The fixed seed gives the same samples in each run, so that timings can be compared.
        juce::Random random (42);
        std::vector<float> v ((size_t) numSamples);

        // At 44100 Hz the two sines lie near 218 Hz and 3.3 kHz. The peak stays below 0.5 + 0.2 +
        // 0.025 = 0.725, short of full scale.
        for (int i = 0; i < numSamples; ++i)
            v[(size_t) i] = 0.5f * std::sin (0.031f * (float) i) + 0.2f * std::sin (0.47f * (float) i) + 0.05f * (random.nextFloat() - 0.5f);

        return v;
    }

    juce::AudioBuffer<float> stereoBlock (int numSamples)
    {
        const auto samples = music (numSamples);
        juce::AudioBuffer<float> buffer (2, numSamples);

        for (int ch = 0; ch < 2; ++ch)
            buffer.copyFrom (ch, 0, samples.data(), numSamples);

        return buffer;
    }

    /** One timer tick that finds a block: window, 2048-point FFT, 99 logarithms, 99 targets. */
    void analysisTick (benchmark::State& state)
    {
        SpectrumComponent spectrum { OutputClock::instance() };
        spectrum.setSampleRate (44100.0);
        const auto block = music (SpectrumComponent::fftSize);

        for (auto _ : state)
        {
            // Loaded anew each round, so that each tick finds a block; the copying is part of the
            // measured time.
            SpectrumComponentProbe::loadBlock (spectrum, block);
            SpectrumComponentProbe::tick (spectrum);
        }
    }
    BENCHMARK (analysisTick);

    /** One drawSpectrum into the panel-sized image: field, smoothing step, 99 gradient bars. */
    void drawSpectrum (benchmark::State& state)
    {
        SpectrumComponent spectrum { OutputClock::instance() };
        spectrum.setSampleRate (44100.0);
        juce::Image image (juce::Image::ARGB, PanelLayout::width, PanelLayout::height, true);
        juce::Graphics g (image);

        for (auto _ : state)
        {
            // Drawing moves the smoothing on, so the levels are put back before each round.
            SpectrumComponentProbe::setLevels (spectrum);
            spectrum.drawSpectrum (g);
        }
    }
    BENCHMARK (drawSpectrum);

    /** The audio-thread intake, per sample, with every completed FIFO handed over. */
    void spectrumIntake (benchmark::State& state)
    {
        SpectrumComponent spectrum { OutputClock::instance() };
        const auto blockSize = (int) state.range (0);
        auto buffer = stereoBlock (blockSize);
        // Only points to the buffer, which must outlive it, and covers all its samples.
        const juce::AudioSourceChannelInfo info (buffer);

        for (auto _ : state)
        {
            spectrum.getNextAudioBlock (info);
            SpectrumComponentProbe::takeBlock (spectrum);
        }

        // Counts sample positions, not channels: a round of 512 stereo samples adds 512.
        state.SetItemsProcessed ((int64_t) state.iterations() * blockSize);
    }
    BENCHMARK (spectrumIntake)->Arg (512);

    /** One meter's measurement, per sample: kind 2 (peak) and 3 (RMS). */
    void meterMeasureBlock (benchmark::State& state)
    {
        LevelMeterComponent meter { OutputClock::instance() };
        meter.prepare (44100.0, 0.1f);
        const auto kind = (LevelMeterComponent::Kind) state.range (0);
        const auto blockSize = (int) state.range (1);
        auto buffer = stereoBlock (blockSize);
        const juce::AudioSourceChannelInfo info (buffer);

        for (auto _ : state)
        {
            meter.measureBlock (info, kind, 0);
            // Uses the result, so that the compiler cannot drop the measurement as dead code.
            benchmark::DoNotOptimize (meter.getLevelDb());
        }

        state.SetItemsProcessed ((int64_t) state.iterations() * blockSize);
    }
    // The order matters: range (0) is the kind, range (1) the block size.
    BENCHMARK (meterMeasureBlock)->Args ({ (int) LevelMeterComponent::Kind::peak, 512 })->Args ({ (int) LevelMeterComponent::Kind::rms, 512 });
} // namespace
