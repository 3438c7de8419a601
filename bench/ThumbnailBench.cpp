// The waveform view's scan: a juce::AudioThumbnail with its cache, reading through the registered
// (checked) formats, from setSource until the thumbnail is fully loaded. Compare with
// decodeWithFfmpeg (DecodeBench.cpp) on the same files.

#include "BenchFiles.h"
#include "formats/CheckedAudioFormat.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <benchmark/benchmark.h>

using namespace benchfiles;

namespace
{
    // Arg 0: the format (Kind); arg 1: the length in seconds.
    void thumbnailScan (benchmark::State& state)
    {
        const auto file = get ((Kind) state.range (0), (int) state.range (1));

        if (file == juce::File())
        {
            state.SkipWithError ("ffmpeg could not make the file");
            return;
        }

        juce::AudioFormatManager manager;
        CheckedAudioFormat::registerBasicFormats (manager);

        // As the view holds them: one cache for its whole life, which would otherwise hand the
        // finished thumbnail back at the next setSource.
        juce::AudioThumbnailCache cache (5);
        juce::AudioThumbnail thumbnail (128, manager, cache);

        for (auto _ : state)
        {
            cache.clear();
            thumbnail.setSource (new juce::FileInputSource (file));

            if (thumbnail.getTotalLength() <= 0.0)
            {
                state.SkipWithError ("the file did not open");
                break;
            }

            while (! thumbnail.isFullyLoaded())
                juce::Thread::sleep (1);
        }

        state.counters["seconds"] = thumbnail.getTotalLength();
        thumbnail.clear();
    }
}

BENCHMARK (thumbnailScan)->ArgNames ({ "format", "seconds" })->ArgsProduct ({ { wav, flac, mp3 }, { 600, 3600 } })
    ->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
