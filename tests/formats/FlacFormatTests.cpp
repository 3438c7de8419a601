#include "formats/CheckedAudioFormatReader.h"
#include "formats/FlacAudioFormat.h"
#include "formats/FlacAudioFormatReader.h"
#include "DecoderFixture.h"
#include "FlacExamples.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace flacexamples;

using FlacFormat = DecoderFixture<FlacAudioFormat>;

// Beyond the load path (the decoders' shared cases): every shape of real file also opens
// straight from the decoder, behind a tag and with the length left unknown, with its layout,
// sample size and length, and gives exactly ffmpeg's samples, read in the waveform view's
// small blocks.
TEST_F (FlacFormat, DecodesExactlyLikeFfmpeg)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const Example example (c.name);
        const auto& reference = example.reference;
        ASSERT_GT (reference.getNumSamples(), (int) (c.seconds * c.rate * 0.99));
        EXPECT_GT (reference.getMagnitude (0, reference.getNumSamples()), 0.2f);

        auto unknownLength = example.bytes;
        setDeclaredTotal (unknownLength, 0);

        struct Variant
        {
            const char* what;
            std::unique_ptr<juce::AudioFormatReader> reader;
        };

        Variant variants[] = {
            { "straight", openDirectly (example.bytes) },
            { "behind an ID3 tag", open (testsupport::writeBytes (juce::String ("tagged-") + c.name, withId3Tag (example.bytes))) },
            { "length unknown", openDirectly (unknownLength) },
        };

        for (auto& [what, reader] : variants)
        {
            SCOPED_TRACE (what);
            ASSERT_NE (reader, nullptr);
            EXPECT_EQ ((int) reader->numChannels, c.channels);
            EXPECT_EQ (reader->sampleRate, (double) c.rate);
            EXPECT_EQ ((int) reader->bitsPerSample, c.bits);
            ASSERT_EQ (reader->lengthInSamples, (juce::int64) reference.getNumSamples());

            const auto decoded = testsupport::readAll (*reader, 1000);
            EXPECT_EQ (testsupport::largestDifference (decoded, 0, reference, 0, reference.getNumSamples()), 0.0f);
        }
    }
}

// Frames spliced in from other streams: those of another channel count than the stream's (the
// fault that made the framework's reader read through bad pointers) play as silence for their
// length, those of another sample size play as they decode, and the frames after them play in
// their places.
TEST_F (FlacFormat, SplicedFramesOfAnotherLayoutPlayInTheirPlace)
{
    const Example stereo ("stereo-16.flac");
    const FlacCase monoShape { "stitch-mono.flac", 0.5, 1, 44100, 16 };
    const FlacCase deepShape { "stitch-24.flac", 0.5, 2, 44100, 24 };

    juce::MemoryBlock mono, deep;
    const auto deepFile = makeFlac (deepShape);
    ASSERT_TRUE (makeFlac (monoShape).loadFileAsData (mono));
    ASSERT_TRUE (deepFile.loadFileAsData (deep));
    const auto deepReference = testsupport::decodeWithFfmpeg (deepFile, 2);

    const auto stereoLength = stereo.reference.getNumSamples();
    const auto insertedLength = (int) (0.5 * 44100);

    // The stereo file, then the frames of the other two, then the stereo frames once more.
    auto stitched = stereo.bytes;
    const auto appendFrames = [&stitched] (const juce::MemoryBlock& from) {
        const auto offset = firstFrameOffset (from);
        stitched.append (static_cast<const char*> (from.getData()) + offset, from.getSize() - offset);
    };

    appendFrames (mono);
    appendFrames (deep);
    appendFrames (stereo.bytes);
    setDeclaredTotal (stitched, (juce::uint64) (2 * stereoLength + 2 * insertedLength));

    auto reader = openDirectly (stitched);
    ASSERT_NE (reader, nullptr);
    ASSERT_EQ (reader->lengthInSamples, 2 * stereoLength + 2 * insertedLength);
    EXPECT_EQ (reader->bitsPerSample, 16u);

    const auto decoded = testsupport::readAll (*reader, 4096);
    EXPECT_EQ (testsupport::largestDifference (decoded, 0, stereo.reference, 0, stereoLength), 0.0f);

    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (decoded.getMagnitude (ch, stereoLength, insertedLength), 0.0f) << "the mono frames";

    ASSERT_EQ (deepReference.getNumSamples(), insertedLength);
    EXPECT_GT (deepReference.getMagnitude (0, insertedLength), 0.2f);
    EXPECT_EQ (testsupport::largestDifference (decoded, stereoLength + insertedLength, deepReference, 0, insertedLength), 0.0f) << "the 24-bit frames";
    EXPECT_EQ (testsupport::largestDifference (decoded, stereoLength + 2 * insertedLength, stereo.reference, 0, stereoLength), 0.0f);
}

