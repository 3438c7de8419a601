// Decoding a 10-minute stereo file with the registered format (behind the checked reader), next
// to `ffmpeg -i FILE -f null -` on the same file: MP3 at 192 kbit/s (libmpg123) and 16-bit FLAC
// (libFLAC). And the cost of opening a 60-minute file whose length the header does not give, so
// that the frames are counted at open: an MP3 without a LAME/Info header, a FLAC written to a pipe.

#include "BenchFiles.h"
#include "formats/CheckedAudioFormat.h"

#include <benchmark/benchmark.h>

using namespace benchfiles;

namespace
{
    // Arg 0: the format (Kind); arg 1: the block size.
    void decodeWithReader (benchmark::State& state)
    {
        const auto file = get ((Kind) state.range (0), 600);
        const auto blockSize = (int) state.range (1);
        juce::AudioFormatManager manager;
        CheckedAudioFormat::registerBasicFormats (manager);
        juce::AudioBuffer<float> block (2, blockSize);

        for (auto _ : state)
        {
            std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (file));

            if (reader == nullptr)
            {
                state.SkipWithError ("the file did not open");
                break;
            }

            for (juce::int64 position = 0; position < reader->lengthInSamples; position += blockSize)
                reader->read (&block, 0, blockSize, position, true, true);

            benchmark::DoNotOptimize (block.getSample (0, 0));
        }
    }

    // Arg 0: the format (Kind); arg 1: the length in seconds.
    void decodeWithFfmpeg (benchmark::State& state)
    {
        const auto file = get ((Kind) state.range (0), (int) state.range (1));

        if (file == juce::File())
        {
            state.SkipWithError ("ffmpeg could not make the file");
            return;
        }

        for (auto _ : state)
        {
            if (benchfiles::decodeWithFfmpeg (file) < 0.0)
            {
                state.SkipWithError ("ffmpeg failed");
                break;
            }
        }
    }

    // Arg 0: the format (Kind).
    void openSixtyMinutes (benchmark::State& state)
    {
        const auto file = get ((Kind) state.range (0), 3600);
        juce::AudioFormatManager manager;
        CheckedAudioFormat::registerBasicFormats (manager);

        for (auto _ : state)
        {
            std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (file));

            if (reader == nullptr)
            {
                state.SkipWithError ("the file did not open");
                break;
            }

            benchmark::DoNotOptimize (reader.get());
        }
    }
}

// 2048: the thumbnail's small blocks; 32768: about the read-ahead's share per turn.
BENCHMARK (decodeWithReader)->ArgNames ({ "format", "block" })->Args ({ mp3, 2048 })->Args ({ mp3, 32768 })->Args ({ flac, 2048 })->Args ({ flac, 32768 })->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
BENCHMARK (decodeWithFfmpeg)->ArgNames ({ "format", "seconds" })->ArgsProduct ({ { mp3, flac, wav }, { 600, 3600 } })->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
BENCHMARK (openSixtyMinutes)->ArgName ("format")->Arg (mp3)->Arg (mp3WithoutInfo)->Arg (flac)->Arg (flacWithoutLength)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
