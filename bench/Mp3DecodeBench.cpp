// Decoding a 10-minute 192 kbit/s stereo MP3 with the registered MP3 format (libmpg123 behind
// the checked reader), next to `ffmpeg -i FILE -f null -` on the same file, and the cost of
// opening a 60-minute file with and without a LAME/Info header (without one the frames are
// counted at open).

#include "player/CheckedAudioFormat.h"

#include <benchmark/benchmark.h>

namespace
{
    juce::File benchFile (const juce::String& name, int seconds, bool infoHeader)
    {
        auto file = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("ardavel-mp3-bench").getChildFile (name);

        if (! file.existsAsFile())
        {
            file.getParentDirectory().createDirectory();
            const auto duration = juce::String (seconds);
            juce::StringArray command { "ffmpeg", "-y", "-loglevel", "error",
                                        "-f", "lavfi", "-i", "sine=frequency=220:duration=" + duration,
                                        "-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.1:d=" + duration,
                                        "-filter_complex", "[0][1]amix=inputs=2:normalize=0,aformat=channel_layouts=stereo",
                                        "-c:a", "libmp3lame", "-b:a", "192k", "-write_xing", infoHeader ? "1" : "0",
                                        file.getFullPathName() };
            juce::ChildProcess process;

            if (! process.start (command) || ! process.waitForProcessToFinish (600000) || process.getExitCode() != 0)
                return {};
        }

        return file;
    }

    void decodeWithReader (benchmark::State& state)
    {
        const auto file = benchFile ("ten-minutes.mp3", 600, true);
        const auto blockSize = (int) state.range (0);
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

    void decodeWithFfmpeg (benchmark::State& state)
    {
        const auto file = benchFile ("ten-minutes.mp3", 600, true);

        for (auto _ : state)
        {
            juce::ChildProcess process;
            process.start (juce::StringArray { "ffmpeg", "-loglevel", "error", "-i", file.getFullPathName(), "-f", "null", "-" });
            process.waitForProcessToFinish (600000);
        }
    }

    // Arg 1: the file carries a LAME/Info header; 0: it does not, and the frames are counted.
    void openSixtyMinutes (benchmark::State& state)
    {
        const auto infoHeader = state.range (0) != 0;
        const auto file = benchFile (infoHeader ? "sixty-minutes.mp3" : "sixty-minutes-no-info.mp3", 3600, infoHeader);
        juce::AudioFormatManager manager;
        CheckedAudioFormat::registerBasicFormats (manager);

        for (auto _ : state)
        {
            std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (file));
            benchmark::DoNotOptimize (reader.get());
        }
    }
}

// 2048: the thumbnail's small blocks; 32768: about the read-ahead's share per turn.
BENCHMARK (decodeWithReader)->Arg (2048)->Arg (32768)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
BENCHMARK (decodeWithFfmpeg)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
BENCHMARK (openSixtyMinutes)->Arg (1)->Arg (0)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
