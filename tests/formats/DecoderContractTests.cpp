#include "formats/FlacAudioFormat.h"
#include "formats/Mpg123AudioFormat.h"
#include "DecoderFixture.h"
#include "FlacExamples.h"
#include "Mp3Examples.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

// What every decoder of ours must do, whatever its format: decode as ffmpeg does, read from
// any position, give silence past the end and in channels the file lacks, play what a cut
// file holds, and take a stream only when it opens. Each format's own cases are in its own file.

namespace
{
    using Reads = std::vector<std::pair<int, int>>;

    struct Mp3Decoder
    {
        using Format = Mpg123AudioFormat;
        using Example = mp3examples::Example;

        static constexpr const char* extension = "mp3";
        static constexpr const char* formatName = "MP3 file";

        // Two decoders of the same frames differ only by float rounding.
        static constexpr float tolerance = mp3examples::decoderTolerance;

        static std::vector<const char*> allExamples()
        {
            std::vector<const char*> names;

            for (const auto& c : mp3examples::cases)
                names.push_back (c.name);

            return names;
        }

        static std::vector<const char*> randomAccessExamples() { return { "cbr-stereo.mp3", "vbr-stereo-48k.mp3", "mono-8k.mp3", "no-info-header.mp3" }; }
        static std::vector<const char*> pastTheEndExamples() { return { "mono-22k.mp3" }; }
        static const char* cutExample() { return "cbr-stereo.mp3"; }
        static const char* streamExample() { return "id3-tagged.mp3"; }

        // Across MP3's 1152-sample frames.
        static Reads reads (int length)
        {
            return { { length / 2, 44100 }, { 12345, 999 }, { 13344, 5000 }, { 1151, 2 }, { length - 700, 700 }, { length / 3 + 17, 1 }, { 0, 3000 }, { 577, 4096 }, { length - 1, 1 }, { 3 * length / 4, 4096 } };
        }

        static constexpr double cutFraction = 0.5;

        // The frames before the cut are exact, but the decoder's bit reservoir may reach back
        // from a damaged frame: only the first second is held to the reference.
        static int exactBeforeCut (int, const Example& example) { return example.shape.rate; }
    };

    struct FlacDecoder
    {
        using Format = FlacAudioFormat;
        using Example = flacexamples::Example;

        static constexpr const char* extension = "flac";
        static constexpr const char* formatName = "FLAC file";

        // Integers scaled to float lose nothing at these sizes: exactly ffmpeg's samples.
        static constexpr float tolerance = 0.0f;

        static std::vector<const char*> allExamples()
        {
            std::vector<const char*> names;

            for (const auto& c : flacexamples::cases)
                names.push_back (c.name);

            return names;
        }

        static std::vector<const char*> randomAccessExamples() { return { "stereo-16.flac", "six-24-48k.flac", "mono-16-8k.flac" }; }
        static std::vector<const char*> pastTheEndExamples() { return randomAccessExamples(); }
        static const char* cutExample() { return "stereo-16.flac"; }
        static const char* streamExample() { return "mono-16-8k.flac"; }

        // Within one frame, across frame boundaries (4096).
        static Reads reads (int length)
        {
            return { { length / 2, 20000 }, { 12345, 999 }, { 13344, 5000 }, { 4095, 2 }, { length - 700, 700 }, { length / 3 + 17, 1 }, { 0, 3000 }, { 4096, 4096 }, { length - 1, 1 }, { 3 * length / 4, 4096 }, { 100, 8193 } };
        }

        static constexpr double cutFraction = 0.6;

        // Every whole frame before the last sound is exact.
        static int exactBeforeCut (int lastSound, const Example&) { return lastSound / 4096 * 4096; }
    };

    template <typename Decoder>
    struct DecoderContract : public DecoderFixture<typename Decoder::Format>
    {
        /** Opens each named example straight from the decoder and hands it to the check. */
        template <typename Check>
        void forEachOpenedDirectly (const std::vector<const char*>& names, Check&& check)
        {
            for (auto name : names)
            {
                SCOPED_TRACE (name);
                const typename Decoder::Example example (name);
                auto reader = this->openDirectly (example.bytes);
                ASSERT_NE (reader, nullptr);

                check (example, *reader);
            }
        }

        static void expectWithinTolerance (float difference)
        {
            if (Decoder::tolerance == 0.0f)
                EXPECT_EQ (difference, 0.0f);
            else
                EXPECT_LT (difference, Decoder::tolerance);
        }
    };

    using Decoders = ::testing::Types<Mp3Decoder, FlacDecoder>;

    struct DecoderNames
    {
        template <typename Decoder>
        static std::string GetName (int)
        {
            return Decoder::extension;
        }
    };
}

TYPED_TEST_SUITE (DecoderContract, Decoders, DecoderNames);

TYPED_TEST (DecoderContract, IsTheRegisteredFormatAndNeverWrites)
{
    auto* registered = this->manager.findFormatForFileExtension (TypeParam::extension);
    ASSERT_NE (registered, nullptr);
    EXPECT_EQ (registered->getFormatName(), TypeParam::formatName);
    EXPECT_TRUE (this->format.getFileExtensions().contains (juce::String (".") + TypeParam::extension));

    juce::MemoryOutputStream out;
    EXPECT_EQ (this->format.createWriterFor (&out, 44100.0, 2, 16, {}, 0), nullptr);
}

