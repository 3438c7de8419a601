#include "player/CheckedAudioFormat.h"
#include "player/FlacAudioFormat.h"
#include "player/FlacAudioFormatReader.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
    // Different in each channel, so swapped or misplaced samples show up.
    juce::String musicSource (int channels, double seconds)
    {
        juce::StringArray parts;

        for (int ch = 0; ch < channels; ++ch)
            parts.add ("0.3*sin(2*PI*" + juce::String (220 + 97 * ch) + "*t)+0.2*sin(2*PI*" + juce::String (1250 + 331 * ch)
                       + "*t)*sin(2*PI*0.7*t)");

        return "aevalsrc=" + parts.joinIntoString ("|") + ":s=48000:d=" + juce::String (seconds);
    }

    struct FlacCase
    {
        const char* name;
        double seconds;
        int channels;
        int rate;
        int bits;
    };

    const FlacCase cases[] = {
        { "stereo-16.flac", 3.0, 2, 44100, 16 },
        { "stereo-24-96k.flac", 2.0, 2, 96000, 24 },
        { "mono-16-8k.flac", 2.0, 1, 8000, 16 },
        { "six-24-48k.flac", 2.0, 6, 48000, 24 },
        { "stereo-16-192k.flac", 1.0, 2, 192000, 16 },
    };

    juce::File makeFlac (const FlacCase& c, int frameSize = 4096)
    {
        juce::StringArray args { "-f", "lavfi", "-i", musicSource (c.channels, c.seconds),
                                 "-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.05:d=" + juce::String (c.seconds),
                                 "-filter_complex", "[0][1]amix=inputs=2:normalize=0",
                                 "-ac", juce::String (c.channels), "-ar", juce::String (c.rate),
                                 "-c:a", "flac", "-frame_size", juce::String (frameSize) };

        if (c.bits == 24)
            args.addArray ({ "-sample_fmt", "s32", "-bits_per_raw_sample", "24" });
        else
            args.addArray ({ "-sample_fmt", "s16" });

        return testsupport::makeWithFfmpeg (c.name, args);
    }

    const FlacCase& findCase (const char* name)
    {
        return *std::find_if (std::begin (cases), std::end (cases), [name] (const FlacCase& c) { return juce::String (c.name) == name; });
    }

    /** One of the cases above, made, with its bytes and ffmpeg's decode of it. */
    struct Example
    {
        explicit Example (const char* name)
            : shape (findCase (name)),
              file (makeFlac (shape)),
              reference (testsupport::decodeWithFfmpeg (file, shape.channels))
        {
            file.loadFileAsData (bytes);
        }

        const FlacCase& shape;
        juce::File file;
        juce::AudioBuffer<float> reference;
        juce::MemoryBlock bytes;
    };

    /** Where the first frame starts: after "fLaC" and the metadata blocks. */
    size_t firstFrameOffset (const juce::MemoryBlock& bytes)
    {
        const auto* p = static_cast<const juce::uint8*> (bytes.getData());
        size_t pos = 4;

        for (;;)
        {
            const auto last = (p[pos] & 0x80) != 0;
            pos += 4 + (size_t) ((p[pos + 1] << 16) | (p[pos + 2] << 8) | p[pos + 3]);

            if (last)
                return pos;
        }
    }

    /** Writes a total sample count into the STREAMINFO (0: unknown, as an encoder writing to
        a pipe leaves it). */
    void setDeclaredTotal (juce::MemoryBlock& bytes, juce::uint64 total)
    {
        auto* p = static_cast<juce::uint8*> (bytes.getData()) + 8 + 13;
        p[0] = (juce::uint8) ((p[0] & 0xf0) | ((total >> 32) & 0x0f));

        for (int i = 1; i <= 4; ++i)
            p[i] = (juce::uint8) (total >> (8 * (4 - i)));
    }

    juce::MemoryBlock withId3Tag (const juce::MemoryBlock& bytes)
    {
        // An ID3v2.4 tag of 300 bytes (syncsafe size 0x02 0x2c), as some taggers put in front.
        juce::MemoryOutputStream tagged;
        const juce::uint8 header[] = { 'I', 'D', '3', 4, 0, 0, 0, 0, 0x02, 0x2c };
        tagged.write (header, sizeof (header));
        tagged.writeRepeatedByte (0, 300);
        tagged << bytes;
        return tagged.getMemoryBlock();
    }

    struct FlacFormat : public ::testing::Test
    {
        FlacFormat() { CheckedAudioFormat::registerBasicFormats (manager); }

        std::unique_ptr<juce::AudioFormatReader> open (const juce::File& file)
        {
            return std::unique_ptr<juce::AudioFormatReader> (manager.createReaderFor (file));
        }

        std::unique_ptr<juce::AudioFormatReader> openDirectly (const juce::MemoryBlock& bytes)
        {
            return std::unique_ptr<juce::AudioFormatReader> (format.createReaderFor (new juce::MemoryInputStream (bytes, true), true));
        }

        juce::AudioFormatManager manager;
        FlacAudioFormat format;
    };
}

TEST_F (FlacFormat, IsTheRegisteredFlacFormatAndNeverWrites)
{
    auto* registered = manager.findFormatForFileExtension ("flac");
    ASSERT_NE (registered, nullptr);
    EXPECT_EQ (registered->getFormatName(), "FLAC file");

    juce::MemoryOutputStream out;
    EXPECT_EQ (format.createWriterFor (&out, 44100.0, 2, 16, {}, 0), nullptr);
}

// Every shape of real file opens with its layout and length and gives exactly ffmpeg's
// samples: integers scaled to float lose nothing at these sizes. Read in the waveform view's
// small blocks, through the load path and straight from the decoder, also with a tag in front
// and with the length left unknown.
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
            { "loaded", open (example.file) },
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

