#include "formats/CheckedAudioFormatReader.h"
#include "formats/Mpg123AudioFormat.h"
#include "formats/Mpg123AudioFormatReader.h"
#include "framework/JuceWorkaround.h"
#include "DecoderFixture.h"
#include "Mp3Examples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace mp3examples;

using Mp3Format = DecoderFixture<Mpg123AudioFormat>;

// Two files of different rates and layouts stitched together (the first without an Info
// header, so the frame count, and with it the length, covers both): the first one's format is
// kept, and the stream ends where the rate changes.
TEST_F (Mp3Format, ARateChangePartWayEndsTheStream)
{
    const Example first ("no-info-header.mp3"), second ("mono-8k.mp3");
    auto joined = first.bytes;
    joined.append (second.bytes.getData(), second.bytes.getSize());
    const auto file = testsupport::writeBytes ("stitched.mp3", joined);

    auto reader = open (file);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->sampleRate, 44100.0);
    EXPECT_EQ ((int) reader->numChannels, 2);

    const auto& reference = first.reference;
    const auto firstLength = reference.getNumSamples();
    ASSERT_GT (reader->lengthInSamples, (juce::int64) firstLength + 1152);

    const auto decoded = testsupport::readAll (*reader, 4096);
    EXPECT_LT (testsupport::largestDifference (decoded, 0, reference, 0, firstLength), decoderTolerance);
    EXPECT_EQ (decoded.getMagnitude (firstLength, decoded.getNumSamples() - firstLength), 0.0f);
}

// Noise named .mp3 is refused at open; should a seed ever pass for MP3 it must decode to
// values a recording could hold.
TEST_F (Mp3Format, RandomBytesAreRefused)
{
    int refused = 0;
    const int seeds = 40;

    for (int seed = 1; seed <= seeds; ++seed)
    {
        SCOPED_TRACE (seed);

        for (const size_t size : { (size_t) 417, (size_t) 30000, (size_t) 200000 })
        {
            auto reader = openDirectly (testsupport::randomBytes (size, seed));

            if (reader == nullptr)
            {
                ++refused;
                continue;
            }

            const auto decoded = testsupport::readAll (*reader, 4096);
            EXPECT_LE (decoded.getMagnitude (0, decoded.getNumSamples()), CheckedAudioFormatReader::implausibleLevel);
        }
    }

    EXPECT_EQ (refused, 3 * seeds);
}

// JUCE 7.0.5 workaround: the framework's own decoder wrote past a granule buffer on this
// file (intensity stereo); run under the address sanitizer this shows the new decoder reads
// it without a stray write.
ARDAVEL_JUCE_WORKAROUND ("whether JUCE's own MP3 decoder still writes past a granule buffer on this file");
TEST_F (Mp3Format, TheKnownOverrunFileOpensOrIsRefusedSafely)
{
    const auto file = juce::File (ARDAVEL_SOURCE_DIR).getChildFile ("tests/fuzz/known/mp3-intensity-stereo-overrun.mp3");
    ASSERT_TRUE (file.existsAsFile());

    // The same verdict every time (JUCE's decoder read uninitialised memory on such bytes).
    const auto opens = open (file) != nullptr;

    for (int attempt = 0; attempt < 3; ++attempt)
    {
        auto reader = open (file);
        EXPECT_EQ (reader != nullptr, opens);

        if (reader == nullptr)
            continue;

        EXPECT_LE (reader->lengthInSamples, Mpg123AudioFormatReader::maxSamplesPerByte * file.getSize());
        const auto decoded = testsupport::readAll (*reader, 1024);
        EXPECT_LE (decoded.getMagnitude (0, decoded.getNumSamples()), CheckedAudioFormatReader::implausibleLevel);
    }
}

