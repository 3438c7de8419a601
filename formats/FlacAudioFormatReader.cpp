#include "formats/FlacAudioFormatReader.h"
#include "formats/DecoderAudioFormat.h"
#include "formats/FlacAudioFormat.h"
#include "formats/TagText.h"

#include <cstring>

void FlacAudioFormatReader::DecoderDeleter::operator() (FLAC__StreamDecoder* d) const
{
    FLAC__stream_decoder_delete (d);
}

/** libFLAC's callbacks: it reads through our stream, at byte offsets relative to where the
    stream stood when it was handed over, and hands frames and the STREAMINFO back. */
struct FlacAudioFormatReader::Callbacks
{
    static FlacAudioFormatReader& readerOf (void* clientData) { return *static_cast<FlacAudioFormatReader*> (clientData); }

    static FLAC__StreamDecoderReadStatus read (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* clientData)
    {
        auto& self = readerOf (clientData);
        auto& stream = *self.input;
        const auto position = stream.getPosition();
        const auto got = stream.read (buffer, (int) juce::jmin (*bytes, (size_t) std::numeric_limits<int>::max()));
        *bytes = (size_t) juce::jmax (0, got);
        self.tellTotal (buffer, position, got);
        return got > 0 ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }

    static FLAC__StreamDecoderSeekStatus seek (const FLAC__StreamDecoder*, FLAC__uint64 offset, void* clientData)
    {
        auto& self = readerOf (clientData);
        const auto target = self.streamStart + (juce::int64) offset;

        if (offset > (FLAC__uint64) std::numeric_limits<juce::int64>::max() / 2 || ! self.input->setPosition (target))
            return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;

        return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
    }

