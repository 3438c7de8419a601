#pragma once

#include "DecoderExample.h"

/** The FLAC files the format tests decode, made by ffmpeg, and ways of altering their bytes. */
namespace flacexamples
{
    // Different in each channel, so swapped or misplaced samples show up.
    inline juce::String musicSource (int channels, double seconds)
    {
        juce::StringArray parts;

        for (int ch = 0; ch < channels; ++ch)
            parts.add ("0.3*sin(2*PI*" + juce::String (220 + 97 * ch) + "*t)+0.2*sin(2*PI*" + juce::String (1250 + 331 * ch)
                       + "*t)*sin(2*PI*0.7*t)");

        return "aevalsrc=" + parts.joinIntoString ("|") + ":s=48000:d=" + juce::String (seconds);
    }

    struct FlacCase
    {
        const char* name;
        double seconds;
        int channels;
        int rate;
        int bits;
    };

    inline const FlacCase cases[] = {
        { "stereo-16.flac", 3.0, 2, 44100, 16 },
        { "stereo-24-96k.flac", 2.0, 2, 96000, 24 },
        { "mono-16-8k.flac", 2.0, 1, 8000, 16 },
        { "six-24-48k.flac", 2.0, 6, 48000, 24 },
        { "stereo-16-192k.flac", 1.0, 2, 192000, 16 },
    };

    inline juce::File makeFlac (const FlacCase& c, int frameSize = 4096)
    {
        juce::StringArray args { "-f", "lavfi", "-i", musicSource (c.channels, c.seconds),
                                 "-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.05:d=" + juce::String (c.seconds),
                                 "-filter_complex", "[0][1]amix=inputs=2:normalize=0",
                                 "-ac", juce::String (c.channels), "-ar", juce::String (c.rate),
                                 "-c:a", "flac", "-frame_size", juce::String (frameSize) };

        if (c.bits == 24)
            args.addArray ({ "-sample_fmt", "s32", "-bits_per_raw_sample", "24" });
        else
            args.addArray ({ "-sample_fmt", "s16" });

        return testsupport::makeWithFfmpeg (c.name, args);
    }

    /** One of the cases above, made, with its bytes and ffmpeg's decode of it. */
    struct Example : public DecoderExample<FlacCase>
    {
        explicit Example (const char* name)
            : DecoderExample (cases, name, [] (const FlacCase& c) { return makeFlac (c); })
        {
        }
    };

    /** Where the first frame starts: after "fLaC" and the metadata blocks. */
    inline size_t firstFrameOffset (const juce::MemoryBlock& bytes)
    {
        const auto* p = static_cast<const juce::uint8*> (bytes.getData());
        size_t pos = 4;

        for (;;)
        {
            const auto last = (p[pos] & 0x80) != 0;
            pos += 4 + (size_t) ((p[pos + 1] << 16) | (p[pos + 2] << 8) | p[pos + 3]);

            if (last)
                return pos;
        }
    }

    /** Writes a total sample count into the STREAMINFO (0: unknown, as an encoder writing to
        a pipe leaves it). */
    inline void setDeclaredTotal (juce::MemoryBlock& bytes, juce::uint64 total)
    {
        auto* p = static_cast<juce::uint8*> (bytes.getData()) + 8 + 13;
        p[0] = (juce::uint8) ((p[0] & 0xf0) | ((total >> 32) & 0x0f));

        for (int i = 1; i <= 4; ++i)
            p[i] = (juce::uint8) (total >> (8 * (4 - i)));
    }

    /** Writes a channel count and a sample size into the STREAMINFO; the frames keep their own. */
    inline void setDeclaredLayout (juce::MemoryBlock& bytes, int channels, int bits)
    {
        // After the 20 bits of the rate: 3 bits of channels - 1, then 5 bits of bits - 1.
        auto* p = static_cast<juce::uint8*> (bytes.getData()) + 8 + 12;
        p[0] = (juce::uint8) ((p[0] & 0xf0) | ((channels - 1) << 1) | ((bits - 1) >> 4));
        p[1] = (juce::uint8) ((p[1] & 0x0f) | (((bits - 1) & 0x0f) << 4));
    }

    inline juce::MemoryBlock withId3Tag (const juce::MemoryBlock& bytes)
    {
        // An ID3v2.4 tag of 300 bytes (syncsafe size 0x02 0x2c), as some taggers put in front.
        juce::MemoryOutputStream tagged;
        const juce::uint8 header[] = { 'I', 'D', '3', 4, 0, 0, 0, 0, 0x02, 0x2c };
        tagged.write (header, sizeof (header));
        tagged.writeRepeatedByte (0, 300);
        tagged << bytes;
        return tagged.getMemoryBlock();
    }
}
