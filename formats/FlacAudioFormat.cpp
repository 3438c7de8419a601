#include "formats/FlacAudioFormat.h"
#include "formats/FlacAudioFormatReader.h"

namespace
{
    juce::uint8 crc8 (const juce::uint8* data, size_t size)
    {
        juce::uint8 crc = 0;

        for (size_t i = 0; i < size; ++i)
        {
            crc ^= data[i];

            for (int bit = 0; bit < 8; ++bit)
                crc = (juce::uint8) ((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
        }

        return crc;
    }

    juce::uint16 crc16 (const juce::uint8* data, size_t size)
    {
        juce::uint16 crc = 0;

        for (size_t i = 0; i < size; ++i)
        {
            crc ^= (juce::uint16) (data[i] << 8);

            for (int bit = 0; bit < 8; ++bit)
                crc = (juce::uint16) ((crc & 0x8000) != 0 ? (crc << 1) ^ 0x8005 : crc << 1);
        }

        return crc;
    }

    /** Where a FLAC frame header at this position says its samples start, and how many it
        holds; false when the bytes there are not a valid frame header. */
    bool parseFlacFrameHeader (const juce::uint8* p, size_t available, int fixedBlockSize,
                               juce::int64& firstSample, int& blockSize, size_t& headerSize)
    {
        if (available < 6 || p[0] != 0xff || (p[1] & 0xfe) != 0xf8 || (p[3] & 0x01) != 0)
            return false;

        const auto variable = (p[1] & 0x01) != 0;
        const auto sizeCode = p[2] >> 4, rateCode = p[2] & 0x0f;

        if (sizeCode == 0 || rateCode == 15 || (p[3] >> 4) > 10 || ((p[3] >> 1) & 0x07) == 3 || ((p[3] >> 1) & 0x07) == 7)
            return false;

        // The frame or sample number, coded like UTF-8 (up to 7 bytes).
        size_t pos = 4;
        juce::uint64 number = p[pos];
        int extra = 0;

        if ((number & 0x80) == 0)
        {
            extra = 0;
        }
        else if ((number & 0xe0) == 0xc0)
        {
            number &= 0x1f;
            extra = 1;
        }
        else if ((number & 0xf0) == 0xe0)
        {
            number &= 0x0f;
            extra = 2;
        }
        else if ((number & 0xf8) == 0xf0)
        {
            number &= 0x07;
            extra = 3;
        }
        else if ((number & 0xfc) == 0xf8)
        {
            number &= 0x03;
            extra = 4;
        }
        else if ((number & 0xfe) == 0xfc)
        {
            number &= 0x01;
            extra = 5;
        }
        else if (number == 0xfe)
        {
            number = 0;
            extra = 6;
        }
        else
            return false;

        ++pos;

        for (int i = 0; i < extra; ++i, ++pos)
        {
            if (pos >= available || (p[pos] & 0xc0) != 0x80)
                return false;

            number = (number << 6) | (p[pos] & 0x3f);
        }

        if (sizeCode == 1)
            blockSize = 192;
        else if (sizeCode <= 5)
            blockSize = 576 << (sizeCode - 2);
        else if (sizeCode == 6)
        {
            if (pos >= available)
                return false;
            blockSize = p[pos++] + 1;
        }
        else if (sizeCode == 7)
        {
            if (pos + 1 >= available)
                return false;
            blockSize = ((p[pos] << 8) | p[pos + 1]) + 1;
            pos += 2;
        }
        else
            blockSize = 256 << (sizeCode - 8);

        if (rateCode == 12)
            pos += 1;
        else if (rateCode == 13 || rateCode == 14)
            pos += 2;

        if (pos >= available || crc8 (p, pos) != p[pos])
            return false;

        headerSize = pos + 1;
        firstSample = variable ? (juce::int64) number : (juce::int64) number * fixedBlockSize;
        return true;
    }

    /** Where the native FLAC stream starts, if the stream from its current position is one:
        "fLaC" first, or after an ID3v2 tag. -1 otherwise: libFLAC would skip any bytes until
        it meets "fLaC" and decode whatever follows, such as a FLAC stream inside an Ogg page. */
    juce::int64 nativeFlacStart (juce::InputStream& stream)
    {
        juce::uint8 head[10] = {};
        auto start = stream.getPosition();

        if (stream.read (head, 4) != 4)
            return -1;

        if (std::memcmp (head, "ID3", 3) == 0)
        {
            if (stream.read (head + 4, 6) != 6)
                return -1;

            const auto tagSize = ((head[6] & 0x7f) << 21) | ((head[7] & 0x7f) << 14) | ((head[8] & 0x7f) << 7) | (head[9] & 0x7f);
            const auto footer = (head[5] & 0x10) != 0 ? 10 : 0;
            start = stream.getPosition() + tagSize + footer;

            if (! stream.setPosition (start) || stream.read (head, 4) != 4)
                return -1;
        }

        return std::memcmp (head, "fLaC", 4) == 0 ? start : -1;
    }

    /** How many frames of the FLAC stream starting at `start` are really present: the file
        may have been cut short after its header promised more. -1 when that cannot be told. */
    juce::int64 flacFramesPresent (juce::InputStream& stream, juce::int64 start)
    {
        const auto total = stream.getTotalLength();
        juce::uint8 info[42] = {};

        if (total <= 0 || ! stream.setPosition (start) || stream.read (info, 42) != 42 || (info[4] & 0x7f) != 0)
            return -1;

        const auto minBlock = (info[8] << 8) | info[9];
        const auto maxBlock = (info[10] << 8) | info[11];
        const auto fixedBlockSize = minBlock == maxBlock ? maxBlock : 0;

        // The last frame header in the file's tail tells where the samples end.
        constexpr juce::int64 tailSize = 1 << 18;
        const auto tailStart = juce::jmax (start + 42, total - tailSize);

        if (tailStart >= total)
            return 0;

        const auto tailLength = (size_t) (total - tailStart);
        juce::HeapBlock<juce::uint8> tail (tailLength);

        if (! stream.setPosition (tailStart) || stream.read (tail.get(), (int) tailLength) != (int) tailLength)
            return -1;

        for (auto i = (juce::int64) tailLength - 6; i >= 0; --i)
        {
            juce::int64 firstSample = 0;
            int blockSize = 0;
            size_t headerSize = 0;

            if (! parseFlacFrameHeader (tail + i, tailLength - (size_t) i, fixedBlockSize, firstSample, blockSize, headerSize))
                continue;

            if ((tail[i + 1] & 0x01) == 0 && fixedBlockSize == 0)
                return -1; // a frame number, but no single block size to turn it into samples

            // A complete last frame ends the file with its checksum; a cut one does not.
            const auto frameBytes = tailLength - (size_t) i;
            const auto complete = frameBytes >= headerSize + 2
                                  && crc16 (tail + i, frameBytes - 2) == ((tail[tailLength - 2] << 8) | tail[tailLength - 1]);
            return firstSample + (complete ? blockSize : 0);
        }

        // Not one frame after the header: none survived the cut, if the whole file was searched.
        return tailStart == start + 42 ? 0 : -1;
    }
}

//==============================================================================

FlacAudioFormat::FlacAudioFormat() : DecoderAudioFormat ("FLAC file", ".flac") {}

FlacAudioFormat::~FlacAudioFormat() = default;

juce::Array<int> FlacAudioFormat::getPossibleSampleRates()
{
    return { 8000, 11025, 12000, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000 };
}

juce::Array<int> FlacAudioFormat::getPossibleBitDepths() { return { 8, 16, 24, 32 }; }

juce::AudioFormatReader* FlacAudioFormat::createReaderFor (juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails)
{
    return openReader<FlacAudioFormatReader> (sourceStream, deleteStreamIfOpeningFails);
}

CheckedAudioFormat::StreamVerdict FlacAudioFormat::checkStream (juce::InputStream& stream)
{
    const auto start = nativeFlacStart (stream);

    if (start < 0)
        return { false, -1 };

    return { true, flacFramesPresent (stream, start) };
}