    static FLAC__StreamDecoderTellStatus tell (const FLAC__StreamDecoder*, FLAC__uint64* offset, void* clientData)
    {
        auto& self = readerOf (clientData);
        *offset = (FLAC__uint64) juce::jmax ((juce::int64) 0, self.input->getPosition() - self.streamStart);
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderLengthStatus length (const FLAC__StreamDecoder*, FLAC__uint64* bytes, void* clientData)
    {
        auto& self = readerOf (clientData);
        const auto total = self.input->getTotalLength();

        if (total < self.streamStart)
            return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;

        *bytes = (FLAC__uint64) (total - self.streamStart);
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }

    static FLAC__bool eof (const FLAC__StreamDecoder*, void* clientData)
    {
        return readerOf (clientData).input->isExhausted();
    }

    static FLAC__StreamDecoderWriteStatus write (const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                 const FLAC__int32* const buffer[], void* clientData)
    {
        readerOf (clientData).takeFrame (*frame, buffer);
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void metadata (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* clientData)
    {
        auto& self = readerOf (clientData);

        if (block->type == FLAC__METADATA_TYPE_VORBIS_COMMENT)
        {
            takeTags (self.metadataValues, block->data.vorbis_comment);
            return;
        }

        if (block->type != FLAC__METADATA_TYPE_STREAMINFO || self.haveStreamInfo)
            return;

        const auto& info = block->data.stream_info;
        self.sampleRate = (double) info.sample_rate;
        self.numChannels = info.channels;
        self.declaredBits = (int) info.bits_per_sample;
        self.declaredMaxBlockSize = info.max_blocksize;
        self.declaredTotalSamples = info.total_samples;
        self.haveStreamInfo = true;
    }

    /** The first TITLE, ARTIST and ALBUM of a Vorbis comment block, under JUCE's names for them. */
    static void takeTags (juce::StringPairArray& tags, const FLAC__StreamMetadata_VorbisComment& block)
    {
        const std::pair<const char*, const char*> names[] { { "TITLE", juce::OggVorbisAudioFormat::id3title },
                                                            { "ARTIST", juce::OggVorbisAudioFormat::id3artist },
                                                            { "ALBUM", juce::OggVorbisAudioFormat::id3album } };

        for (FLAC__uint32 i = 0; i < block.num_comments; ++i)
        {
            // NAME=value.
            const auto* entry = reinterpret_cast<const char*> (block.comments[i].entry);
            const auto* equals = entry != nullptr ? static_cast<const char*> (std::memchr (entry, '=', block.comments[i].length)) : nullptr;

            if (equals == nullptr)
                continue;

            const auto name = TagText::fromUtf8 (entry, (size_t) (equals - entry));
            const auto valueBytes = block.comments[i].length - (size_t) (equals + 1 - entry);

            for (const auto& [comment, key] : names)
                if (name.equalsIgnoreCase (comment) && ! tags.containsKey (key))
                    tags.set (key, TagText::fromUtf8 (equals + 1, valueBytes));
        }
    }

    // Damaged frames are reported here; libFLAC then finds the next frame by itself, and a
    // frame whose checksum fails comes to the write callback as silence.
    static void error (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}
};

FlacAudioFormatReader::FlacAudioFormatReader (juce::InputStream* sourceStream)
    : AudioFormatReader (sourceStream, "FLAC file")
{
    usesFloatingPointData = true;

    if (! open())
        decoder.reset();
}

FlacAudioFormatReader::~FlacAudioFormatReader() = default;

bool FlacAudioFormatReader::open()
{
    if (input == nullptr)
        return false;

    decoder.reset (FLAC__stream_decoder_new());

    if (decoder == nullptr)
        return false;

    auto* d = decoder.get();
    streamStart = input->getPosition();

    // The frames the file holds, from its tail, before libFLAC reads the header: where they go on
    // past the total the STREAMINFO declares (or it declares none), libFLAC is told the total the
    // frames give, as it refuses to seek past the declared one and bisects up to it. A file cut
    // short keeps its declared length here (the checked format shortens it).
    const auto scan = FlacAudioFormat::scanStream (*input);

    if (! input->setPosition (streamStart))
        return false;

    if (scan.start >= 0 && scan.framesPresent > scan.declaredTotal)
    {
        const auto told = (juce::uint64) juce::jmin (scan.framesPresent, ((juce::int64) 1 << 36) - 1);
        totalSamplesAt = scan.start + FlacAudioFormat::totalSamplesOffset;
        toldTotal[0] = (juce::uint8) (told >> 32);

        for (int i = 1; i < 5; ++i)
            toldTotal[i] = (juce::uint8) (told >> (8 * (4 - i)));
    }

    // The title, artist and album go where JUCE's Ogg Vorbis reader puts them, for whoever shows them.
    FLAC__stream_decoder_set_metadata_respond (d, FLAC__METADATA_TYPE_VORBIS_COMMENT);

    if (FLAC__stream_decoder_init_stream (d, Callbacks::read, Callbacks::seek, Callbacks::tell, Callbacks::length,
                                          Callbacks::eof, Callbacks::write, Callbacks::metadata, Callbacks::error, this)
            != FLAC__STREAM_DECODER_INIT_STATUS_OK
        || ! FLAC__stream_decoder_process_until_end_of_metadata (d) || ! haveStreamInfo)
        return false;

    // libFLAC keeps these within the format's own limits; they are checked again here
    // because everything below sizes buffers and scales samples by them.
    if (numChannels < 1 || numChannels > FLAC__MAX_CHANNELS || sampleRate <= 0.0
        || declaredBits < minBitsPerSample || declaredBits > maxBitsPerSample)
        return false;

    // The samples come as float; the file's own sample size is kept for whoever shows it (the
    // first frame's, once decoded).
    bitsPerSample = (unsigned int) declaredBits;
    frameSamples.setSize ((int) numChannels, (int) juce::jlimit (16u, FLAC__MAX_BLOCK_SIZE + 1, declaredMaxBlockSize));

    if (declaredTotalSamples > 0)
    {
        lengthInSamples = (juce::int64) juce::jmin (declaredTotalSamples, (FLAC__uint64) std::numeric_limits<juce::int64>::max() / 2);

        if (! decodeNextFrame())
            return false;
    }
    else if (! countFrames() || ! seekDecoder (0) || (frameLength == 0 && ! decodeNextFrame()))
    {
        return false;
    }

    const auto streamBytes = input->getTotalLength() - streamStart;

    if (streamBytes > 0)
        lengthInSamples = juce::jmin (lengthInSamples, streamBytes * maxSamplesPerByte);

    return frameLength > 0;
}

bool FlacAudioFormatReader::countFrames()
{
    // The encoder could not go back to write the length (it wrote to a pipe): the frame
    // headers tell it, and libFLAC reads those without decoding the samples. Each call returns
    // with a frame or at the end; the bound (no frame is smaller than a byte) only guards
    // against one that does neither.
    auto* d = decoder.get();
    const auto maxFrames = input->getTotalLength() - streamStart;
    juce::int64 total = 0;

    for (juce::int64 frames = 0; frames <= maxFrames; ++frames)
    {
        if (! FLAC__stream_decoder_skip_single_frame (d))
            return false;

        if (FLAC__stream_decoder_get_state (d) == FLAC__STREAM_DECODER_END_OF_STREAM)
        {
            lengthInSamples = total;
            return total > 0;
        }

        total += FLAC__stream_decoder_get_blocksize (d);
    }

    return false;
}

void FlacAudioFormatReader::tellTotal (FLAC__byte* buffer, juce::int64 position, int bytes) const
{
    if (totalSamplesAt < 0)
        return;

    for (int i = 0; i < 5; ++i)
    {
        const auto at = totalSamplesAt + i - position;

        if (at >= 0 && at < bytes)
            buffer[at] = i == 0 ? (FLAC__byte) ((buffer[at] & 0xf0) | (toldTotal[0] & 0x0f)) : toldTotal[i];
    }
}

void FlacAudioFormatReader::takeFrame (const FLAC__Frame& frame, const FLAC__int32* const* samples)
{
    const auto length = (int) frame.header.blocksize;
    const auto bits = (int) frame.header.bits_per_sample;

    // The first frame (decoded at open) settles the layout. Where it disagrees with the
    // STREAMINFO, which nothing checks, the frame is believed: its header and its samples
    // passed their checksums. ffmpeg follows the frames' channel count too.
    if (! layoutSettled)
    {
        layoutSettled = true;
        numChannels = frame.header.channels;
        bitsPerSample = (unsigned int) bits;
        frameSamples.setSize ((int) numChannels, frameSamples.getNumSamples());
    }

    if (length > frameSamples.getNumSamples())
        frameSamples.setSize ((int) numChannels, length, false, false, true);

    // A frame of another channel count than the stream's (spliced in from another stream)
    // plays as silence: its channel buffers do not match ours. Each frame's samples are scaled
    // by its own sample size.
    if (frame.header.channels == numChannels && bits >= minBitsPerSample && bits <= maxBitsPerSample)
    {
        const auto scale = 1.0f / (float) (1ll << (bits - 1));

        for (int ch = 0; ch < (int) numChannels; ++ch)
        {
            auto* dest = frameSamples.getWritePointer (ch);

            for (int i = 0; i < length; ++i)
                dest[i] = juce::jlimit (-1.0f, 1.0f, (float) samples[ch][i] * scale);
        }
    }
    else
    {
        frameSamples.clear (0, length);
    }

    frameStart = decoderPosition;
    frameLength = length;
    decoderPosition += length;
}

bool FlacAudioFormatReader::decodeNextFrame()
{
    auto* d = decoder.get();
    const auto before = decoderPosition;

    // libFLAC returns once it has written a frame or met the end; the bound only guards
    // against a call that does neither.
    for (int attempt = 0; attempt < 16 && ! decoderFailed; ++attempt)
    {
        if (! FLAC__stream_decoder_process_single (d))
            break;

        if (decoderPosition > before)
            return true;

        const auto state = FLAC__stream_decoder_get_state (d);

        if (state == FLAC__STREAM_DECODER_END_OF_STREAM)
            streamEnd = decoderPosition;

        if (state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED)
            break;
    }

    decoderFailed = true;
    return false;
}

bool FlacAudioFormatReader::seekDecoder (juce::int64 sample)
{
    auto* d = decoder.get();
    frameLength = 0;
    decoderPosition = sample;

    // libFLAC writes the frame holding the sample during the seek, starting at that sample.
    if (FLAC__stream_decoder_seek_absolute (d, (FLAC__uint64) sample))
    {
        decoderFailed = false;
        return true;
    }

    const auto state = FLAC__stream_decoder_get_state (d);

    if (state == FLAC__STREAM_DECODER_SEEK_ERROR || state == FLAC__STREAM_DECODER_END_OF_STREAM)
        FLAC__stream_decoder_flush (d);

    decoderFailed = true;
    return false;
}

bool FlacAudioFormatReader::readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                                         juce::int64 startSampleInFile, int numSamples)
{
    const auto wanted = (int) juce::jlimit ((juce::int64) 0, (juce::int64) numSamples, lengthInSamples - startSampleInFile);
    int done = 0;

    while (isOpen() && done < wanted && startSampleInFile + done < streamEnd)
    {
        const auto position = startSampleInFile + done;

        if (frameLength > 0 && position >= frameStart && position < frameStart + frameLength)
        {
            const auto offset = (int) (position - frameStart);
            const auto count = juce::jmin (wanted - done, frameLength - offset);

            for (int ch = 0; ch < juce::jmin (numDestChannels, (int) numChannels); ++ch)
                if (destChannels[ch] != nullptr)
                    juce::FloatVectorOperations::copy (reinterpret_cast<float*> (destChannels[ch]) + startOffsetInDestBuffer + done,
                                                       frameSamples.getReadPointer (ch, offset), count);

            done += count;
        }
        else if (position == decoderPosition && ! decoderFailed)
        {
            if (! decodeNextFrame())
                break;
        }
        else if (! seekDecoder (position))
        {
            // After an error the next read seeks again, which may recover.
            break;
        }
    }

    // Past the end, or past where the stream gave out: silence.
    DecoderAudioFormat::silenceUndecoded (destChannels, numDestChannels, startOffsetInDestBuffer, numSamples, done, (int) numChannels);
    return true;
}
