/*
 * Makes the benchmarks' input files with ffmpeg, keeps them for later runs, and times ffmpeg's own
 * decoding for comparison. get() looks for a file by kind and length and otherwise builds a
 * command, writes a partial file and renames it. Both functions wait for the ffmpeg process and
 * report failure through their return value.
 */
#include "BenchFiles.h"

namespace benchfiles
{
    juce::File get (Kind kind, int seconds)
    {
        // Indexed by the enum's value, so the order must match Kind: flac with 3600 seconds gives
        // "3600-seconds.flac".
        const juce::String names[] = { "mp3", "no-info.mp3", "flac", "no-length.flac", "wav" };
        auto file = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("ardavel-decode-bench").getChildFile (juce::String (seconds) + "-seconds." + names[kind]);

        // Matched by name alone: after a change to the ffmpeg options, old files stay in use until
        // deleted.
        if (file.existsAsFile())
            return file;

        file.getParentDirectory().createDirectory();
        const auto duration = juce::String (seconds);
        const auto partial = file.getSiblingFile (file.getFileName() + ".part");
        juce::StringArray command { "ffmpeg", "-y", "-loglevel", "error",
                                    "-f", "lavfi", "-i", "sine=frequency=220:duration=" + duration,
                                    "-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.1:d=" + duration,
                                    "-filter_complex", "[0][1]amix=inputs=2:normalize=0,aformat=channel_layouts=stereo" };

        // Each branch names its format with -f, as ffmpeg cannot infer one from the ".part"
        // ending.
        if (kind == mp3 || kind == mp3WithoutInfo)
            command.addArray ({ "-c:a", "libmp3lame", "-b:a", "192k", "-write_xing", kind == mp3 ? "1" : "0", "-f", "mp3" });
        else if (kind == flac)
            command.addArray ({ "-c:a", "flac", "-sample_fmt", "s16", "-f", "flac" });
        else if (kind == wav)
            command.addArray ({ "-c:a", "pcm_s16le", "-f", "wav" });

        // Replaces the whole command, because the redirection needs a shell; the path is quoted
        // for it.
        if (kind == flacWithoutLength) // written to a pipe, ffmpeg cannot go back to put the length in the header
            command = juce::StringArray { "sh", "-c", "ffmpeg -loglevel error -f lavfi -i sine=frequency=220:duration=" + duration + " -ac 2 -c:a flac -sample_fmt s16 -f flac - > " + partial.getFullPathName().quoted() };
        else
            command.add (partial.getFullPathName());

        // Made under another name first, so an interrupted run leaves no short file behind.
        juce::ChildProcess process;

        // Waits up to ten minutes. The rename comes last in the chain, so it happens only after
        // ffmpeg has exited with 0.
        if (! process.start (command) || ! process.waitForProcessToFinish (600000) || process.getExitCode() != 0
            || ! partial.moveFileTo (file))
        {
            partial.deleteFile();
            return {};
        }

        return file;
    }

    double decodeWithFfmpeg (const juce::File& file)
    {
        // Wall-clock time that includes starting the process: 2500 ms gives 2.5.
        const auto start = juce::Time::getMillisecondCounterHiRes();
        juce::ChildProcess process;

        if (! process.start (juce::StringArray { "ffmpeg", "-loglevel", "error", "-i", file.getFullPathName(), "-f", "null", "-" })
            || ! process.waitForProcessToFinish (600000) || process.getExitCode() != 0)
            return -1.0;

        return (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
    }
}
