#include "formats/Mpg123AudioFormatReader.h"
#include "formats/DecoderAudioFormat.h"
#include "formats/TagText.h"

#include <mpg123.h>

#include <mutex>

void Mpg123AudioFormatReader::HandleDeleter::operator() (mpg123_handle_struct* h) const
{
    mpg123_delete (h);
}

Mpg123AudioFormatReader::Mpg123AudioFormatReader (juce::InputStream* sourceStream)
    : AudioFormatReader (sourceStream, "MP3 file")
{
    usesFloatingPointData = true;
    bitsPerSample = 32;

    if (! open())
        handle.reset();
}

Mpg123AudioFormatReader::~Mpg123AudioFormatReader() = default;

bool Mpg123AudioFormatReader::open()
{
    // Older versions of the library need this once per process before any handle is made.
    static std::once_flag initialised;
    std::call_once (initialised, [] { mpg123_init(); });

    int error = MPG123_OK;
    handle.reset (mpg123_new (nullptr, &error));

    if (handle == nullptr || input == nullptr)
        return false;

    auto* h = handle.get();
    streamStart = input->getPosition();

    // The library reads a frame's header and body separately, a few hundred bytes at a time:
    // through a buffer, not a system call each (50000 per 10 minutes at 192 kbit/s).
    buffered = std::make_unique<juce::BufferedInputStream> (input, streamBufferBytes, false);

    // Gapless like ffmpeg, and no resampling. Frankenstein streams (a header changing part-way)
    // stay allowed: the library would otherwise stop at the first damaged frame header.
    mpg123_param (h, MPG123_ADD_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0.0);
    mpg123_param (h, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE | MPG123_FUZZY, 0.0);

    // Other players find the next good frame after a damaged stretch; the library would end
    // the stream after 1 kB of junk.
    mpg123_param (h, MPG123_RESYNC_LIMIT, resyncLimit, 0.0);

    const long* rates = nullptr;
    size_t numRates = 0;
    mpg123_rates (&rates, &numRates);
    mpg123_format_none (h);

    for (size_t i = 0; i < numRates; ++i)
        mpg123_format (h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);

    // The decoder reads through our stream; positions it asks for are relative to where the
    // stream stood when it was handed over.
    auto readFromStream = [] (void* reader, void* buffer, size_t bytes) -> mpg123_ssize_t {
        auto& stream = *static_cast<Mpg123AudioFormatReader*> (reader)->buffered;
        return (mpg123_ssize_t) stream.read (buffer, (int) juce::jmin (bytes, (size_t) std::numeric_limits<int>::max()));
    };

    auto seekInStream = [] (void* reader, off_t offset, int whence) -> off_t {
        auto& self = *static_cast<Mpg123AudioFormatReader*> (reader);
        auto& stream = *self.buffered;
        juce::int64 target = offset;

        if (whence == SEEK_CUR)
        {
            target += stream.getPosition() - self.streamStart;
        }
        else if (whence == SEEK_END)
        {
            const auto total = stream.getTotalLength();

            if (total < 0)
                return -1;

            target += total - self.streamStart;
        }
        else if (whence != SEEK_SET)
        {
            return -1;
        }

        if (target < 0 || ! stream.setPosition (self.streamStart + target))
            return -1;

        return (off_t) (stream.getPosition() - self.streamStart);
    };

    if (mpg123_replace_reader_handle (h, readFromStream, seekInStream, nullptr) != MPG123_OK
        || mpg123_open_handle (h, this) != MPG123_OK)
        return false;

    long rate = 0;
    int channels = 0, encoding = 0;

    if (mpg123_getformat (h, &rate, &channels, &encoding) != MPG123_OK
        || encoding != MPG123_ENC_FLOAT_32 || rate <= 0 || channels < 1 || channels > 2)
        return false;

    // Later frames of the other layout are converted to this one. Frames of another rate come
    // as a new format, which ends the stream (decodeNext): this way the library never has to
    // refuse a format itself, which it reports on stderr whatever it is told.
    mpg123_format_none (h);

    for (size_t i = 0; i < numRates; ++i)
        mpg123_format (h, rates[i], channels, MPG123_ENC_FLOAT_32);

    sampleRate = (double) rate;
    numChannels = (unsigned int) channels;
    interleaved.allocate ((size_t) (chunkFrames * channels), true);

    if (! decodesFirstFrames())
        return false;

    // A LAME/Info header gives the exact length with the encoder's delay and padding; without
    // one the library only estimates it from the file size, so the frames are counted
    // (headers only: about 0.5 s for a 60-minute file).
    long encoderDelay = -1;
    double unused = 0.0;

    if (mpg123_getstate (h, MPG123_ENC_DELAY, &encoderDelay, &unused) != MPG123_OK || encoderDelay < 0)
        if (mpg123_scan (h) != MPG123_OK)
            return false;

    const auto length = (juce::int64) mpg123_length (h);

    if (length <= 0)
        return false;

    lengthInSamples = length;

    const auto streamBytes = input->getTotalLength() - streamStart;

    if (streamBytes > 0)
        lengthInSamples = juce::jmin (lengthInSamples, streamBytes * maxSamplesPerByte);

    takeTags();
    return seekDecoder (0);
}