// The read-ahead thread and the waveform view both read from arbitrary positions: whatever
// the jump, the samples are those of a straight decode, and past the end, or in a channel the
// file does not have, there is silence rather than what the buffer held.
TEST_F (FlacFormat, ReadsFromAnyPositionAsFromAStraightDecode)
{
    for (auto name : { "stereo-16.flac", "six-24-48k.flac", "mono-16-8k.flac" })
    {
        SCOPED_TRACE (name);
        const Example example (name);
        auto reader = openDirectly (example.bytes);
        ASSERT_NE (reader, nullptr);

        const auto length = (int) reader->lengthInSamples;
        ASSERT_EQ (length, example.reference.getNumSamples());

        // Forward and back, within one frame, across frame boundaries (4096), to the last
        // samples, and back to 0.
        testsupport::expectReadsMatch (*reader, example.reference,
                                       { { length / 2, 20000 }, { 12345, 999 }, { 13344, 5000 }, { 4095, 2 }, { length - 700, 700 },
                                         { length / 3 + 17, 1 }, { 0, 3000 }, { 4096, 4096 }, { length - 1, 1 }, { 3 * length / 4, 4096 },
                                         { 100, 8193 } },
                                       0.0f);

        testsupport::expectSilencePastTheEndAndInMissingChannels (*reader, example.reference, 0.0f);
    }
}

// Frames whose channel count or sample size differ from what the stream declared (the fault
// that made the framework's reader read through bad pointers) play as silence for their
// length, and the frames after them play in their places.
TEST_F (FlacFormat, FramesOfAnotherLayoutPlayAsSilenceInTheirPlace)
{
    const Example stereo ("stereo-16.flac");
    const FlacCase monoShape { "stitch-mono.flac", 0.5, 1, 44100, 16 };
    const FlacCase deepShape { "stitch-24.flac", 0.5, 2, 44100, 24 };

    juce::MemoryBlock mono, deep;
    ASSERT_TRUE (makeFlac (monoShape).loadFileAsData (mono));
    ASSERT_TRUE (makeFlac (deepShape).loadFileAsData (deep));

    const auto stereoLength = stereo.reference.getNumSamples();
    const auto insertedLength = (int) (0.5 * 44100) * 2;

    // The stereo file, then the frames of the other two, then the stereo frames once more.
    auto stitched = stereo.bytes;
    const auto appendFrames = [&stitched] (const juce::MemoryBlock& from)
    {
        const auto offset = firstFrameOffset (from);
        stitched.append (static_cast<const char*> (from.getData()) + offset, from.getSize() - offset);
    };

    appendFrames (mono);
    appendFrames (deep);
    appendFrames (stereo.bytes);
    setDeclaredTotal (stitched, (juce::uint64) (2 * stereoLength + insertedLength));

    auto reader = openDirectly (stitched);
    ASSERT_NE (reader, nullptr);
    ASSERT_EQ (reader->lengthInSamples, 2 * stereoLength + insertedLength);

    const auto decoded = testsupport::readAll (*reader, 4096);
    EXPECT_EQ (testsupport::largestDifference (decoded, 0, stereo.reference, 0, stereoLength), 0.0f);

    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (decoded.getMagnitude (ch, stereoLength, insertedLength), 0.0f);

    EXPECT_EQ (testsupport::largestDifference (decoded, stereoLength + insertedLength, stereo.reference, 0, stereoLength), 0.0f);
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
    const auto frame = [&]
    {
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

// A file cut short: through the load path it is as long as its complete frames (also behind a
// tag), and straight from the decoder the frames that are there play, then silence.
TEST_F (FlacFormat, ACutFilePlaysWhatItHoldsThenSilence)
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

    auto straight = openDirectly (cut);
    ASSERT_NE (straight, nullptr);
    EXPECT_EQ (straight->lengthInSamples, (juce::int64) reference.getNumSamples());

    const auto decoded = testsupport::readAll (*straight, 4096);
    const auto lastSound = [&]
    {
        for (int i = decoded.getNumSamples(); --i >= 0;)
            if (decoded.getSample (0, i) != 0.0f)
                return i;

        return -1;
    }();

    EXPECT_NEAR ((double) lastSound / reference.getNumSamples(), 0.6, 0.1);
    EXPECT_EQ (testsupport::largestDifference (decoded, 0, reference, 0, lastSound / 4096 * 4096), 0.0f);
}

// The decoder takes the stream only when it opens; otherwise the caller's wish decides.
// It also decodes from where the stream stands when handed over.
TEST_F (FlacFormat, TakesTheStreamOnlyWhenItOpensAndStartsWhereItStands)
{
    const Example example ("mono-16-8k.flac");
    testsupport::expectStreamTakenOnlyWhenOpen (format, example.bytes);

    juce::MemoryBlock prefixed ("prefix that is not part of the file", 35);
    prefixed.append (example.bytes.getData(), example.bytes.getSize());
    auto* stream = new juce::MemoryInputStream (prefixed, true);
    stream->setPosition (35);

    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (stream, true));
    ASSERT_NE (reader, nullptr);
    ASSERT_EQ (reader->lengthInSamples, (juce::int64) example.reference.getNumSamples());

    // A jump back makes the decoder seek, which must land relative to that start too.
    juce::AudioBuffer<float> block (1, 3000);
    reader->read (&block, 0, 3000, 9000, true, true);
    EXPECT_EQ (testsupport::largestDifference (block, 0, example.reference, 9000, 3000), 0.0f);
    reader->read (&block, 0, 3000, 100, true, true);
    EXPECT_EQ (testsupport::largestDifference (block, 0, example.reference, 100, 3000), 0.0f);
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