// A frame damaged inside (its checksum fails) plays as silence for its length; the frames
// around it are untouched and keep their places.
TEST_F (FlacFormat, ADamagedFramePlaysAsSilenceInItsPlace)
{
    const Example example ("stereo-16.flac");
    const auto& reference = example.reference;

    auto damaged = example.bytes;
    const auto offset = firstFrameOffset (damaged);
    const auto middle = offset + (damaged.getSize() - offset) / 2;
    damaged[middle] = (char) (damaged[middle] ^ 0x5a);

    auto reader = openDirectly (damaged);
    ASSERT_NE (reader, nullptr);
    ASSERT_EQ (reader->lengthInSamples, (juce::int64) reference.getNumSamples());
    const auto decoded = testsupport::readAll (*reader, 4096);

    // The samples that differ lie within one frame of 4096, which is silent throughout.
    const auto frame = [&] {
        for (int i = 0; i < reference.getNumSamples(); ++i)
            if (decoded.getSample (0, i) != reference.getSample (0, i) || decoded.getSample (1, i) != reference.getSample (1, i))
                return i / 4096;

        return -1;
    }();

    ASSERT_GE (frame, 0) << "the damage changed nothing";
    const auto start = frame * 4096, length = juce::jmin (4096, reference.getNumSamples() - start);
    EXPECT_EQ (testsupport::largestDifference (decoded, 0, reference, 0, start), 0.0f);

    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (decoded.getMagnitude (ch, start, length), 0.0f);

    const auto after = start + length;
    EXPECT_EQ (testsupport::largestDifference (decoded, after, reference, after, reference.getNumSamples() - after), 0.0f);
}

// A file cut short, through the load path, is as long as its complete frames (also behind a
// tag); straight from the decoder it is one of the decoders' shared cases.
TEST_F (FlacFormat, ACutFileThroughTheLoadPathIsAsLongAsItsCompleteFrames)
{
    const Example example ("stereo-16.flac");
    const auto& reference = example.reference;

    auto cut = example.bytes;
    cut.setSize (cut.getSize() * 6 / 10);

    for (const auto& [what, bytes] : { std::pair { "native", cut }, std::pair { "behind an ID3 tag", withId3Tag (cut) } })
    {
        SCOPED_TRACE (what);
        auto loaded = open (testsupport::writeBytes (juce::String ("cut ") + what + ".flac", bytes));
        ASSERT_NE (loaded, nullptr);

        // Whole frames of 4096 samples, about 60% of the file's.
        const auto held = (int) loaded->lengthInSamples;
        EXPECT_EQ (held % 4096, 0);
        EXPECT_NEAR ((double) held / reference.getNumSamples(), 0.6, 0.1);
        EXPECT_EQ (testsupport::largestDifference (testsupport::readAll (*loaded, 4096), 0, reference, 0, held), 0.0f);
    }
}

namespace
{
    /** The reader the player would play, or none: the stream offered to every registered format,
        then the check for what is not sound that the player runs before it plays. */
    std::unique_ptr<juce::AudioFormatReader> openAsThePlayerDoes (juce::AudioFormatManager& manager, const juce::MemoryBlock& bytes)
    {
        std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (std::make_unique<juce::MemoryInputStream> (bytes, true)));
        auto* checked = dynamic_cast<CheckedAudioFormatReader*> (reader.get());