void Mpg123AudioFormatReader::takeTags()
{
    // The library has met the tags by now: version 2 before the first frame, version 1 in the
    // last 128 bytes, which it reads when the stream can seek.
    mpg123_id3v1* v1 = nullptr;
    mpg123_id3v2* v2 = nullptr;

    if ((mpg123_meta_check (handle.get()) & MPG123_ID3) == 0 || mpg123_id3 (handle.get(), &v1, &v2) != MPG123_OK)
        return;

    // Version 2 text comes converted to UTF-8 (but not checked); version 1 holds Latin-1 in
    // fixed fields.
    const auto fromV2 = [] (const mpg123_string* text) -> juce::String {
        if (text == nullptr || text->p == nullptr)
            return {};

        return TagText::fromUtf8 (text->p, text->fill);
    };

    const auto fromV1 = [] (const char* field, size_t size) {
        juce::String text;

        for (size_t i = 0; i < size && field[i] != 0; ++i)
            text += juce::String::charToString ((juce::juce_wchar) (unsigned char) field[i]);

        return text.trimEnd();
    };

    const std::pair<const char*, juce::String> tags[] {
        { juce::OggVorbisAudioFormat::id3title, v2 != nullptr ? fromV2 (v2->title) : juce::String() },
        { juce::OggVorbisAudioFormat::id3artist, v2 != nullptr ? fromV2 (v2->artist) : juce::String() },
        { juce::OggVorbisAudioFormat::id3album, v2 != nullptr ? fromV2 (v2->album) : juce::String() },
    };
    const std::pair<const char*, juce::String> fallbacks[] {
        { juce::OggVorbisAudioFormat::id3title, v1 != nullptr ? fromV1 (v1->title, sizeof (v1->title)) : juce::String() },
        { juce::OggVorbisAudioFormat::id3artist, v1 != nullptr ? fromV1 (v1->artist, sizeof (v1->artist)) : juce::String() },
        { juce::OggVorbisAudioFormat::id3album, v1 != nullptr ? fromV1 (v1->album, sizeof (v1->album)) : juce::String() },
    };

    for (size_t i = 0; i < std::size (tags); ++i)
    {
        const auto& text = tags[i].second.isNotEmpty() ? tags[i].second : fallbacks[i].second;

        if (text.isNotEmpty())
            metadataValues.set (tags[i].first, text);
    }
}

bool Mpg123AudioFormatReader::decodesFirstFrames()
{
    return decodeNext (chunkFrames) > 0;
}

int Mpg123AudioFormatReader::decodeNext (int maxFrames)
{
    const auto frameBytes = sizeof (float) * numChannels;

    // Bounded: a decoder that keeps giving nothing is treated as finished.
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        size_t bytes = 0;
        const auto result = mpg123_read (handle.get(), reinterpret_cast<unsigned char*> (interleaved.get()),
                                         (size_t) maxFrames * frameBytes, &bytes);
        const auto frames = (int) (bytes / frameBytes);
        decoderPosition += frames;

        if (result == MPG123_NEW_FORMAT)
        {
            long rate = 0;
            int channels = 0, encoding = 0;

            if (mpg123_getformat (handle.get(), &rate, &channels, &encoding) != MPG123_OK
                || (double) rate != sampleRate || channels != (int) numChannels || encoding != MPG123_ENC_FLOAT_32)
            {
                // What came with the message is still in the old format.
                streamEnd = decoderPosition;
                decoderFailed = true;
                return frames;
            }
        }
        else if (result != MPG123_OK)
        {
            if (result == MPG123_DONE)
                streamEnd = decoderPosition;

            decoderFailed = true;
            return frames;
        }

        if (frames > 0)
            return frames;
    }

    decoderFailed = true;
    return 0;
}

bool Mpg123AudioFormatReader::seekDecoder (juce::int64 sample)
{
    const auto reached = (juce::int64) mpg123_seek (handle.get(), (off_t) sample, SEEK_SET);

    if (reached < 0 || reached > sample)
    {
        decoderFailed = true;
        return false;
    }

    decoderFailed = false;
    decoderPosition = reached;

    while (decoderPosition < sample)
        if (decodeNext ((int) juce::jmin ((juce::int64) chunkFrames, sample - decoderPosition)) <= 0)
            return false;

    return true;
}

bool Mpg123AudioFormatReader::readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                                           juce::int64 startSampleInFile, int numSamples)
{
    const auto wanted = (int) juce::jlimit ((juce::int64) 0, (juce::int64) numSamples, lengthInSamples - startSampleInFile);
    int done = 0;

    // After an error the decoder is sent back to the position asked for, which may recover.
    if (wanted > 0 && isOpen() && startSampleInFile < streamEnd
        && ((startSampleInFile == decoderPosition && ! decoderFailed) || seekDecoder (startSampleInFile)))
    {
        while (done < wanted && ! decoderFailed)
        {
            const auto frames = decodeNext (juce::jmin (wanted - done, chunkFrames));

            if (frames <= 0)
                break;

            // The last call may have decoded past the end the file declares.
            const auto used = juce::jmin (frames, wanted - done);

            for (int ch = 0; ch < juce::jmin (numDestChannels, (int) numChannels); ++ch)
            {
                if (destChannels[ch] == nullptr)
                    continue;

                auto* dest = reinterpret_cast<float*> (destChannels[ch]) + startOffsetInDestBuffer + done;

                for (int i = 0; i < used; ++i)
                    dest[i] = interleaved[(size_t) (i * (int) numChannels + ch)];
            }

            done += used;
        }
    }

    // Past the end, or past where the stream gave out: silence.
    DecoderAudioFormat::silenceUndecoded (destChannels, numDestChannels, startOffsetInDestBuffer, numSamples, done, (int) numChannels);
    return true;
}
