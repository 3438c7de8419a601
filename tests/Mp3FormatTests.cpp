#include "player/CheckedAudioFormat.h"
#include "player/CheckedAudioFormatReader.h"
#include "player/Mpg123AudioFormat.h"
#include "player/Mpg123AudioFormatReader.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{
    // A music-like source: a chord, a tremolo and some pink noise, different in each channel,
    // so misplaced samples or swapped channels show up as large differences.
    const juce::String musicSource = "aevalsrc=0.3*sin(2*PI*220*t)+0.2*sin(2*PI*331*t)*sin(2*PI*0.7*t)"
                                     "|0.25*sin(2*PI*440*t)+0.15*sin(2*PI*1250*t):s=48000:d=";

    juce::File makeMp3 (const juce::String& name, double seconds, const juce::StringArray& encoding)
    {
        juce::StringArray args { "-f", "lavfi", "-i", musicSource + juce::String (seconds),
                                 "-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.05:d=" + juce::String (seconds),
                                 "-filter_complex", "[0][1]amix=inputs=2:normalize=0" };
        args.addArray (encoding);
        return testsupport::makeWithFfmpeg (name, args);
    }

    // Two decoders of the same frames differ only by float rounding.
    constexpr float decoderTolerance = 1.0e-4f;

    struct Mp3Format : public ::testing::Test
    {
        Mp3Format() { CheckedAudioFormat::registerBasicFormats (manager); }

        std::unique_ptr<juce::AudioFormatReader> open (const juce::File& file)
        {
            return std::unique_ptr<juce::AudioFormatReader> (manager.createReaderFor (file));
        }

        std::unique_ptr<juce::AudioFormatReader> openDirectly (const juce::MemoryBlock& bytes)
        {
            return std::unique_ptr<juce::AudioFormatReader> (
                format.createReaderFor (new juce::MemoryInputStream (bytes, true), true));
        }

        juce::AudioFormatManager manager;
        Mpg123AudioFormat format;
    };

    struct Mp3Case
    {
        const char* name;
        double seconds;
        juce::StringArray encoding;
        int channels;
        int rate;
    };

    const Mp3Case cases[] = {
        { "cbr-stereo.mp3", 4.0, { "-ac", "2", "-ar", "44100", "-c:a", "libmp3lame", "-b:a", "192k" }, 2, 44100 },
        { "vbr-stereo-48k.mp3", 4.0, { "-ac", "2", "-ar", "48000", "-c:a", "libmp3lame", "-q:a", "3" }, 2, 48000 },
        { "vbr-joint-32k.mp3", 3.0, { "-ac", "2", "-ar", "32000", "-c:a", "libmp3lame", "-q:a", "7" }, 2, 32000 },
        { "mono-22k.mp3", 3.0, { "-ac", "1", "-ar", "22050", "-c:a", "libmp3lame", "-b:a", "64k" }, 1, 22050 },
        { "mono-8k.mp3", 3.0, { "-ac", "1", "-ar", "8000", "-c:a", "libmp3lame", "-b:a", "16k" }, 1, 8000 },
        { "stereo-16k.mp3", 3.0, { "-ac", "2", "-ar", "16000", "-c:a", "libmp3lame", "-b:a", "32k" }, 2, 16000 },
        { "id3-tagged.mp3", 3.0, { "-ac", "2", "-ar", "44100", "-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "3",
                                   "-metadata", "title=A title", "-metadata", "artist=Someone",
                                   "-metadata", "comment=" + juce::String::repeatedString ("a long comment ", 300) }, 2, 44100 },
        { "no-info-header.mp3", 3.0, { "-ac", "2", "-ar", "44100", "-c:a", "libmp3lame", "-b:a", "160k", "-write_xing", "0" }, 2, 44100 },
        { "mp2-in-mp3.mp3", 3.0, { "-ac", "2", "-ar", "44100", "-c:a", "mp2", "-b:a", "192k", "-f", "mp2" }, 2, 44100 },
    };

    /** One of the cases above, made, with its bytes and ffmpeg's decode of it. */
    struct Example
    {
        explicit Example (const char* name)
            : shape (*std::find_if (std::begin (cases), std::end (cases), [name] (const Mp3Case& c) { return juce::String (c.name) == name; })),
              file (makeMp3 (shape.name, shape.seconds, shape.encoding)),
              reference (testsupport::decodeWithFfmpeg (file, shape.channels))
        {
            file.loadFileAsData (bytes);
        }

        const Mp3Case& shape;
        juce::File file;
        juce::AudioBuffer<float> reference;
        juce::MemoryBlock bytes;
    };
}

TEST_F (Mp3Format, IsTheRegisteredMp3FormatAndNeverWrites)
{
    auto* registered = manager.findFormatForFileExtension ("mp3");
    ASSERT_NE (registered, nullptr);
    EXPECT_EQ (registered->getFormatName(), "MP3 file");
    EXPECT_TRUE (format.getFileExtensions().contains (".mp3"));

    juce::MemoryOutputStream out;
    EXPECT_EQ (format.createWriterFor (&out, 44100.0, 2, 16, {}, 0), nullptr);
}

