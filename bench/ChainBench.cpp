// Cost of the chain's audio callback per sample, next to a bare hand-written biquad and
// gain on the same buffers. The input is a pre-filled noise buffer copied into the block
// (the copy alone is measured too), so no transport or file reading is included.

#include "dsp/DSPAudioBlocks.h"

#include <benchmark/benchmark.h>

namespace
{
    constexpr int blockSize = 512;
    constexpr int numChannels = 2;
    constexpr double sampleRate = 44100.0;

    /** Copies a fixed block of noise into every block it is asked for. */
    struct PrefilledSource : public juce::AudioSource
    {
        PrefilledSource()
        {
            juce::Random random (42);

            for (int ch = 0; ch < numChannels; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    noise.setSample (ch, i, random.nextFloat() - 0.5f);
        }

        void prepareToPlay (int, double) override {}
        void releaseResources() override {}

        void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
        {
            for (int ch = 0; ch < info.buffer->getNumChannels(); ++ch)
                info.buffer->copyFrom (ch, info.startSample, noise, ch, 0, info.numSamples);
        }

        juce::AudioBuffer<float> noise { numChannels, blockSize };
    };

    /** Reports the time per sample of one channel (a stereo block has 2 x 512). */
    void setPerSampleCounter (benchmark::State& state)
    {
        constexpr auto samplesPerBlock = (double) (blockSize * numChannels);
        state.SetItemsProcessed ((int64_t) (state.iterations() * samplesPerBlock));
        state.counters["per_sample"] = benchmark::Counter (samplesPerBlock,
                                                           benchmark::Counter::kIsIterationInvariantRate
                                                               | benchmark::Counter::kInvert);
    }

    /** A source with its block buffer. */
    struct Rig
    {
        PrefilledSource source;
        juce::AudioBuffer<float> buffer { numChannels, blockSize };
        const juce::AudioSourceChannelInfo info { buffer };
    };

    /** A prepared chain on the rig's source: low pass at 1000 Hz, volume 80. */
    struct ChainRig : public Rig
    {
        ChainRig()
        {
            chain.prepareToPlay (blockSize, sampleRate);
            chain.setFilterType (DSPProcessBase::lowPass);
            chain.setCutoff (1000.0);
            chain.setVolume (80.0);
        }

        DSPAudioBlocks chain { &source, OutputClock::instance() };
    };

    void copyOnly (benchmark::State& state)
    {
        Rig rig;

        for (auto _ : state)
        {
            rig.source.getNextAudioBlock (rig.info);
            benchmark::DoNotOptimize (rig.buffer.getWritePointer (0));
            benchmark::ClobberMemory();
        }

        setPerSampleCounter (state);
    }

    /** Transposed direct form II per channel, then the gain, as plainly as it can be written. */
    void bareBiquadAndGain (benchmark::State& state)
    {
        Rig rig;

        const auto c = juce::dsp::IIR::ArrayCoefficients<float>::makeLowPass (sampleRate, 1000.0f, 0.707f);
        const float b0 = c[0] / c[3], b1 = c[1] / c[3], b2 = c[2] / c[3], a1 = c[4] / c[3], a2 = c[5] / c[3];
        const float gain = 0.8f;
        float s1[numChannels] {}, s2[numChannels] {};

        juce::ScopedNoDenormals noDenormals;

        for (auto _ : state)
        {
            rig.source.getNextAudioBlock (rig.info);

            for (int ch = 0; ch < numChannels; ++ch)
            {
                auto* data = rig.buffer.getWritePointer (ch);
                auto z1 = s1[ch], z2 = s2[ch];

                for (int i = 0; i < blockSize; ++i)
                {
                    const auto x = data[i];
                    const auto y = b0 * x + z1;
                    z1 = b1 * x - a1 * y + z2;
                    z2 = b2 * x - a2 * y;
                    data[i] = y * gain;
                }

                s1[ch] = z1;
                s2[ch] = z2;
            }

            benchmark::ClobberMemory();
        }

        setPerSampleCounter (state);
    }

    /** Filter and gain only: DSPProcessBase::process on the block. */
    void chainProcessor (benchmark::State& state)
    {
        ChainRig rig;
        juce::dsp::AudioBlock<float> block (rig.buffer);

        for (auto _ : state)
        {
            rig.source.getNextAudioBlock (rig.info);
            rig.chain.processor.process (juce::dsp::ProcessContextReplacing<float> (block));
            benchmark::ClobberMemory();
        }

        setPerSampleCounter (state);
    }

    /** The whole callback: input, lock, filter, gain, spectrum intake, four meters. */
    void chainCallback (benchmark::State& state)
    {
        ChainRig rig;

        for (auto _ : state)
        {
            rig.chain.getNextAudioBlock (rig.info);
            benchmark::ClobberMemory();
        }

        setPerSampleCounter (state);
    }
}

BENCHMARK (copyOnly);
BENCHMARK (bareBiquadAndGain);
BENCHMARK (chainProcessor);
BENCHMARK (chainCallback);
