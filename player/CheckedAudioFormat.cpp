/*
 * Wraps another audio format so that a stream's header is examined before the wrapped decoder
 * opens it, and the number of frames the file can really hold is worked out from its bytes. It all
 * meets in createReaderFor: WAV and AIFF go through checkPcmHeader, FLAC through nativeFlacStart
 * and then flacFramesPresent, and other formats go straight to the wrapped decoder. Each
 * examination puts the stream back where it found it, since the decoder reads the same header
 * again. The frame count, or -1 when unknown, then goes with the decoder's reader into a
 * CheckedAudioFormatReader.
 */
#include "player/CheckedAudioFormat.h"
#include "player/CheckedAudioFormatReader.h"
#include "player/FlacAudioFormat.h"
#include "player/Mpg123AudioFormat.h"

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
        // The top bit is the sign, the next 15 the exponent with a bias of 16383. The mantissa
        // keeps its leading 1 as a real bit, hence the further 63 below. For 44100 Hz the exponent
        // is 0x400e (16398) and the mantissa 0xac44 shifted left by 48, so the scale is 2^(15 -
        // 63) and the value 44100.
        const auto exponent = ((bytes[0] & 0x7f) << 8) | bytes[1];
        juce::uint64 mantissa = 0;

        for (int i = 2; i < 10; ++i)
            mantissa = (mantissa << 8) | bytes[i];

        if (exponent == 0 && mantissa == 0)
            return 0.0;

        const auto value = std::ldexp ((double) mantissa, exponent - 16383 - 63);
        return (bytes[0] & 0x80) != 0 ? -value : value;
    }

    // At least one channel and 8 bits keep the frame size that createReaderFor divides by above
    // zero. A rate that is NaN fails both comparisons, so it is refused too.
    bool isSupportedLayout (const CheckedAudioFormat::PcmLayout& layout)
    {
        const auto bits = layout.bitsPerSample;
        const auto bitsOk = layout.isFloat ? bits == 32 : (bits == 8 || bits == 16 || bits == 24 || bits == 32);

        return bitsOk
            && layout.numChannels >= 1 && layout.numChannels <= CheckedAudioFormat::maxChannels
            && layout.sampleRate >= CheckedAudioFormat::minSampleRate
            && layout.sampleRate <= CheckedAudioFormat::maxSampleRate;
    }

    // The checksum that closes a FLAC frame header: polynomial 0x07, starting from zero, highest
    // bit first. The single byte 0x01 gives 0x07.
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

    // The checksum that closes a whole FLAC frame: polynomial 0x8005, starting from zero, each
    // byte entering at the high end.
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
        // The shortest header is 6 bytes: four fixed ones, a one-byte number and the checksum. The
        // mask on the second byte leaves out its lowest bit, which is the block size strategy read
        // next.
        if (available < 6 || p[0] != 0xff || (p[1] & 0xfe) != 0xf8 || (p[3] & 0x01) != 0)
            return false;

        const auto variable = (p[1] & 0x01) != 0;
        const auto sizeCode = p[2] >> 4, rateCode = p[2] & 0x0f;

        // The sync pattern also turns up by chance inside compressed data, so codes that are not
        // accepted in a header rule out false matches early, before the checksum is computed.
        if (sizeCode == 0 || rateCode == 15 || (p[3] >> 4) > 10 || ((p[3] >> 1) & 0x07) == 3 || ((p[3] >> 1) & 0x07) == 7)
            return false;

        // The frame or sample number, coded like UTF-8 (up to 7 bytes).
        size_t pos = 4;
        juce::uint64 number = p[pos];
        int extra = 0;

        // The high bits of the first byte tell how many bytes follow, and the mask keeps its share
        // of the number. 0xc2 0x80 gives 2 with one byte to come, then (2 << 6) | 0 = 128. A first
        // byte of the form 10xxxxxx is a continuation byte and is refused.
        if ((number & 0x80) == 0)      { extra = 0; }
        else if ((number & 0xe0) == 0xc0) { number &= 0x1f; extra = 1; }
        else if ((number & 0xf0) == 0xe0) { number &= 0x0f; extra = 2; }
        else if ((number & 0xf8) == 0xf0) { number &= 0x07; extra = 3; }
        else if ((number & 0xfc) == 0xf8) { number &= 0x03; extra = 4; }
        else if ((number & 0xfe) == 0xfc) { number &= 0x01; extra = 5; }
        else if (number == 0xfe)          { number = 0; extra = 6; }
        else return false;

        ++pos;

        for (int i = 0; i < extra; ++i, ++pos)
        {
            if (pos >= available || (p[pos] & 0xc0) != 0x80)
                return false;

            number = (number << 6) | (p[pos] & 0x3f);
        }

        // Codes 2 to 5 give 576 to 4608 and codes 8 to 15 give 256 to 32768, so code 12 means 256
        // << 4 = 4096. Codes 6 and 7 store the size less one in the next one or two bytes, which
        // moves pos on.
        if (sizeCode == 1)       blockSize = 192;
        else if (sizeCode <= 5)  blockSize = 576 << (sizeCode - 2);
        else if (sizeCode == 6)  { if (pos >= available) return false; blockSize = p[pos++] + 1; }
        else if (sizeCode == 7)  { if (pos + 1 >= available) return false; blockSize = ((p[pos] << 8) | p[pos + 1]) + 1; pos += 2; }
        else                     blockSize = 256 << (sizeCode - 8);

        // The rate itself is not needed, but its extra bytes must be stepped over to reach the
        // checksum. The bounds test below covers this step as well.
        if (rateCode == 12)                      pos += 1;
        else if (rateCode == 13 || rateCode == 14) pos += 2;

        if (pos >= available || crc8 (p, pos) != p[pos])
            return false;

        headerSize = pos + 1;
        // A variable stream codes the sample number itself, a fixed one the frame number: frame 10
        // with blocks of 4096 starts at sample 40960. With a fixedBlockSize of 0 the product means
        // nothing, and the caller has to rule that case out.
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

            // The tag size is four groups of 7 bits, so the bytes 0, 0, 2, 1 mean 257. It counts
            // neither the 10-byte header, already read here, nor the optional 10-byte footer.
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

        // The 42 bytes are the "fLaC" marker, a 4-byte block header and the 34 bytes of
        // STREAMINFO, which must be the first block (type 0). The marker is not compared again, as
        // nativeFlacStart has found it.
        if (total <= 0 || ! stream.setPosition (start) || stream.read (info, 42) != 42 || (info[4] & 0x7f) != 0)
            return -1;

        // Equal smallest and largest block sizes mean one size throughout, which turns frame
        // numbers into sample positions; otherwise 0 stands for no single size.
        const auto minBlock = (info[8] << 8) | info[9];
        const auto maxBlock = (info[10] << 8) | info[11];
        const auto fixedBlockSize = minBlock == maxBlock ? maxBlock : 0;

        // The last frame header in the file's tail tells where the samples end.
        constexpr juce::int64 tailSize = 1 << 18;
        // Never earlier than the end of STREAMINFO, so a small file is searched whole.
        const auto tailStart = juce::jmax (start + 42, total - tailSize);

        if (tailStart >= total)
            return 0;

        const auto tailLength = (size_t) (total - tailStart);
        juce::HeapBlock<juce::uint8> tail (tailLength);

        if (! stream.setPosition (tailStart) || stream.read (tail.get(), (int) tailLength) != (int) tailLength)
            return -1;

        // Backwards from the end, so that the first header found is the last in the file. It
        // starts 6 bytes short because no header is shorter; a tail under 6 bytes skips the loop.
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
            // A cut last frame is left out of the count: one that starts at 40960 and holds 4096
            // samples gives 45056 when complete and 40960 when cut.
            return firstSample + (complete ? blockSize : 0);
        }

        // Not one frame after the header: none survived the cut, if the whole file was searched.
        return tailStart == start + 42 ? 0 : -1;
    }

    // Puts the stream back on every way out of the scope, early returns included. The position has
    // to be taken before the first read.
    struct PositionRestorer
    {
        ~PositionRestorer() { stream.setPosition (position); }

        juce::InputStream& stream;
        juce::int64 position;
    };
}

