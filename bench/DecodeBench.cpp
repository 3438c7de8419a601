// Decoding a 10-minute stereo file with the registered format (behind the checked reader), next
// to `ffmpeg -i FILE -f null -` on the same file: MP3 at 192 kbit/s (libmpg123) and 16-bit FLAC
// (libFLAC). And the cost of opening a 60-minute file whose length the header does not give, so
// that the frames are counted at open: an MP3 without a LAME/Info header, a FLAC written to a pipe.

#include "formats/CheckedAudioFormat.h"

#include <benchmark/benchmark.h>

namespace
{
    enum Kind
    {
        mp3,
        mp3WithoutInfo,
        flac,
        flacWithoutLength
    };

    juce::File benchFile (Kind kind, int seconds)
    {
        const juce::String names[] = { "mp3", "no-info.mp3", "flac", "no-length.flac" };
        auto file = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("ardavel-decode-bench")
                        .getChildFile (juce::String (seconds) + "-seconds." + names[kind]);

        if (! file.existsAsFile())
        {
            file.getParentDirectory().createDirectory();
            const auto duration = juce::String (seconds);
            juce::StringArray command { "ffmpeg", "-y", "-loglevel", "error",
                                        "-f", "lavfi", "-i", "sine=frequency=220:duration=" + duration,
                                        "-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.1:d=" + duration,
                                        "-filter_complex", "[0][1]amix=inputs=2:normalize=0,aformat=channel_layouts=stereo" };

            if (kind == mp3 || kind == mp3WithoutInfo)
                command.addArray ({ "-c:a", "libmp3lame", "-b:a", "192k", "-write_xing", kind == mp3 ? "1" : "0", file.getFullPathName() });
            else if (kind == flac)
                command.addArray ({ "-c:a", "flac", "-sample_fmt", "s16", file.getFullPathName() });
            else // written to a pipe, ffmpeg cannot go back to put the length in the header
                command = juce::StringArray { "sh", "-c", "ffmpeg -loglevel error -f lavfi -i sine=frequency=220:duration=" + duration
                                                          + " -ac 2 -c:a flac -sample_fmt s16 -f flac - > " + file.getFullPathName().quoted() };

            juce::ChildProcess process;

            if (! process.start (command) || ! process.waitForProcessToFinish (600000) || process.getExitCode() != 0)
                return {};
        }

        return file;
    }

    // Arg 0: the format (Kind); arg 1: the block size.
    void decodeWithReader (benchmark::State& state)
    {
        const auto file = benchFile ((Kind) state.range (0), 600);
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

    // Arg 0: the format (Kind).
    void decodeWithFfmpeg (benchmark::State& state)
    {
        const auto file = benchFile ((Kind) state.range (0), 600);

        for (auto _ : state)
        {
            juce::ChildProcess process;
            process.start (juce::StringArray { "ffmpeg", "-loglevel", "error", "-i", file.getFullPathName(), "-f", "null", "-" });
            process.waitForProcessToFinish (600000);
        }
    }

    // Arg 0: the format (Kind).
    void openSixtyMinutes (benchmark::State& state)
    {
        const auto file = benchFile ((Kind) state.range (0), 3600);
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
BENCHMARK (decodeWithReader)->ArgNames ({ "format", "block" })->Args ({ mp3, 2048 })->Args ({ mp3, 32768 })
    ->Args ({ flac, 2048 })->Args ({ flac, 32768 })->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
BENCHMARK (decodeWithFfmpeg)->ArgName ("format")->Arg (mp3)->Arg (flac)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
BENCHMARK (openSixtyMinutes)->ArgName ("format")->Arg (mp3)->Arg (mp3WithoutInfo)->Arg (flac)->Arg (flacWithoutLength)
    ->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