// Every shape of real file opens with its rate and layout, is exactly as long as ffmpeg's
// decode of it, and gives the same samples.
TEST_F (Mp3Format, DecodesLikeFfmpegSampleForSample)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = makeMp3 (c.name, c.seconds, c.encoding);
        auto reader = open (file);
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ ((int) reader->numChannels, c.channels);
        EXPECT_EQ (reader->sampleRate, (double) c.rate);
        EXPECT_TRUE (reader->usesFloatingPointData);

        const auto reference = testsupport::decodeWithFfmpeg (file, c.channels);
        ASSERT_GT (reference.getNumSamples(), (int) (c.seconds * c.rate * 0.9));
        EXPECT_EQ (reader->lengthInSamples, (juce::int64) reference.getNumSamples());

        // Read in the thumbnail's small blocks.
        const auto decoded = testsupport::readAll (*reader, 1000);
        const auto common = juce::jmin (decoded.getNumSamples(), reference.getNumSamples());
        EXPECT_GT (reference.getMagnitude (0, common), 0.2f);
        EXPECT_LT (testsupport::largestDifference (decoded, 0, reference, 0, common), decoderTolerance);
    }
}

// The read-ahead thread and the thumbnail both read from arbitrary positions: whatever the
// jump, the samples are those of a straight decode.
TEST_F (Mp3Format, ReadsFromAnyPositionAsFromAStraightDecode)
{
    for (auto name : { "cbr-stereo.mp3", "vbr-stereo-48k.mp3", "mono-8k.mp3", "no-info-header.mp3" })
    {
        SCOPED_TRACE (name);
        const Example example (name);
        auto reader = open (example.file);
        ASSERT_NE (reader, nullptr);

        const auto length = (int) reader->lengthInSamples;
        ASSERT_EQ (length, example.reference.getNumSamples());

        // Forward and back, across frame boundaries, a jump to the last samples, and back to 0.
        testsupport::expectReadsMatch (*reader, example.reference,
                                       { { length / 2, 44100 }, { 12345, 999 }, { 13344, 5000 }, { 1151, 2 }, { length - 700, 700 },
                                         { length / 3 + 17, 1 }, { 0, 3000 }, { 577, 4096 }, { length - 1, 1 }, { 3 * length / 4, 4096 } },
                                       decoderTolerance);
    }
}

TEST_F (Mp3Format, GivesSilencePastTheEndAndInChannelsTheFileDoesNotHave)
{
    const Example example ("mono-22k.mp3");
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (example.file.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);

    // Straight from the decoder: the second channel is not the reader's to fill, but must not
    // be left with what the buffer held.
    testsupport::expectSilencePastTheEndAndInMissingChannels (*reader, example.reference, decoderTolerance);
}

// A file cut short keeps the length its header claims; the frames that are there play, then
// silence.
TEST_F (Mp3Format, ACutFilePlaysWhatItHoldsThenSilence)
{
    const Example example ("cbr-stereo.mp3");
    const auto& c = example.shape;
    const auto& reference = example.reference;

    auto bytes = example.bytes;
    bytes.setSize (bytes.getSize() / 2);
    auto reader = open (testsupport::writeBytes ("cut.mp3", bytes));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, (juce::int64) reference.getNumSamples());

    const auto decoded = testsupport::readAll (*reader, 4096);
    const auto firstSecond = c.rate;
    EXPECT_LT (testsupport::largestDifference (decoded, 0, reference, 0, firstSecond), decoderTolerance);

    // About half the time is sound, the rest silence (a few frames either side of the cut).
    const auto lastSound = [&]
    {
        for (int i = decoded.getNumSamples(); --i >= 0;)
            if (std::abs (decoded.getSample (0, i)) > 0.0f)
                return i;

        return -1;
    }();

    EXPECT_NEAR ((double) lastSound / c.rate, c.seconds / 2.0, 0.1);
}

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

// The decoder takes the stream only when it opens; otherwise the caller's wish decides.
TEST_F (Mp3Format, TakesTheStreamOnlyWhenItOpens)
{
    testsupport::expectStreamTakenOnlyWhenOpen (format, Example ("cbr-stereo.mp3").bytes);
}

// A stream handed over part-way through (the file's bytes after some other data) decodes as
// the file alone does.
TEST_F (Mp3Format, DecodesFromWhereTheStreamStands)
{
    const Example example ("id3-tagged.mp3");
    juce::MemoryBlock bytes ("prefix that is not part of the file", 35);
    bytes.append (example.bytes.getData(), example.bytes.getSize());

    auto* stream = new juce::MemoryInputStream (bytes, true);
    stream->setPosition (35);
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (stream, true));
    ASSERT_NE (reader, nullptr);

    const auto& reference = example.reference;
    ASSERT_EQ (reader->lengthInSamples, (juce::int64) reference.getNumSamples());
    const auto decoded = testsupport::readAll (*reader, 8192);
    EXPECT_LT (testsupport::largestDifference (decoded, 0, reference, 0, reference.getNumSamples()), decoderTolerance);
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

// JUCE 7.0.5's own decoder wrote past a granule buffer on this file (intensity stereo); run
// under the address sanitizer this shows the new decoder reads it without a stray write.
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