//==============================================================================
CheckedAudioFormat::CheckedAudioFormat (std::unique_ptr<juce::AudioFormat> formatToWrap)
    : AudioFormat (formatToWrap->getFormatName(), formatToWrap->getFileExtensions()),
      inner (std::move (formatToWrap))
{
    // These look at inner because formatToWrap has been moved from by now. They choose the
    // examination in createReaderFor; a format that is none of the three gets none.
    isWav = dynamic_cast<juce::WavAudioFormat*> (inner.get()) != nullptr;
    isAiff = dynamic_cast<juce::AiffAudioFormat*> (inner.get()) != nullptr;
    isFlac = dynamic_cast<FlacAudioFormat*> (inner.get()) != nullptr;
}

CheckedAudioFormat::~CheckedAudioFormat() = default;

void CheckedAudioFormat::registerBasicFormats (juce::AudioFormatManager& manager)
{
    manager.registerFormat (new CheckedAudioFormat (std::make_unique<juce::WavAudioFormat>()), true);
    manager.registerFormat (new CheckedAudioFormat (std::make_unique<juce::AiffAudioFormat>()), false);
    manager.registerFormat (new CheckedAudioFormat (std::make_unique<FlacAudioFormat>()), false);
    manager.registerFormat (new CheckedAudioFormat (std::make_unique<juce::OggVorbisAudioFormat>()), false);
    manager.registerFormat (new CheckedAudioFormat (std::make_unique<Mpg123AudioFormat>()), false);
}

