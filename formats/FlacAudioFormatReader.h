#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <FLAC/stream_decoder.h>

/** Decodes a FLAC stream with libFLAC, to float.

    The rate is the one the STREAMINFO block declares; the channel count and sample size are
    the first frame's, which are the STREAMINFO's in any sound file (where they are not, the
    frames are what the file holds). Each frame's samples are scaled by its own sample size. A
    later frame of another channel count, or whose checksum fails, plays as silence for its
    length, so the samples after it stay in place (a frame whose header is damaged cannot be
    told from junk, and libFLAC skips it); a stream of which no frame decodes does not open.
    The length is the STREAMINFO's, or the end of the last complete frame where the frames go
    on past it or the encoder left it unknown (found in the file's tail at open; counted from
    the frame headers when the tail cannot tell). Reads may start anywhere (the decoder seeks
    sample-accurately) and give silence past the end. The title, artist and album of its
    Vorbis comments are in metadataValues, under the names JUCE's Ogg Vorbis reader gives
    them, as valid UTF-8 of a bounded size (TagText).
*/
class FlacAudioFormatReader : public juce::AudioFormatReader
{
public:
    /** Takes the stream; when isOpen() is false the caller decides whether it is deleted
        (by clearing `input` before destroying this reader). */
    explicit FlacAudioFormatReader (juce::InputStream* sourceStream);
    ~FlacAudioFormatReader() override;

    /** True when the stream is FLAC with a usable STREAMINFO and its first frame decoded. */
    bool isOpen() const noexcept { return decoder != nullptr; }

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override;

    /** The sample sizes it decodes: what libFLAC itself can (4 to 32 bits). */
    static constexpr int minBitsPerSample = 4, maxBitsPerSample = 32;

    /** No more samples per byte of file than the smallest possible frame holds (about 5500:
        65536 samples of one constant value in 12 bytes); a header claiming more is not believed. */
    static constexpr int maxSamplesPerByte = 8192;

private:
    struct DecoderDeleter
    {
        void operator() (FLAC__StreamDecoder*) const;
    };

    struct Callbacks;

    bool open();
    bool countFrames();
    bool seekDecoder (juce::int64 sample);
    bool decodeNextFrame();
    void takeFrame (const FLAC__Frame& frame, const FLAC__int32* const* samples);
    void tellTotal (FLAC__byte* buffer, juce::int64 position, int bytes) const;

    std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> decoder;
    juce::int64 streamStart = 0;
    int declaredBits = 0;
    unsigned int declaredMaxBlockSize = 0;
    FLAC__uint64 declaredTotalSamples = 0;
    bool haveStreamInfo = false;
    bool layoutSettled = false;

    // Where the STREAMINFO's total lies in the stream (-1: left as it is) and what libFLAC reads there instead.
    juce::int64 totalSamplesAt = -1;
    juce::uint8 toldTotal[5] = {};

    // The last frame decoded, as float, and the samples it covers in the file.
    juce::AudioBuffer<float> frameSamples;
    juce::int64 frameStart = 0;
    int frameLength = 0;
    juce::int64 decoderPosition = 0;                                 // the next sample the decoder gives
    juce::int64 streamEnd = std::numeric_limits<juce::int64>::max(); // where the frames really ran out
    bool decoderFailed = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FlacAudioFormatReader)
};
