// What converting a file's rate costs the read-ahead thread: one second of stereo audio at the
// file's rate converted to 44100 Hz (libsoxr, very high quality), as the transport pulls it.

#include "playback/ConvertingAudioSource.h"

#include <benchmark/benchmark.h>

namespace
{
    /** Stereo noise that never ends, copied from a table so that only the conversion is timed. */
    class NoiseSource : public juce::PositionableAudioSource
    {
    public:
        NoiseSource()
        {
            juce::Random random (1);

            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < tableSize; ++i)
                    table.setSample (channel, i, random.nextFloat() - 0.5f);
        }

        void prepareToPlay (int, double) override {}
        void releaseResources() override {}

        void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
        {
            for (int done = 0; done < info.numSamples;)
            {
                const auto from = (int) ((position + done) % tableSize);
                const auto count = juce::jmin (info.numSamples - done, tableSize - from);

                for (int channel = 0; channel < info.buffer->getNumChannels(); ++channel)
                    info.buffer->copyFrom (channel, info.startSample + done, table, channel % 2, from, count);

                done += count;
            }

            position += info.numSamples;
        }

        void setNextReadPosition (juce::int64 newPosition) override { position = newPosition; }
        juce::int64 getNextReadPosition() const override { return position; }
        juce::int64 getTotalLength() const override { return std::numeric_limits<juce::int64>::max() / 4; }
        bool isLooping() const override { return false; }

    private:
        static constexpr int tableSize = 1 << 16;
        juce::AudioBuffer<float> table { 2, tableSize };
        juce::int64 position = 0;
    };

    void convertOneSecond (benchmark::State& state)
    {
        const auto fileRate = (double) state.range (0);
        NoiseSource noise;
        ConvertingAudioSource converted (noise, 2, fileRate, 44100.0, {});
        converted.prepareToPlay (512, 44100.0);

        // The transport's read-ahead pulls chunks of up to 2048 samples.
        juce::AudioBuffer<float> block (2, 2048);
        converted.getNextAudioBlock (juce::AudioSourceChannelInfo (block));

        for (auto _ : state)
        {
            for (int done = 0; done < 44100; done += 2048)
                converted.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, juce::jmin (2048, 44100 - done)));

            benchmark::DoNotOptimize (block.getReadPointer (0));
        }

        converted.releaseResources();
    }
}

BENCHMARK (convertOneSecond)->Arg (96000)->Arg (48000)->Unit (benchmark::kMillisecond);