// Walks the chunks until both the format and the sound data have been seen, in either order. The
// layout is filled in on the way, so it may be half written unless the verdict is safe, and
// dataStart is then still -1 if no sound data chunk was met.
CheckedAudioFormat::HeaderVerdict CheckedAudioFormat::checkPcmHeader (juce::InputStream& stream, bool wav, PcmLayout& layout)
{
    const PositionRestorer restorer { stream, stream.getPosition() };
    const auto totalLength = stream.getTotalLength();

    char tag[4] = {};

    if (stream.read (tag, 4) != 4 || ! (wav ? (hasTag (tag, "RIFF") || hasTag (tag, "RF64")) : hasTag (tag, "FORM")))
        return HeaderVerdict::notThisFormat;

    // The overall length the header declares is passed over; the walk is bounded by the stream's
    // own length.
    stream.skipNextBytes (4);

    if (stream.read (tag, 4) != 4 || ! (wav ? hasTag (tag, "WAVE") : (hasTag (tag, "AIFF") || hasTag (tag, "AIFC"))))
        return HeaderVerdict::notThisFormat;

    const auto isAifc = ! wav && hasTag (tag, "AIFC");
    bool haveFormat = false;
    juce::int64 soundDataStart = -1;

    // Walk the chunks; a bounded number of them, never past the end of the stream.
    for (int chunk = 0; chunk < 1000; ++chunk)
    {
        if (stream.read (tag, 4) != 4)
            break;

        // Widened through unsigned, so that a size of 0x80000000 stays 2147483648 instead of
        // turning negative and sending the walk backwards.
        const auto size = (juce::int64) (juce::uint32) (wav ? stream.readInt() : stream.readIntBigEndian());
        const auto bodyStart = stream.getPosition();

        if (wav && hasTag (tag, "fmt "))
        {
            const auto format = (juce::uint16) stream.readShort();
            layout.numChannels = (juce::uint16) stream.readShort();
            // Read as signed: a rate with its top bit set comes out negative and fails
            // isSupportedLayout.
            layout.sampleRate = (double) stream.readInt();
            stream.skipNextBytes (6); // byte rate, block align: the decoder derives its own
            layout.bitsPerSample = (juce::uint16) stream.readShort();

            auto subFormat = (int) format;

            // 0xfffe marks the extensible form, whose real format code opens the sub-format field
            // 24 bytes into the chunk. In a chunk too short to hold that field the code stays
            // 0xfffe and is refused below.
            if (format == 0xfffe && size >= 40)
            {
                stream.skipNextBytes (8); // extension size, valid bits, channel mask
                subFormat = (int) (juce::uint32) stream.readInt();
            }

            // 1 is integer PCM and 3 is IEEE float; any other coding is refused.
            if (subFormat != 1 && subFormat != 3)
                return HeaderVerdict::unsafe;

            layout.isFloat = subFormat == 3;
            haveFormat = true;
        }
        else if (! wav && hasTag (tag, "COMM"))
        {
            layout.numChannels = (juce::uint16) stream.readShortBigEndian();
            stream.skipNextBytes (4); // frame count: the sound data chunk tells what is really there
            layout.bitsPerSample = (juce::uint16) stream.readShortBigEndian();

            juce::uint8 rate[10] = {};

            if (stream.read (rate, 10) != 10)
                return HeaderVerdict::unsafe;

            layout.sampleRate = readExtended (rate);

            // The compression type follows the 18 bytes read so far, so the chunk needs at least
            // 22. Types other than the two float ones are judged by the integer bit depths.
            if (isAifc && size >= 22)
            {
                char compression[4] = {};
                stream.read (compression, 4);
                layout.isFloat = hasTag (compression, "fl32") || hasTag (compression, "FL32");
            }

            haveFormat = true;
        }
        else if (wav && hasTag (tag, "data"))
        {
            soundDataStart = bodyStart;
        }
        else if (! wav && hasTag (tag, "SSND"))
        {
            // The chunk opens with a 4-byte offset and a 4-byte block size, and the samples start
            // that offset after both.
            soundDataStart = bodyStart + 8 + (juce::int64) (juce::uint32) stream.readIntBigEndian();
        }

        if (haveFormat && soundDataStart >= 0)
            break;

        // Counted from the start of the body, however much of it was read above. Chunks are padded
        // to an even length, so a size of 5 takes 6 bytes.
        const auto next = bodyStart + size + (size & 1);

        if ((totalLength >= 0 && next > totalLength) || ! stream.setPosition (next))
            break;
    }

    // The file has named itself WAV or AIFF by now, so a missing format chunk is a refusal and not
    // notThisFormat, which would let the decoder try.
    if (! haveFormat || ! isSupportedLayout (layout))
        return HeaderVerdict::unsafe;

    layout.dataStart = soundDataStart;
    return HeaderVerdict::safe;
}