// Every shape of real file opens through the load path with its rate and layout, is exactly
// as long as ffmpeg's decode of it, and gives the same samples, read in the waveform view's
// small blocks.
TYPED_TEST (DecoderContract, DecodesLikeFfmpeg)
{
    for (auto name : TypeParam::allExamples())
    {
        SCOPED_TRACE (name);
        const typename TypeParam::Example example (name);
        const auto& c = example.shape;
        const auto& reference = example.reference;

        auto reader = this->open (example.file);
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ ((int) reader->numChannels, c.channels);
        EXPECT_EQ (reader->sampleRate, (double) c.rate);
        EXPECT_TRUE (reader->usesFloatingPointData);

        ASSERT_GT (reference.getNumSamples(), (int) (c.seconds * c.rate * 0.9));
        EXPECT_GT (reference.getMagnitude (0, reference.getNumSamples()), 0.2f);
        ASSERT_EQ (reader->lengthInSamples, (juce::int64) reference.getNumSamples());

        const auto decoded = testsupport::readAll (*reader, 1000);
        this->expectWithinTolerance (testsupport::largestDifference (decoded, 0, reference, 0, reference.getNumSamples()));
    }
}

// The read-ahead thread and the waveform view both read from arbitrary positions: whatever
// the jump (forward and back, to the last samples, back to 0), the samples are those of a
// straight decode.
TYPED_TEST (DecoderContract, ReadsFromAnyPositionAsFromAStraightDecode)
{
    this->forEachOpenedDirectly (TypeParam::randomAccessExamples(), [] (const auto& example, juce::AudioFormatReader& reader) {
        const auto length = (int) reader.lengthInSamples;
        ASSERT_EQ (length, example.reference.getNumSamples());

        testsupport::expectReadsMatch (reader, example.reference, TypeParam::reads (length), TypeParam::tolerance);
    });
}

// Straight from the decoder: past the end, and in a channel the file does not have, there is
// silence rather than what the buffer held.
TYPED_TEST (DecoderContract, GivesSilencePastTheEndAndInChannelsTheFileDoesNotHave)
{
    this->forEachOpenedDirectly (TypeParam::pastTheEndExamples(), [] (const auto& example, juce::AudioFormatReader& reader) {
        testsupport::expectSilencePastTheEndAndInMissingChannels (reader, example.reference, TypeParam::tolerance);
    });
}

// A file cut short, straight from the decoder, keeps the length its header claims; the frames
// that are there play, then silence.
TYPED_TEST (DecoderContract, ACutFilePlaysWhatItHoldsThenSilence)
{
    const typename TypeParam::Example example (TypeParam::cutExample());
    const auto& reference = example.reference;

    auto cut = example.bytes;
    cut.setSize ((size_t) ((double) cut.getSize() * TypeParam::cutFraction));

    auto reader = this->openDirectly (cut);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, (juce::int64) reference.getNumSamples());

    const auto decoded = testsupport::readAll (*reader, 4096);
    const auto lastSound = [&] {
        for (int i = decoded.getNumSamples(); --i >= 0;)
            if (decoded.getSample (0, i) != 0.0f)
                return i;

        return -1;
    }();

    // About as much sound as the file still holds (a few frames either side of the cut).
    EXPECT_NEAR ((double) lastSound / reference.getNumSamples(), TypeParam::cutFraction, 0.1);
    this->expectWithinTolerance (testsupport::largestDifference (decoded, 0, reference, 0, TypeParam::exactBeforeCut (lastSound, example)));
}

// The decoder takes the stream only when it opens; otherwise the caller's wish decides.
TYPED_TEST (DecoderContract, TakesTheStreamOnlyWhenItOpens)
{
    testsupport::expectStreamTakenOnlyWhenOpen (this->format, typename TypeParam::Example (TypeParam::streamExample()).bytes);
}

// A stream handed over part-way through (the file's bytes after some other data) decodes as
// the file alone does, and a jump back, which makes the decoder seek, lands relative to
// that start too.
TYPED_TEST (DecoderContract, DecodesFromWhereTheStreamStands)
{
    const typename TypeParam::Example example (TypeParam::streamExample());
    const auto& reference = example.reference;

    juce::MemoryBlock prefixed ("prefix that is not part of the file", 35);
    prefixed.append (example.bytes.getData(), example.bytes.getSize());
    auto* stream = new juce::MemoryInputStream (prefixed, true);
    stream->setPosition (35);

    std::unique_ptr<juce::AudioFormatReader> reader (this->format.createReaderFor (stream, true));
    ASSERT_NE (reader, nullptr);
    ASSERT_EQ (reader->lengthInSamples, (juce::int64) reference.getNumSamples());

    const auto decoded = testsupport::readAll (*reader, 8192);
    this->expectWithinTolerance (testsupport::largestDifference (decoded, 0, reference, 0, reference.getNumSamples()));

    juce::AudioBuffer<float> block (reference.getNumChannels(), 3000);

    for (const auto start : { 9000, 100 })
    {
        reader->read (&block, 0, 3000, start, true, true);
        this->expectWithinTolerance (testsupport::largestDifference (block, 0, reference, start, 3000));
    }
}
