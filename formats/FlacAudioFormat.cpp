#include "formats/FlacAudioFormat.h"
#include "formats/FlacAudioFormatReader.h"

#include <vector>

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

    juce::uint16 crc16 (const juce::uint8* data, size_t size, juce::uint16 crc)
    {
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

    /** How many samples the frames of the FLAC stream starting at `start` really hold, up to
        the end of its last complete frame, found in the file's tail without decoding: the file
        may have been cut short after its header promised more, or hold more than its header
        says. Also reads the total the STREAMINFO declares. -1 when that cannot be told. */
    juce::int64 flacFramesPresent (juce::InputStream& stream, juce::int64 start, juce::int64& declaredTotal)
    {
        const auto total = stream.getTotalLength();
        juce::uint8 info[42] = {};

        if (total <= 0 || ! stream.setPosition (start) || stream.read (info, 42) != 42 || (info[4] & 0x7f) != 0)
            return -1;

        const auto minBlock = (info[8] << 8) | info[9];
        const auto maxBlock = (info[10] << 8) | info[11];
        const auto fixedBlockSize = minBlock == maxBlock ? maxBlock : 0;
        const auto* declared = info + FlacAudioFormat::totalSamplesOffset;
        declaredTotal = ((juce::int64) (declared[0] & 0x0f) << 32) | ((juce::int64) declared[1] << 24) | (declared[2] << 16) | (declared[3] << 8) | declared[4];

        constexpr juce::int64 tailSize = 1 << 18;
        const auto tailStart = juce::jmax (start + 42, total - tailSize);

        if (tailStart >= total)
            return 0;

        const auto tailLength = (size_t) (total - tailStart);
        juce::HeapBlock<juce::uint8> tail (tailLength);

        if (! stream.setPosition (tailStart) || stream.read (tail.get(), (int) tailLength) != (int) tailLength)
            return -1;

        struct Header
        {
            size_t offset, size;
            juce::int64 firstSample;
            int blockSize;
            bool numbersFrames;
        };

        std::vector<Header> headers;

        for (size_t i = 0; i + 6 <= tailLength; ++i)
        {
            Header header { i, 0, 0, 0, (tail[i + 1] & 0x01) == 0 };

            if (parseFlacFrameHeader (tail + i, tailLength - i, fixedBlockSize, header.firstSample, header.blockSize, header.size))
                headers.push_back (header);
        }

        // The last frame whose checksum closes it where the next header (a real or a false one)
        // begins, or at the end of the file: bytes in a frame's data that pass for a header are
        // told apart by that, and so is a last frame that was cut. A frame's CRC-16 over all its
        // bytes, its own checksum included, is zero. The work is bounded for a tail of false headers.
        auto budget = (juce::int64) tailLength * 8;

        for (auto header = headers.rbegin(); header != headers.rend(); ++header)
        {
            juce::uint16 crc = 0;
            auto position = header->offset;

            for (auto next = header.base(); budget > 0; ++next)
            {
                const auto boundary = next == headers.end() ? tailLength : next->offset;
                crc = crc16 (tail + position, boundary - position, crc);
                budget -= (juce::int64) (boundary - position);
                position = boundary;

                if (crc == 0 && boundary >= header->offset + header->size + 2)
                {
                    if (header->numbersFrames && fixedBlockSize == 0)
                        return -1; // a frame number, but no single block size to turn it into samples

                    return header->firstSample + header->blockSize;
                }

                if (next == headers.end())
                    break;
            }

            if (budget <= 0)
                return -1;
        }

        // Not one whole frame after the header: none survived the cut, if the whole file was searched.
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

FlacAudioFormat::StreamScan FlacAudioFormat::scanStream (juce::InputStream& stream)
{
    StreamScan scan;
    scan.start = nativeFlacStart (stream);

    if (scan.start >= 0)
        scan.framesPresent = flacFramesPresent (stream, scan.start, scan.declaredTotal);

    return scan;
}

CheckedAudioFormat::StreamVerdict FlacAudioFormat::checkStream (juce::InputStream& stream)
{
    const auto scan = scanStream (stream);
    return { scan.start >= 0, scan.framesPresent };
}