        if (checked == nullptr || ! checked->startsWithPlausibleAudio (3.0))
            return {};

        return reader;
    }

    /** A stream that counts the bytes read from it. */
    class CountingStream : public juce::MemoryInputStream
    {
    public:
        explicit CountingStream (const juce::MemoryBlock& bytes) : juce::MemoryInputStream (bytes, false) {}

        int read (void* destBuffer, int maxBytesToRead) override
        {
            const auto got = juce::MemoryInputStream::read (destBuffer, maxBytesToRead);
            bytesRead += juce::jmax (0, got);
            return got;
        }

        juce::int64 bytesRead = 0;
    };
}

// A STREAMINFO whose channel count or sample size is not the frames' (all of them): the frames are
// what the file holds, and play as ffmpeg decodes them, straight from the decoder and as the player
// opens the file. ffmpeg follows the frames' channel count, and refuses every frame of another
// sample size than the STREAMINFO's; there the frames are held to ffmpeg's decode of the file as
// it was written.
TEST_F (FlacFormat, FramesThatDisagreeWithTheStreamInfoPlayAsTheyDecode)
{
    const struct
    {
        const char* example;
        int declaredChannels, declaredBits;
        bool ffmpegPlaysIt;
    } cases[] = {
        { "stereo-16.flac", 2, 24, false },
        { "stereo-16.flac", 2, 8, false },
        { "stereo-16.flac", 1, 16, true },
        { "stereo-16.flac", 6, 16, true },
        { "stereo-16.flac", 1, 24, false },
        { "six-24-48k.flac", 2, 24, true },
        { "six-24-48k.flac", 6, 16, false },
        { "mono-16-8k.flac", 2, 16, true },
        { "mono-16-8k.flac", 8, 32, false },
    };

    for (const auto& c : cases)
    {
        const auto name = juce::String (c.example) + " declared as " + juce::String (c.declaredChannels) + " channels of "
                          + juce::String (c.declaredBits) + " bits";
        SCOPED_TRACE (name);
        const Example example (c.example);
        auto patched = example.bytes;
        setDeclaredLayout (patched, c.declaredChannels, c.declaredBits);

        const auto& shape = example.shape;
        auto reference = example.reference;

        if (c.ffmpegPlaysIt)
        {
            reference = testsupport::decodeWithFfmpeg (testsupport::writeBytes ("declared-" + juce::String (c.declaredChannels) + "-"
                                                                                    + juce::String (c.declaredBits) + "-" + c.example,
                                                                                patched),
                                                       shape.channels);
            ASSERT_EQ (reference.getNumSamples(), example.reference.getNumSamples());
        }

        for (const auto* how : { "straight", "as the player opens it" })
        {
            SCOPED_TRACE (how);
            auto reader = juce::String (how) == "straight" ? openDirectly (patched) : openAsThePlayerDoes (manager, patched);
            ASSERT_NE (reader, nullptr);
            EXPECT_EQ (reader->getFormatName(), "FLAC file");
            EXPECT_EQ ((int) reader->numChannels, shape.channels);
            EXPECT_EQ ((int) reader->bitsPerSample, shape.bits);
            ASSERT_EQ (reader->lengthInSamples, (juce::int64) reference.getNumSamples());
            EXPECT_EQ (testsupport::largestDifference (testsupport::readAll (*reader, 1000), 0, reference, 0, reference.getNumSamples()), 0.0f);
        }
    }
}

