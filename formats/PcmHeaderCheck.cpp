/*
 * Walks the chunks of a WAV or AIFF stream to learn its sample layout and where its samples start,
 * then judges whether that layout may go on to the decoder. check() wraps read() in a function
 * that turns the verdict into a frame count, worked out from the stream's length rather than from
 * the sizes the header declares. read() fills the caller's layout as it goes, so the layout has
 * meaning only when the verdict is safe.
 */
#include "formats/PcmHeaderCheck.h"

#include <cmath>

namespace
{
    bool hasTag (const char* bytes, const char* tag)
    {
        return std::memcmp (bytes, tag, 4) == 0;
    }

    // AIFF stores its rate as an 80-bit IEEE extended float.
    double readExtended (const juce::uint8* bytes)
    {
        const auto exponent = ((bytes[0] & 0x7f) << 8) | bytes[1];
        juce::uint64 mantissa = 0;

        for (int i = 2; i < 10; ++i)
            mantissa = (mantissa << 8) | bytes[i];

        if (exponent == 0 && mantissa == 0)
            return 0.0;

        // The exponent's bias is 16383, and 63 more allows for the mantissa being read as a whole
        // number. For 44100 Hz the exponent is 16398 and the mantissa 44100 * 2^48, so the shift
        // is -48 and gives 44100 back.
        const auto value = std::ldexp ((double) mantissa, exponent - 16383 - 63);
        return (bytes[0] & 0x80) != 0 ? -value : value;
    }

    bool isSupportedLayout (const PcmHeaderCheck::Layout& layout)
    {
        const auto bits = layout.bitsPerSample;
        const auto bitsOk = layout.isFloat ? bits == 32 : (bits == 8 || bits == 16 || bits == 24 || bits == 32);

        // At least one channel and eight bits also keep check() from dividing by a frame of zero
        // bytes.
        return bitsOk
               && layout.numChannels >= 1 && layout.numChannels <= CheckedAudioFormat::maxChannels
               && layout.sampleRate >= CheckedAudioFormat::minSampleRate
               && layout.sampleRate <= CheckedAudioFormat::maxSampleRate;
    }
}

//==============================================================================
PcmHeaderCheck::Verdict PcmHeaderCheck::read (juce::InputStream& stream, Container container, Layout& layout)
{
    const auto wav = container == Container::wav;
    const auto totalLength = stream.getTotalLength();

    char tag[4] = {};

    if (stream.read (tag, 4) != 4 || ! (wav ? (hasTag (tag, "RIFF") || hasTag (tag, "RF64")) : hasTag (tag, "FORM")))
        return Verdict::notThisFormat;

    stream.skipNextBytes (4);

    if (stream.read (tag, 4) != 4 || ! (wav ? hasTag (tag, "WAVE") : (hasTag (tag, "AIFF") || hasTag (tag, "AIFC"))))
        return Verdict::notThisFormat;

    const auto isAifc = ! wav && hasTag (tag, "AIFC");
    bool haveFormat = false;
    juce::int64 soundDataStart = -1;

    // Walk the chunks; a bounded number of them, never past the end of the stream.
    for (int chunk = 0; chunk < 1000; ++chunk)
    {
        if (stream.read (tag, 4) != 4)
            break;

        // Widened as unsigned: 0xffffffff becomes 4294967295, not -1, so the walk cannot step
        // backwards.
        const auto size = (juce::int64) (juce::uint32) (wav ? stream.readInt() : stream.readIntBigEndian());
        const auto bodyStart = stream.getPosition();

        if (wav && hasTag (tag, "fmt "))
        {
            const auto format = (juce::uint16) stream.readShort();
            layout.numChannels = (juce::uint16) stream.readShort();
            layout.sampleRate = (double) stream.readInt();
            stream.skipNextBytes (6); // byte rate, block align: the decoder derives its own
            layout.bitsPerSample = (juce::uint16) stream.readShort();

            auto subFormat = (int) format;

            // The extensible form names its real format in the first four bytes of a GUID at
            // offset 24 of the body. In a shorter chunk 0xfffe stays and is refused below.
            if (format == 0xfffe && size >= 40)
            {
                stream.skipNextBytes (8); // extension size, valid bits, channel mask
                subFormat = (int) (juce::uint32) stream.readInt();
            }

            if (subFormat != 1 && subFormat != 3)
                return Verdict::unsafe;

            layout.isFloat = subFormat == 3;
            layout.unsignedBytes = true;
            haveFormat = true;
        }
        else if (! wav && hasTag (tag, "COMM"))
        {
            layout.numChannels = (juce::uint16) stream.readShortBigEndian();
            stream.skipNextBytes (4); // frame count: the sound data chunk tells what is really there
            layout.bitsPerSample = (juce::uint16) stream.readShortBigEndian();

            juce::uint8 rate[10] = {};

            if (stream.read (rate, 10) != 10)
                return Verdict::unsafe;

            layout.sampleRate = readExtended (rate);

            // Byte order as the framework's reader decides it: a compression type is read from
            // any chunk longer than the plain 18 bytes.
            char compression[4] = {};
            // The size is tested first, so a plain chunk has nothing read beyond its rate.
            const auto hasCompression = size > 18 && stream.read (compression, 4) == 4;
            layout.bigEndian = ! (hasCompression && hasTag (compression, "sowt"));
            layout.isFloat = isAifc && size >= 22 && hasCompression && (hasTag (compression, "fl32") || hasTag (compression, "FL32"));

            haveFormat = true;
        }
        else if (wav && hasTag (tag, "data"))
        {
            soundDataStart = bodyStart;
        }
        else if (! wav && hasTag (tag, "SSND"))
        {
            // SSND begins with an offset and a block size, four bytes each; the samples start
            // after both, plus that offset.
            soundDataStart = bodyStart + 8 + (juce::int64) (juce::uint32) stream.readIntBigEndian();
        }

        if (haveFormat && soundDataStart >= 0)
            break;

        // Chunks are padded to an even length: a size of 5 moves on by 6.
        const auto next = bodyStart + size + (size & 1);

        if ((totalLength >= 0 && next > totalLength) || ! stream.setPosition (next))
            break;
    }

    // A missing sound data chunk is no reason to refuse: dataStart stays -1 and check() answers
    // with the default verdict.
    if (! haveFormat || ! isSupportedLayout (layout))
        return Verdict::unsafe;

    layout.dataStart = soundDataStart;
    return Verdict::safe;
}

CheckedAudioFormat::StreamCheck PcmHeaderCheck::check (Container container)
{
    return [container] (juce::InputStream& stream) {
        const auto totalLength = stream.getTotalLength();
        Layout layout;

        switch (read (stream, container, layout))
        {
            case Verdict::unsafe:
                return CheckedAudioFormat::StreamVerdict { false, -1 };

            case Verdict::safe:
                if (layout.dataStart >= 0 && totalLength >= 0)
                {
                    // Stereo at 16 bits makes 4-byte frames: 1044 bytes with samples from 44 on
                    // hold 250 of them. A start beyond the end would give a negative count, hence
                    // the floor of 0.
                    const auto frameBytes = (juce::int64) layout.numChannels * (layout.bitsPerSample / 8);
                    return CheckedAudioFormat::StreamVerdict { true, juce::jmax ((juce::int64) 0, (totalLength - layout.dataStart) / frameBytes), layout };
                }

                break;

            case Verdict::notThisFormat:
                break;
        }

        return CheckedAudioFormat::StreamVerdict {};
    };
}
