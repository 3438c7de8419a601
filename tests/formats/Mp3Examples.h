#pragma once

#include "DecoderExample.h"

/** The MP3 files the format tests decode: real encodings of a music-like source by ffmpeg. */
namespace mp3examples
{
    // A music-like source: a chord, a tremolo and some pink noise, different in each channel,
    // so misplaced samples or swapped channels show up as large differences.
    inline const juce::String musicSource = "aevalsrc=0.3*sin(2*PI*220*t)+0.2*sin(2*PI*331*t)*sin(2*PI*0.7*t)"
                                            "|0.25*sin(2*PI*440*t)+0.15*sin(2*PI*1250*t):s=48000:d=";

    inline juce::File makeMp3 (const juce::String& name, double seconds, const juce::StringArray& encoding)
    {
        juce::StringArray args { "-f", "lavfi", "-i", musicSource + juce::String (seconds),
                                 "-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.05:d=" + juce::String (seconds),
                                 "-filter_complex", "[0][1]amix=inputs=2:normalize=0" };
        args.addArray (encoding);
        return testsupport::makeWithFfmpeg (name, args);
    }

    // Two decoders of the same frames differ only by float rounding.
    constexpr float decoderTolerance = 1.0e-4f;

    struct Mp3Case
    {
        const char* name;
        double seconds;
        juce::StringArray encoding;
        int channels;
        int rate;
    };

    inline const Mp3Case cases[] = {
        { "cbr-stereo.mp3", 4.0, { "-ac", "2", "-ar", "44100", "-c:a", "libmp3lame", "-b:a", "192k" }, 2, 44100 },
        { "vbr-stereo-48k.mp3", 4.0, { "-ac", "2", "-ar", "48000", "-c:a", "libmp3lame", "-q:a", "3" }, 2, 48000 },
        { "vbr-joint-32k.mp3", 3.0, { "-ac", "2", "-ar", "32000", "-c:a", "libmp3lame", "-q:a", "7" }, 2, 32000 },
        { "mono-22k.mp3", 3.0, { "-ac", "1", "-ar", "22050", "-c:a", "libmp3lame", "-b:a", "64k" }, 1, 22050 },
        { "mono-8k.mp3", 3.0, { "-ac", "1", "-ar", "8000", "-c:a", "libmp3lame", "-b:a", "16k" }, 1, 8000 },
        { "stereo-16k.mp3", 3.0, { "-ac", "2", "-ar", "16000", "-c:a", "libmp3lame", "-b:a", "32k" }, 2, 16000 },
        { "id3-tagged.mp3", 3.0, { "-ac", "2", "-ar", "44100", "-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "3", "-metadata", "title=A title", "-metadata", "artist=Someone", "-metadata", "comment=" + juce::String::repeatedString ("a long comment ", 300) }, 2, 44100 },
        { "no-info-header.mp3", 3.0, { "-ac", "2", "-ar", "44100", "-c:a", "libmp3lame", "-b:a", "160k", "-write_xing", "0" }, 2, 44100 },
        { "mp2-in-mp3.mp3", 3.0, { "-ac", "2", "-ar", "44100", "-c:a", "mp2", "-b:a", "192k", "-f", "mp2" }, 2, 44100 },
    };

    /** One of the cases above, made, with its bytes and ffmpeg's decode of it. */
    struct Example : public DecoderExample<Mp3Case>
    {
        explicit Example (const char* name)
            : DecoderExample (cases, name, [] (const Mp3Case& c) { return makeMp3 (c.name, c.seconds, c.encoding); })
        {
        }
    };
}