// When nothing in the file decodes (every frame damaged, or noise where the frames should be),
// with its STREAMINFO as written or not, the decoder does not open and the player refuses the
// file (it shows its error box), rather than playing silence.
TEST_F (FlacFormat, AFileOfWhichNothingDecodesIsRefused)
{
    const Example example ("stereo-16.flac");
    const auto framesStart = firstFrameOffset (example.bytes);

    auto damaged = example.bytes;

    for (auto i = framesStart + 100; i < damaged.getSize(); i += 300)
        damaged[i] = (char) (damaged[i] ^ 0x5a);

    auto noise = testsupport::randomBytes (example.bytes.getSize(), 7);
    noise.copyFrom (example.bytes.getData(), 0, framesStart);

    auto damagedMono = damaged;
    setDeclaredLayout (damagedMono, 1, 16);

    for (const auto& [what, bytes] : { std::pair { "every frame damaged", damaged }, std::pair { "noise for frames", noise },
                                       std::pair { "every frame damaged, declared mono", damagedMono } })
    {
        SCOPED_TRACE (what);
        EXPECT_EQ (openDirectly (bytes), nullptr);
        EXPECT_EQ (openAsThePlayerDoes (manager, bytes), nullptr);
    }
}

// A STREAMINFO that declares fewer samples than the frames hold: every frame plays, as ffmpeg
// plays them, read through to the end and from any position, past the declared end too; and a
// file that is also cut short plays the complete frames it holds.
TEST_F (FlacFormat, EveryFramePlaysWhenTheStreamInfoDeclaresFewer)
{
    for (auto name : { "stereo-16.flac", "six-24-48k.flac", "mono-16-8k.flac" })
    {
        const Example example (name);
        const auto length = example.reference.getNumSamples();

        for (const auto declared : { 4096, length / 3, length - 4096, length - 1 })
        {
            SCOPED_TRACE (juce::String (name) + " declaring " + juce::String (declared) + " of " + juce::String (length));
            auto patched = example.bytes;
            setDeclaredTotal (patched, (juce::uint64) declared);
            const auto file = testsupport::writeBytes ("declares-" + juce::String (declared) + "-" + name, patched);
            const auto reference = testsupport::decodeWithFfmpeg (file, example.shape.channels);
            ASSERT_EQ (reference.getNumSamples(), length);

            for (const auto* how : { "straight", "through the load path" })
            {
                SCOPED_TRACE (how);
                auto reader = juce::String (how) == "straight" ? openDirectly (patched) : open (file);
                ASSERT_NE (reader, nullptr);
                ASSERT_EQ (reader->lengthInSamples, (juce::int64) length);
                EXPECT_EQ (testsupport::largestDifference (testsupport::readAll (*reader, 4096), 0, reference, 0, length), 0.0f);
                testsupport::expectReadsMatch (*reader, reference,
                                               { { juce::jmin (declared + 10, length - 5000), 5000 }, { length - 700, 700 }, { 100, 3000 }, { juce::jmax (0, declared - 50), 100 }, { length - 1, 1 }, { 3 * length / 4, 4096 }, { length / 2, 20000 } },
                                               0.0f);
            }
        }

        // Cut to 60 % of its frames, declaring a third: as long as its complete frames either way.
        auto cut = example.bytes;
        const auto framesStart = firstFrameOffset (cut);
        cut.setSize (framesStart + (cut.getSize() - framesStart) * 6 / 10);
        setDeclaredTotal (cut, (juce::uint64) length / 3);
        SCOPED_TRACE (juce::String (name) + " cut to 60 % of its frames, declaring a third");

        for (const auto* how : { "straight", "through the load path" })
        {
            SCOPED_TRACE (how);
            auto reader = juce::String (how) == "straight" ? openDirectly (cut) : open (testsupport::writeBytes (juce::String ("cut-declares-less-") + name, cut));
            ASSERT_NE (reader, nullptr);
            const auto held = (int) reader->lengthInSamples;
            EXPECT_EQ (held % 4096, 0);
            EXPECT_NEAR ((double) held / length, 0.6, 0.1);
            EXPECT_EQ (testsupport::largestDifference (testsupport::readAll (*reader, 4096), 0, example.reference, 0, held), 0.0f);
        }
    }
}

