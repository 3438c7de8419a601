#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

struct mpg123_handle_struct;

/** Decodes an MP3 stream with libmpg123, to float.

    The output format (rate, channels) is fixed by the first frame: later frames of the other
    layout are converted to it, and a change of rate ends the stream there. The length is
    exact when the file carries a Xing/Info/LAME header and is otherwise counted by a scan of
    the frame headers at open. Reads may start anywhere (the decoder seeks sample-accurately)
    and give silence past the end. The title, artist and album of its ID3 tag (version 2, else
    version 1) are in metadataValues, under the names JUCE's Ogg Vorbis reader gives them, as
    valid UTF-8 of a bounded size (TagText).
*/
class Mpg123AudioFormatReader : public juce::AudioFormatReader
{
public:
    /** Takes the stream; when isOpen() is false the caller decides whether it is deleted
        (by clearing `input` before destroying this reader). */
    explicit Mpg123AudioFormatReader (juce::InputStream* sourceStream);
    ~Mpg123AudioFormatReader() override;

    /** True when the stream is MP3 and its first frames decoded. */
    bool isOpen() const noexcept { return handle != nullptr; }

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override;

    /** No more samples per byte of file than the lowest bit rate of any MPEG layer gives
        (24: 8 kbit/s at 24 kHz); a header claiming more is not believed. */
    static constexpr int maxSamplesPerByte = 32;

    /** How many bytes that are not MP3 frames are skipped within the stream before the
        decoder gives up: the library's own limit before the first frame, where it is 1 kB
        otherwise. Skipping costs about 2 µs a byte. */
    static constexpr long resyncLimit = 65536;

private:
    struct HandleDeleter
    {
        void operator() (mpg123_handle_struct*) const;
    };

    bool open();
    bool decodesFirstFrames();
    void takeTags();
    bool seekDecoder (juce::int64 sample);
    int decodeNext (int maxFrames);

    static constexpr int streamBufferBytes = 32768;

    std::unique_ptr<juce::BufferedInputStream> buffered; // over `input`, which the base class owns
    std::unique_ptr<mpg123_handle_struct, HandleDeleter> handle;
    juce::int64 streamStart = 0;
    juce::int64 decoderPosition = 0;                                 // the next sample the decoder gives
    juce::int64 streamEnd = std::numeric_limits<juce::int64>::max(); // where the frames really ran out
    bool decoderFailed = false;
    juce::HeapBlock<float> interleaved;

    static constexpr int chunkFrames = 4608;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Mpg123AudioFormatReader)
};