// A large ID3v2 tag (a cover picture) full of bytes that look like frame headers is skipped
// as a whole.
TEST_F (Mp3Format, ALargeTagBeforeTheFramesIsSkipped)
{
    const Example example ("cbr-stereo.mp3");
    const auto picture = testsupport::randomBytes (300000, 11);
    const auto frameSize = (int) picture.getSize() + 1;
    const auto tagSize = 10 + frameSize;

    juce::MemoryOutputStream tag;
    tag.write ("ID3\x03\x00\x00", 6);

    for (const auto shift : { 21, 14, 7, 0 }) // the tag's size, 7 bits per byte
        tag.writeByte ((char) ((tagSize >> shift) & 0x7f));

    tag.write ("APIC", 4);
    tag.writeIntBigEndian (frameSize);
    tag.writeShort (0);
    tag.writeByte (0);
    tag.write (picture.getData(), picture.getSize());

    tag.write (example.bytes.getData(), example.bytes.getSize());
    const auto tagged = testsupport::writeBytes ("big-tag.mp3", tag.getMemoryBlock());

    const auto reference = testsupport::decodeWithFfmpeg (tagged, 2);
    auto reader = open (tagged);
    ASSERT_NE (reader, nullptr);
    ASSERT_EQ (reader->lengthInSamples, (juce::int64) reference.getNumSamples());
    EXPECT_EQ (reference.getNumSamples(), example.reference.getNumSamples());
    EXPECT_LT (testsupport::largestDifference (testsupport::readAll (*reader, 4096), 0, reference, 0, reference.getNumSamples()), decoderTolerance);
}

// Junk in front of the first frame, which ffmpeg also skips, up to the decoder's limit of 64 kB:
// the samples are those of the file without it.
TEST_F (Mp3Format, JunkBeforeTheFirstFrameIsSkipped)
{
    const Example example ("cbr-stereo.mp3");

    struct Case
    {
        const char* name;
        juce::MemoryBlock junk;
    };

    juce::MemoryOutputStream text;

    while (text.getDataSize() < 40000)
        text << "leftover text that is not audio; ";

    const Case cases[] = {
        { "2 kB of zeros", juce::MemoryBlock (2000, true) },
        { "40 kB of text", text.getMemoryBlock() },
        { "60 kB of zeros", juce::MemoryBlock (60000, true) },
        { "2 kB of noise", testsupport::randomBytes (2000, 3) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto bytes = c.junk;
        bytes.append (example.bytes.getData(), example.bytes.getSize());
        const auto file = testsupport::writeBytes ("junk-first.mp3", bytes);

        const auto& reference = example.reference;
        auto reader = open (file);
        ASSERT_NE (reader, nullptr);
        ASSERT_EQ (reader->lengthInSamples, (juce::int64) reference.getNumSamples());
        EXPECT_LT (testsupport::largestDifference (testsupport::readAll (*reader, 4096), 0, reference, 0, reference.getNumSamples()), decoderTolerance);
    }
}

// A real file damaged in its second half: it opens with its full length, the undamaged first
// half is exact, and whatever the damage decodes to stays off the output.
TEST_F (Mp3Format, AFileDamagedPartWayPlaysItsUndamagedStart)
{
    const Example example ("cbr-stereo.mp3");
    const auto& c = example.shape;
    const auto& reference = example.reference;
    const auto half = example.bytes.getSize() / 2;

    for (int seed = 1; seed <= 4; ++seed)
    {
        SCOPED_TRACE (seed);
        auto damaged = example.bytes;
        juce::Random random (seed);

        for (size_t i = half; i < damaged.getSize(); i += 1 + (size_t) random.nextInt (200))
            damaged[i] = (char) random.nextInt (256);

        auto reader = open (testsupport::writeBytes ("damaged.mp3", damaged));
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->lengthInSamples, (juce::int64) reference.getNumSamples());

        const auto decoded = testsupport::readAll (*reader, 4096);
        const auto undamaged = (int) (c.seconds * 0.4 * c.rate);
        EXPECT_LT (testsupport::largestDifference (decoded, 0, reference, 0, undamaged), decoderTolerance);
        EXPECT_LE (decoded.getMagnitude (0, decoded.getNumSamples()), CheckedAudioFormatReader::implausibleLevel);
    }
}