// The length is found from the file's tail, not by decoding or walking the file: a long file opens
// reading its header, its first frame and its last quarter megabyte, whatever its STREAMINFO says
// of its length (right, too little, or nothing).
TEST_F (FlacFormat, OpeningReadsOnlyTheStartAndTheTail)
{
    juce::MemoryBlock bytes;
    ASSERT_TRUE (testsupport::makeWithFfmpeg ("long-noise.flac", { "-f", "lavfi", "-i", "anoisesrc=c=white:a=0.5:d=60", "-ac", "2", "-ar", "44100",
                                                                   "-c:a", "flac", "-sample_fmt", "s16" })
                     .loadFileAsData (bytes));
    ASSERT_GT (bytes.getSize(), (size_t) 4 << 20);

    const auto length = testsupport::decodeWithFfmpeg (testsupport::scratchDir().getChildFile ("long-noise.flac"), 2).getNumSamples();

    for (const auto declared : { length, length / 4, 0 })
    {
        SCOPED_TRACE ("declaring " + juce::String (declared));
        auto patched = bytes;
        setDeclaredTotal (patched, (juce::uint64) declared);

        auto* stream = new CountingStream (patched);
        std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (stream, true));
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->lengthInSamples, (juce::int64) length);
        EXPECT_LT (stream->bytesRead, (juce::int64) 1 << 20) << "of " << patched.getSize();
    }
}

// Noise is refused, with or without the FLAC signature in front; the fuzzer's findings open
// or are refused the same way every time, and never decode to anything beyond full scale.
TEST_F (FlacFormat, HostileBytesAreRefusedOrDecodeWithinFullScale)
{
    std::vector<std::pair<juce::String, juce::MemoryBlock>> inputs;

    for (int seed = 1; seed <= 20; ++seed)
    {
        auto noise = testsupport::randomBytes (30000, seed);
        inputs.emplace_back ("noise " + juce::String (seed), noise);
        std::memcpy (noise.getData(), "fLaC", 4);
        inputs.emplace_back ("fLaC and noise " + juce::String (seed), noise);
    }

    // A real header followed by noise instead of frames.
    const Example example ("stereo-16.flac");
    auto headerThenNoise = testsupport::randomBytes (30000, 99);
    headerThenNoise.copyFrom (example.bytes.getData(), 0, firstFrameOffset (example.bytes));
    inputs.emplace_back ("header and noise", headerThenNoise);

    // A real file whose header claims the most samples the format can declare (2^36 - 1).
    auto claimsTooMuch = example.bytes;
    setDeclaredTotal (claimsTooMuch, ((juce::uint64) 1 << 36) - 1);
    inputs.emplace_back ("claims 2^36 samples", claimsTooMuch);

    for (auto name : { "flac-native-stream-bad-channel-read.flac", "flac-stream-behind-ogg-page-segv.flac" })
    {
        juce::MemoryBlock known;
        ASSERT_TRUE (juce::File (ARDAVEL_SOURCE_DIR).getChildFile ("tests/fuzz/known").getChildFile (name).loadFileAsData (known));
        inputs.emplace_back (name, known);
    }

    int refusedNoise = 0;

    for (const auto& [what, bytes] : inputs)
    {
        SCOPED_TRACE (what);
        const auto opens = openDirectly (bytes) != nullptr;

        for (int attempt = 0; attempt < 2; ++attempt)
        {
            auto reader = openDirectly (bytes);
            EXPECT_EQ (reader != nullptr, opens);

            if (reader == nullptr)
            {
                refusedNoise += what.startsWith ("noise") ? 1 : 0;
                continue;
            }

            // Straight from the decoder the length is what the header claims, within what so
            // many bytes can hold; read the start.
            EXPECT_LE (reader->numChannels, 8u);
            EXPECT_LE (reader->lengthInSamples, FlacAudioFormatReader::maxSamplesPerByte * (juce::int64) bytes.getSize());
            const auto frames = (int) juce::jmin (reader->lengthInSamples, (juce::int64) 1 << 20);
            juce::AudioBuffer<float> decoded ((int) reader->numChannels, frames);

            for (int start = 0; start < frames; start += 1024)
                reader->read (&decoded, start, juce::jmin (1024, frames - start), start, true, true);

            EXPECT_LE (decoded.getMagnitude (0, frames), 1.0f);
        }
    }

    EXPECT_EQ (refusedNoise, 2 * 20);
}
