// The waveform view's scan: a juce::AudioThumbnail with its cache, reading through the registered
// (checked) formats, from setSource until the thumbnail is fully loaded. Each iteration also
// times `ffmpeg -i FILE -f null -` on the same file right after, so that the ratio compares runs
// under the same load (counters ffmpeg_s and ratio).
//
// With a paint interval, the calling thread meanwhile draws the thumbnail as the view does, at
// that interval: 10 ms is the desktop peer's quickest repaint, as when every change message
// repaints the view; 40 ms, the view's own pace.

#include "BenchFiles.h"
#include "formats/CheckedAudioFormat.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <benchmark/benchmark.h>

using namespace benchfiles;

namespace
{
    // Arg 0: the format (Kind); arg 1: the length in seconds; arg 2: the paint interval in ms (0: none).
    void thumbnailScan (benchmark::State& state)
    {
        const auto file = get ((Kind) state.range (0), (int) state.range (1));
        const auto paintInterval = (double) state.range (2);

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
        juce::Image view (juce::Image::ARGB, 360, 60, true);
        double scanSeconds = 0.0, ffmpegSeconds = 0.0;

        for (auto _ : state)
        {
            cache.clear();
            const auto start = juce::Time::getMillisecondCounterHiRes();
            auto nextPaint = start;
            thumbnail.setSource (new juce::FileInputSource (file));

            if (thumbnail.getTotalLength() <= 0.0)
            {
                state.SkipWithError ("the file did not open");
                break;
            }

            while (! thumbnail.isFullyLoaded())
            {
                if (paintInterval > 0.0 && juce::Time::getMillisecondCounterHiRes() >= nextPaint)
                {
                    juce::Graphics g (view);
                    g.fillAll (juce::Colours::black);
                    g.setColour (juce::Colours::lightgrey);
                    thumbnail.drawChannels (g, { 3, 3, 354, 54 }, 0.0, thumbnail.getTotalLength(), 1.0f);
                    nextPaint += paintInterval;
                }

                juce::Thread::sleep (1);
            }

            const auto scanned = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
            state.SetIterationTime (scanned);
            scanSeconds += scanned;
            ffmpegSeconds += decodeWithFfmpeg (file);
        }

        state.counters["ffmpeg_s"] = ffmpegSeconds / (double) state.iterations();
        state.counters["ratio"] = scanSeconds / ffmpegSeconds;
        thumbnail.clear();
    }
}

BENCHMARK (thumbnailScan)->ArgNames ({ "format", "seconds", "paint" })->ArgsProduct ({ { wav, flac, mp3 }, { 600, 3600 }, { 0 } })->Unit (benchmark::kMillisecond)->UseManualTime()->Iterations (3);
BENCHMARK (thumbnailScan)->ArgNames ({ "format", "seconds", "paint" })->ArgsProduct ({ { wav, mp3 }, { 3600 }, { 10, 40 } })->Unit (benchmark::kMillisecond)->UseManualTime()->Iterations (3);