juce::AudioFormatReader* CheckedAudioFormat::createReaderFor (juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails)
{
    if (sourceStream == nullptr)
        return nullptr;

    PcmLayout layout;
    auto verdict = HeaderVerdict::notThisFormat;

    if (isWav || isAiff)
    {
        verdict = checkPcmHeader (*sourceStream, isWav, layout);

        if (verdict == HeaderVerdict::unsafe)
        {
            // Owned only for this one statement, which deletes the stream at once. Without the
            // flag the stream stays with the caller.
            if (deleteStreamIfOpeningFails)
                std::unique_ptr<juce::InputStream> discarded (sourceStream);

            return nullptr;
        }
    }

    // Taken now, while the stream is still ours to ask: the wrapped format takes it over below and
    // may delete it on failure.
    const auto totalLength = sourceStream->getTotalLength();
    juce::int64 framesInFile = -1;

    if (isFlac)
    {
        auto start = (juce::int64) -1;

        {
            // The inner block ends before the decoder is called, so the stream is back at its
            // start by then.
            const PositionRestorer restorer { *sourceStream, sourceStream->getPosition() };
            start = nativeFlacStart (*sourceStream);

            if (start >= 0)
                framesInFile = flacFramesPresent (*sourceStream, start);
        }

        if (start < 0)
        {
            if (deleteStreamIfOpeningFails)
                std::unique_ptr<juce::InputStream> discarded (sourceStream);

            return nullptr;
        }
    }

    // On failure the wrapped format deals with the stream according to the flag, so nothing is
    // deleted here.
    std::unique_ptr<juce::AudioFormatReader> reader (inner->createReaderFor (sourceStream, deleteStreamIfOpeningFails));

    if (reader == nullptr)
        return nullptr;

    if (verdict == HeaderVerdict::safe && layout.dataStart >= 0 && totalLength >= 0)
    {
        // 16-bit stereo takes 4 bytes a frame, so 1002 bytes after dataStart make 250 whole
        // frames. A start beyond the end of the file gives 0. Chunks after the sound data are
        // counted too, which does no harm because CheckedAudioFormatReader takes the smaller of
        // this and the decoder's own length.
        const auto frameBytes = (juce::int64) layout.numChannels * (layout.bitsPerSample / 8);
        framesInFile = juce::jmax ((juce::int64) 0, (totalLength - layout.dataStart) / frameBytes);
    }

    return new CheckedAudioFormatReader (std::move (reader), framesInFile);
}

juce::Array<int> CheckedAudioFormat::getPossibleSampleRates() { return inner->getPossibleSampleRates(); }
juce::Array<int> CheckedAudioFormat::getPossibleBitDepths() { return inner->getPossibleBitDepths(); }
bool CheckedAudioFormat::canDoStereo() { return inner->canDoStereo(); }
bool CheckedAudioFormat::canDoMono() { return inner->canDoMono(); }
bool CheckedAudioFormat::isCompressed() { return inner->isCompressed(); }
juce::StringArray CheckedAudioFormat::getQualityOptions() { return inner->getQualityOptions(); }

juce::AudioFormatWriter* CheckedAudioFormat::createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                                              const juce::StringPairArray&, int)
{
    return nullptr;
}