// A stretch of junk in the middle of a file (a damaged copy, two files glued with something
// between them) is skipped: the frames after it play in their places, as ffmpeg plays them.
TEST_F (Mp3Format, JunkPartWayIsSkippedAndTheRestPlays)
{
    const Example example ("cbr-stereo.mp3");
    const auto& c = example.shape;
    const auto& reference = example.reference;
    const auto half = example.bytes.getSize() / 2;

    // Noise may hold what looks like frames, and would add their samples: a short stretch of
    // it, and a long one of zeros.
    const std::pair<const char*, juce::MemoryBlock> junks[] = {
        { "3 kB of noise", testsupport::randomBytes (3000, 17) },
        { "50 kB of zeros", juce::MemoryBlock (50000, true) },
    };

    for (const auto& [what, junk] : junks)
    {
        SCOPED_TRACE (what);
        juce::MemoryBlock damaged (example.bytes.getData(), half);
        damaged.append (junk.getData(), junk.getSize());
        damaged.append (static_cast<const char*> (example.bytes.getData()) + half, example.bytes.getSize() - half);

        auto reader = open (testsupport::writeBytes ("junk-part-way.mp3", damaged));
        ASSERT_NE (reader, nullptr);
        ASSERT_EQ (reader->lengthInSamples, (juce::int64) reference.getNumSamples());

        // Exact except for the frames around the junk (the frame it cut, and the one after
        // whose bit reservoir was in it).
        const auto decoded = testsupport::readAll (*reader, 4096);
        const auto cut = (int) (c.seconds * 0.5 * c.rate);
        const auto spoilt = 4 * 1152;
        EXPECT_LT (testsupport::largestDifference (decoded, 0, reference, 0, cut - spoilt), decoderTolerance);
        EXPECT_LT (testsupport::largestDifference (decoded, cut + spoilt, reference, cut + spoilt, reference.getNumSamples() - cut - spoilt),
                   decoderTolerance);
    }
}

// An Info header claiming far more frames than the file holds is not believed beyond what the
// bytes could encode, and reading past the real frames gives silence.
TEST_F (Mp3Format, AnInfoHeaderClaimingTooMuchIsBoundedByTheFileSize)
{
    const Example example ("cbr-stereo.mp3");
    auto bytes = example.bytes;
    auto* data = static_cast<char*> (bytes.getData());
    const auto at = std::search (data, data + juce::jmin ((size_t) 4096, bytes.getSize()), "Info", "Info" + 4) - data;
    ASSERT_LT ((size_t) at, juce::jmin ((size_t) 4096, bytes.getSize())) << "no Info header";
    ASSERT_NE (data[at + 7] & 1, 0) << "the header carries no frame count";

    for (int i = 0; i < 4; ++i)
        data[at + 8 + i] = (char) (i == 0 ? 0x7f : 0xff);

    auto reader = open (testsupport::writeBytes ("claims-too-much.mp3", bytes));
    ASSERT_NE (reader, nullptr);
    EXPECT_LE (reader->lengthInSamples, (juce::int64) Mpg123AudioFormatReader::maxSamplesPerByte * (juce::int64) bytes.getSize());
    EXPECT_GE (reader->lengthInSamples, (juce::int64) example.reference.getNumSamples());

    const auto real = example.reference.getNumSamples();
    juce::AudioBuffer<float> block (2, 20000);
    reader->read (&block, 0, 20000, real - 10000, true, true);
    // The real end is no longer trimmed of the encoder's padding: a frame either side is left out.
    EXPECT_LT (testsupport::largestDifference (block, 0, example.reference, real - 10000, 8000), decoderTolerance);
    EXPECT_EQ (block.getMagnitude (13000, 7000), 0.0f);
}
