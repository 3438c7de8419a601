#pragma once

#include <juce_core/juce_core.h>

/** The long stereo 44.1 kHz files the decoding and waveform benchmarks read, made once with
    ffmpeg in the temporary folder: a 220 Hz sine mixed with pink noise. */
namespace benchfiles
{
    enum Kind
    {
        mp3,               // 192 kbit/s, with a LAME/Info header
        mp3WithoutInfo,    // the same without one
        flac,              // 16-bit
        flacWithoutLength, // written to a pipe: no length in the STREAMINFO
        wav                // 16-bit PCM
    };

    /** The file of that kind and length; an empty File when ffmpeg could not make it. */
    juce::File get (Kind kind, int seconds);

    /** Seconds that `ffmpeg -i FILE -f null -` takes to decode the file; negative if it failed. */
    double decodeWithFfmpeg (const juce::File& file);
}
