#include "formats/CheckedAudioFormat.h"
#include "formats/CheckedAudioFormatReader.h"
#include "formats/FlacAudioFormat.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace
{
    struct WavHeader
    {
        int format = 1;
        int channels = 2;
        int sampleRate = 44100;
        int byteRate = 44100 * 4;
        int blockAlign = 4;
        int bits = 16;
        juce::uint32 declaredDataBytes = 0; // 0: the bytes really written
        int dataBytes = 4000;
    };

    juce::MemoryBlock makeWav (const WavHeader& h)
    {
        juce::MemoryOutputStream out;
        const auto declared = h.declaredDataBytes != 0 ? h.declaredDataBytes : (juce::uint32) h.dataBytes;
        out.write ("RIFF", 4);
        out.writeInt ((int) juce::jmin ((juce::uint64) 36 + declared, (juce::uint64) 0xffffffffu));
        out.write ("WAVEfmt ", 8);
        out.writeInt (16);
        out.writeShort ((short) h.format);
        out.writeShort ((short) h.channels);
        out.writeInt (h.sampleRate);
        out.writeInt (h.byteRate);
        out.writeShort ((short) h.blockAlign);
        out.writeShort ((short) h.bits);
        out.write ("data", 4);
        out.writeInt ((int) declared);

        juce::Random random (1);

        for (int i = 0; i < h.dataBytes; ++i)
            out.writeByte ((char) random.nextInt (256));

        return out.getMemoryBlock();
    }

    struct CheckedFormats : public ::testing::Test
    {
        CheckedFormats() { CheckedAudioFormat::registerBasicFormats (manager); }

        std::unique_ptr<juce::AudioFormatReader> open (const juce::File& file)
        {
            return std::unique_ptr<juce::AudioFormatReader> (manager.createReaderFor (file));
        }

        // Opens the way the player does: the reader must also decode to something plausible.
        std::unique_ptr<juce::AudioFormatReader> openForPlayback (const juce::File& file)
        {
            auto reader = open (file);

            if (auto* checked = dynamic_cast<CheckedAudioFormatReader*> (reader.get()))
                if (! checked->startsWithPlausibleAudio (3.0))
                    return nullptr;

            return reader;
        }

        juce::AudioFormatManager manager;
    };
}

TEST_F (CheckedFormats, RegistersTheBasicFormatsInOrderWithWavAsDefault)
{
    const juce::StringArray expected { "WAV file", "AIFF file", "FLAC file", "Ogg-Vorbis file", "MP3 file" };
    ASSERT_EQ (manager.getNumKnownFormats(), expected.size());

    for (int i = 0; i < expected.size(); ++i)
        EXPECT_EQ (manager.getKnownFormat (i)->getFormatName(), expected[i]);

    EXPECT_EQ (manager.getDefaultFormat()->getFormatName(), "WAV file");
}

// Headers that made the decoder divide by zero, loop for ever or misreport: each is refused.
TEST_F (CheckedFormats, RefusesWavHeadersThatWouldCrashOrHangTheDecoder)
{
    struct Case
    {
        const char* what;
        WavHeader header;
    };

    auto with = [] (auto change) {
        WavHeader h;
        change (h);
        return h;
    };

    const Case cases[] = {
        { "absurd bits, negative rate, byte rate INT_MIN", with ([] (auto& h) { h.bits = 80; h.sampleRate = -1; h.byteRate = std::numeric_limits<int>::min(); }) },
        { "absurd bits with zero byte rate", with ([] (auto& h) { h.bits = 80; h.byteRate = 0; }) },
        { "3000 channels", with ([] (auto& h) { h.channels = 3000; h.blockAlign = 6000; h.byteRate = 6000 * 44100; }) },
        { "65535 channels", with ([] (auto& h) { h.channels = 65535; }) },
        { "zero channels", with ([] (auto& h) { h.channels = 0; }) },
        { "zero sample rate", with ([] (auto& h) { h.sampleRate = 0; }) },
        { "absurd sample rate", with ([] (auto& h) { h.sampleRate = std::numeric_limits<int>::max(); }) },
        { "zero bits", with ([] (auto& h) { h.bits = 0; }) },
        { "12 bits", with ([] (auto& h) { h.bits = 12; }) },
        { "64-bit float", with ([] (auto& h) { h.format = 3; h.bits = 64; }) },
        { "mu-law", with ([] (auto& h) { h.format = 7; h.bits = 8; }) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = testsupport::writeBytes ("hostile.wav", makeWav (c.header));
        EXPECT_EQ (open (file), nullptr);
    }
}

TEST_F (CheckedFormats, ReportsOnlyTheFramesATruncatedFileHolds)
{
    // 2^31 frames claimed, 1000 present.
    WavHeader claim;
    claim.declaredDataBytes = 0xfffffff0u;
    auto reader = open (testsupport::writeBytes ("claims.wav", makeWav (claim)));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, 1000);

    // Real files cut in half, in both PCM containers.
    for (auto name : { "cut.wav", "cut.aiff" })
    {
        SCOPED_TRACE (name);
        const auto whole = testsupport::makeSineFile (juce::String ("whole-") + name, 1.0);
        juce::MemoryBlock bytes;
        ASSERT_TRUE (whole.loadFileAsData (bytes));
        const auto headerBytes = (juce::int64) bytes.getSize() - 44100 * 4;
        bytes.setSize ((size_t) (headerBytes + 22050 * 4));

        auto cut = open (testsupport::writeBytes (name, bytes));
        ASSERT_NE (cut, nullptr);
        EXPECT_EQ (cut->lengthInSamples, 22050);
    }

    // A compressed FLAC cut in half: its length ends with the last whole frame present, and
    // sound (not the silence of missing frames) plays up to it.
    const auto whole = testsupport::makeSineFile ("whole.flac", 1.0);
    auto complete = open (whole);
    ASSERT_NE (complete, nullptr);
    EXPECT_EQ (complete->lengthInSamples, 44100);

    juce::MemoryBlock bytes;
    ASSERT_TRUE (whole.loadFileAsData (bytes));
    bytes.setSize (bytes.getSize() / 2);
    auto cut = open (testsupport::writeBytes ("cut.flac", bytes));
    ASSERT_NE (cut, nullptr);
    EXPECT_GT (cut->lengthInSamples, 10000);
    EXPECT_LT (cut->lengthInSamples, 35000);

    const auto length = (int) cut->lengthInSamples;
    juce::AudioBuffer<float> buffer (2, length);
    cut->read (&buffer, 0, length, 0, true, true);
    EXPECT_GT (buffer.getMagnitude (0, length - 1000, 1000), 0.03f); // the tone is 0.044 at its peak
}

TEST_F (CheckedFormats, RandomBytesNeverDecodeToAnythingLouderThanTheLimit)
{
    int refused = 0;

    for (int seed = 1; seed <= 12; ++seed)
    {
        for (auto extension : { ".mp3", ".wav", ".flac", ".ogg", ".aiff" })
        {
            SCOPED_TRACE (juce::String (seed) + extension);
            const auto file = testsupport::writeBytes (juce::String ("random") + extension, testsupport::randomBytes (30000, seed));
            auto reader = openForPlayback (file);

            if (reader == nullptr)
            {
                ++refused;
                continue;
            }

            // Whatever was accepted plays nothing beyond the limit, to its last sample.
            const auto length = (int) juce::jmin (reader->lengthInSamples, (juce::int64) 1 << 20);
            juce::AudioBuffer<float> buffer ((int) reader->numChannels, juce::jmax (1, length));
            reader->read (&buffer, 0, length, 0, true, true);

            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            {
                const auto range = buffer.findMinMax (ch, 0, length);
                EXPECT_LE (juce::jmax (std::abs (range.getStart()), std::abs (range.getEnd())), CheckedAudioFormatReader::implausibleLevel);
            }
        }
    }

    EXPECT_GT (refused, 50); // nearly all of the 60 files are refused outright
}

TEST_F (CheckedFormats, NonsenseLaterInAStreamIsSilenced)
{
    // A float WAV: sound, then a stretch of wild values (frames 1000 to 1099), then sound again.
    juce::MemoryOutputStream out;
    const int frames = 3000;
    WavHeader h;
    h.format = 3;
    h.channels = 1;
    h.bits = 32;
    h.blockAlign = 4;
    h.dataBytes = 0;
    h.declaredDataBytes = frames * 4;
    auto header = makeWav (h);
    out.write (header.getData(), header.getSize());

    for (int i = 0; i < frames; ++i)
        out.writeFloat (i >= 1000 && i < 1100 ? 150000.0f : 0.5f);

    const auto file = testsupport::writeBytes ("wild.wav", out.getMemoryBlock());
    auto reader = open (file);
    ASSERT_NE (reader, nullptr);

    // The groups of 128 frames that hold the stretch (896 to 1151) are silence; the sound
    // before and after them plays, read in any steps.
    constexpr int group = CheckedAudioFormatReader::levelGroupFrames;
    juce::AudioBuffer<float> buffer (1, frames);
    reader->read (&buffer, 0, 1000, 0, true, false);
    reader->read (&buffer, 1000, 2000, 1000, true, false);

    for (int i = 0; i < frames; ++i)
        ASSERT_EQ (buffer.getSample (0, i), i >= 7 * group && i < 9 * group ? 0.0f : 0.5f) << "frame " << i;

    // 100 wild frames in 3000 do not refuse the file.
    EXPECT_NE (openForPlayback (file), nullptr);
}

namespace
{
    /** A mono 32-bit float WAV (the plain float format) of the samples as they are. */
    juce::File writeMonoFloatWav (const juce::String& name, const std::vector<float>& samples)
    {
        WavHeader h;
        h.format = 3;
        h.channels = 1;
        h.bits = 32;
        h.blockAlign = 4;
        h.byteRate = 44100 * 4;
        h.dataBytes = 0;
        h.declaredDataBytes = (juce::uint32) samples.size() * 4;
        auto header = makeWav (h);

        juce::MemoryOutputStream out;
        out.write (header.getData(), header.getSize());
        out.write (samples.data(), samples.size() * sizeof (float));
        return testsupport::writeBytes (name, out.getMemoryBlock());
    }

    std::vector<float> tone (int frames)
    {
        std::vector<float> samples ((size_t) frames);

        for (int i = 0; i < frames; ++i)
            samples[(size_t) i] = (float) (0.5 * std::sin (juce::MathConstants<double>::twoPi * 441.0 * i / 44100.0));

        return samples;
    }

    /** What the player's source gives from the start, read in device-sized blocks. */
    std::vector<float> playFromStart (juce::AudioFormatReader& reader, juce::AudioFormatReaderSource& source)
    {
        std::vector<float> played ((size_t) reader.lengthInSamples);
        juce::AudioBuffer<float> block (2, 512);
        source.setNextReadPosition (0);

        for (size_t done = 0; done < played.size(); done += 512)
        {
            source.getNextAudioBlock (juce::AudioSourceChannelInfo (block));

            for (size_t i = 0; i < 512 && done + i < played.size(); ++i)
                played[done + i] = block.getSample (0, (int) i);
        }

        return played;
    }

    /** Bits, so that NaN compares equal to NaN and -0 differs from 0. */
    juce::uint32 bitsOf (float value)
    {
        juce::uint32 bits;
        std::memcpy (&bits, &value, sizeof (bits));
        return bits;
    }
}

// A float file plays what it holds: a sample over full scale is its own and plays as it is; one
// that is not finite is silenced by itself. Neither refuses the file or silences the rest of it,
// and Play from the start plays it all again.
TEST_F (CheckedFormats, AHotOrBadSampleInAFloatFilePlaysOrIsSilencedByItself)
{
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto inf = std::numeric_limits<float>::infinity();
    const struct
    {
        const char* what;
        std::vector<std::pair<int, float>> samples;
    } cases[] = {
        { "+14 dB at 1 s", { { 44100, 5.0f } } },
        { "-14 dB at 1 s, first and last frames +6 dB", { { 44100, -5.0f }, { 0, 2.0f }, { 8 * 44100 - 1, -2.0f } } },
        { "+14 dB at 5 s, NaN at 6 s", { { 5 * 44100, 5.0f }, { 6 * 44100, nan } } },
        { "+inf at 0.5 s, -inf at 2 s, +40 dB at 7 s", { { 22050, inf }, { 2 * 44100, -inf }, { 7 * 44100, 100.0f } } },
        { "NaN in the first frame and in every second of the file", { { 0, nan }, { 44100, nan }, { 88200, nan }, { 132300, nan }, { 176400, nan }, { 220500, nan }, { 264600, nan }, { 308700, nan } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto samples = tone (8 * 44100);

        for (const auto& [frame, value] : c.samples)
            samples[(size_t) frame] = value;

        auto reader = openForPlayback (writeMonoFloatWav ("hot.wav", samples));

        if (reader == nullptr)
        {
            ADD_FAILURE() << "refused";
            continue;
        }

        juce::AudioFormatReaderSource source (reader.get(), false);

        for (int pass = 0; pass < 2; ++pass)
        {
            const auto played = playFromStart (*reader, source);
            int wrong = 0;

            for (size_t i = 0; i < samples.size(); ++i)
            {
                const auto expected = std::isfinite (samples[i]) ? samples[i] : 0.0f;

                if (bitsOf (played[i]) != bitsOf (expected) && ++wrong <= 3)
                    ADD_FAILURE() << "pass " << pass << ", frame " << i << ": " << played[i] << ", the file holds " << samples[i];
            }

            EXPECT_EQ (wrong, 0) << "pass " << pass;
        }
    }
}

// Samples that are mostly not sound (random bytes under a float header) are silenced a group of
// 128 frames at a time, each group judged on its own samples: more than one in eight not finite
// or beyond +60 dB silences it. A file whose first 3 s are mostly such groups is refused;
// one with less is played, its sound where it is and silence for the junk.
TEST_F (CheckedFormats, JunkInAFloatFileIsSilencedGroupByGroupAndRefusedWhenItIsMostOfTheStart)
{
    constexpr int group = CheckedAudioFormatReader::levelGroupFrames;
    const struct
    {
        double junkFrom, junkTo;
        bool refused;
    } cases[] = {
        { 0.0, 0.0, false },
        { 1.0, 1.9, false },
        { 0.5, 1.9, false },
        { 0.0, 1.4, false },
        { 0.0, 1.6, true },
        { 0.2, 2.0, true },
        { 0.0, 4.0, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.junkFrom) + " to " + juce::String (c.junkTo) + " s of junk");
        // Junk from the middle of a group, so that groups holding sound and junk are judged too.
        const auto from = (int) (c.junkFrom * 44100) + (c.junkFrom > 0.0 ? group / 3 : 0);
        const auto to = (int) (c.junkTo * 44100);
        auto samples = tone (4 * 44100);
        const auto junk = testsupport::randomBytes (samples.size() * sizeof (float), 42);
        std::memcpy (samples.data() + from, static_cast<const float*> (junk.getData()) + from, sizeof (float) * (size_t) juce::jmax (0, to - from));

        const auto file = writeMonoFloatWav ("junk.wav", samples);
        auto reader = openForPlayback (file);
        EXPECT_EQ (reader == nullptr, c.refused);

        // Refused or not, what is read plays: sound where the file holds it, silence for junk.
        if (reader == nullptr)
            reader = open (file);

        ASSERT_NE (reader, nullptr);
        juce::AudioFormatReaderSource source (reader.get(), false);
        const auto played = playFromStart (*reader, source);
        int wrong = 0, silencedGroups = 0;

        for (size_t groupStart = 0; groupStart < samples.size(); groupStart += group)
        {
            const auto groupEnd = juce::jmin (samples.size(), groupStart + group);
            const auto notSound = std::count_if (samples.begin() + (long) groupStart, samples.begin() + (long) groupEnd,
                                                 [] (float x) { return ! (std::abs (x) <= CheckedAudioFormatReader::implausiblePcmLevel); });
            const auto wholeGroup = notSound * 8 > group;
            silencedGroups += wholeGroup ? 1 : 0;

            for (auto i = groupStart; i < groupEnd; ++i)
            {
                const auto sound = std::abs (samples[i]) <= CheckedAudioFormatReader::implausiblePcmLevel;
                const auto expected = wholeGroup || ! sound ? 0.0f : samples[i];

                if (bitsOf (played[i]) != bitsOf (expected) && ++wrong <= 3)
                    ADD_FAILURE() << "frame " << i << ": " << played[i] << ", expected " << expected;
            }
        }

        // Nearly every group that holds junk is silenced as a whole.
        EXPECT_GE (silencedGroups, (to - from) / group - 1);
        EXPECT_EQ (wrong, 0);
    }
}

namespace
{
    // A mono decoder that fills half of each request and then gives up, as JUCE's MP3 reader
    // does when a broken file ends before the length it estimated.
    struct GivingUpReader : public juce::AudioFormatReader
    {
        GivingUpReader() : AudioFormatReader (nullptr, "giving up")
        {
            sampleRate = 44100.0;
            bitsPerSample = 32;
            numChannels = 1;
            usesFloatingPointData = true;
            lengthInSamples = 44100;
        }

        bool readSamples (int* const* dest, int numDest, int offset, juce::int64, int numSamples) override
        {
            for (int ch = 0; ch < numDest; ++ch)
                for (int i = 0; i < numSamples; ++i)
                    reinterpret_cast<float*> (dest[ch])[offset + i] = i < numSamples / 2 ? 0.25f : 0.0f;

            return false;
        }
    };
} // namespace

TEST_F (CheckedFormats, ADecoderGivingUpLeavesNothingStaleInEitherChannel)
{
    for (const bool checked : { false, true })
    {
        std::unique_ptr<juce::AudioFormatReader> reader = std::make_unique<GivingUpReader>();

        if (checked)
            reader = std::make_unique<CheckedAudioFormatReader> (std::move (reader), -1);

        // What the buffer held before: far beyond anything a file may play.
        juce::AudioBuffer<float> buffer (2, 512);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 2.0f * CheckedAudioFormatReader::implausibleLevel, 512);

        juce::AudioFormatReaderSource source (reader.get(), false);
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, 512));

        const auto stale = buffer.getMagnitude (1, 0, 512) > CheckedAudioFormatReader::implausibleLevel;

        if (! checked)
        {
            // The framework's own behaviour, which the check exists for.
            EXPECT_TRUE (stale) << "the unwrapped reader no longer leaves the second channel stale";
            continue;
        }

        EXPECT_FALSE (stale);
        EXPECT_LE (buffer.getMagnitude (0, 0, 512), CheckedAudioFormatReader::implausibleLevel);

        for (int i = 0; i < 512; ++i)
            ASSERT_EQ (buffer.getSample (1, i), buffer.getSample (0, i)) << "sample " << i;
    }
}

TEST_F (CheckedFormats, ValidFilesOfEveryShapeStillOpen)
{
    struct Case
    {
        const char* name;
        juce::StringArray args;
        int channels;
        double rate;
        int bits;
    };

    const juce::String tone = "sine=frequency=440:duration=0.5";
    const Case cases[] = {
        { "mono.wav", { "-f", "lavfi", "-i", tone, "-ac", "1" }, 1, 44100, 16 },
        { "six.wav", { "-f", "lavfi", "-i", tone, "-ac", "6" }, 6, 44100, 16 },
        { "eight-bit.wav", { "-f", "lavfi", "-i", tone, "-ac", "2", "-c:a", "pcm_u8" }, 2, 44100, 8 },
        { "twentyfour.wav", { "-f", "lavfi", "-i", tone, "-ac", "2", "-c:a", "pcm_s24le" }, 2, 44100, 24 },
        { "float.wav", { "-f", "lavfi", "-i", tone, "-ac", "2", "-c:a", "pcm_f32le" }, 2, 44100, 32 },
        { "low.wav", { "-f", "lavfi", "-i", tone, "-ac", "2", "-ar", "8000" }, 2, 8000, 16 },
        { "high.wav", { "-f", "lavfi", "-i", tone, "-ac", "2", "-ar", "192000" }, 2, 192000, 16 },
        { "twentyfour.aiff", { "-f", "lavfi", "-i", tone, "-ac", "2", "-c:a", "pcm_s24be" }, 2, 44100, 24 },
        { "high.flac", { "-f", "lavfi", "-i", tone, "-ac", "2", "-ar", "96000" }, 2, 96000, 16 },
        { "mono.mp3", { "-f", "lavfi", "-i", tone, "-ac", "1" }, 1, 44100, 0 },
        { "mono.ogg", { "-f", "lavfi", "-i", tone, "-ac", "1" }, 1, 44100, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto reader = openForPlayback (testsupport::makeWithFfmpeg (c.name, c.args));
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ ((int) reader->numChannels, c.channels);
        EXPECT_EQ (reader->sampleRate, c.rate);

        if (c.bits != 0)
        {
            EXPECT_EQ ((int) reader->bitsPerSample, c.bits);
        }

        EXPECT_NEAR ((double) reader->lengthInSamples / c.rate, 0.5, 0.06);

        // And they decode to the tone, not to silence: ffmpeg's sine has amplitude 1/8, spread
        // over the two channels of a stereo file at -3 dB each.
        juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (buffer.getArrayOfWritePointers(), (int) reader->numChannels, 0, (int) reader->lengthInSamples);
        const auto peak = buffer.getMagnitude (0, buffer.getNumSamples());
        EXPECT_GT (peak, 0.08f);
        EXPECT_LT (peak, 0.14f);
    }
}

TEST_F (CheckedFormats, WaveformLevelsAreTheDecodersOwnWhateverTheOrderOfRequests)
{
    struct Case
    {
        const char* name;
        juce::StringArray args;
    };

    const juce::String noise = "anoisesrc=duration=2.3:amplitude=0.6:seed=7";
    const Case cases[] = {
        { "levels16.wav", { "-f", "lavfi", "-i", noise, "-ac", "2" } },
        { "levels-float.wav", { "-f", "lavfi", "-i", noise, "-ac", "2", "-c:a", "pcm_f32le" } },
        { "levels-six.wav", { "-f", "lavfi", "-i", noise, "-ac", "6" } },
        { "levels.flac", { "-f", "lavfi", "-i", noise, "-ac", "2" } },
        { "levels.ogg", { "-f", "lavfi", "-i", noise, "-ac", "1" } },
    };

    // The same decoders, unwrapped.
    juce::AudioFormatManager plainManager;
    plainManager.registerBasicFormats();
    plainManager.registerFormat (new FlacAudioFormat(), false);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = testsupport::makeWithFfmpeg (c.name, c.args);
        auto checked = open (file);
        auto plain = std::unique_ptr<juce::AudioFormatReader> (plainManager.createReaderFor (file));
        ASSERT_NE (checked, nullptr);
        ASSERT_NE (plain, nullptr);
        ASSERT_EQ (checked->lengthInSamples, plain->lengthInSamples);

        const auto channels = (int) plain->numChannels;
        const auto length = plain->lengthInSamples;

        struct Request
        {
            juce::int64 start, count;
            int channels;
        };

        // The waveform view's own pattern (128 frames in order, on past the end), then jumps
        // backwards, ranges across the reader's internal block, more than it holds, fewer channels.
        std::vector<Request> requests;

        for (juce::int64 start = 0; start < length + 1000; start += 128)
            requests.push_back ({ start, 128, channels });

        juce::Random random (3);

        for (int i = 0; i < 300; ++i)
            requests.push_back ({ random.nextInt64() % length, 1 + random.nextInt (5000), 1 + random.nextInt (channels) });

        requests.push_back ({ 32700, 200, channels });
        requests.push_back ({ 10, 70000, channels });
        requests.push_back ({ length - 50, 100, channels });
        requests.push_back ({ 0, 0, channels });

        int mismatches = 0;

        for (const auto& r : requests)
        {
            std::vector<juce::Range<float>> expected ((size_t) r.channels), actual ((size_t) r.channels);
            plain->readMaxLevels (r.start, r.count, expected.data(), r.channels);
            checked->readMaxLevels (r.start, r.count, actual.data(), r.channels);

            for (int ch = 0; ch < r.channels; ++ch)
                if (expected[(size_t) ch] != actual[(size_t) ch] && ++mismatches <= 3)
                    ADD_FAILURE() << "start " << r.start << " count " << r.count << " channel " << ch
                                  << ": " << actual[(size_t) ch].getStart() << ".." << actual[(size_t) ch].getEnd()
                                  << ", decoder gives " << expected[(size_t) ch].getStart() << ".." << expected[(size_t) ch].getEnd();
        }

        EXPECT_EQ (mismatches, 0);
    }
}

TEST_F (CheckedFormats, FlacOpensOnlyAsANativeStreamWithOrWithoutAnId3Tag)
{
    const auto flac = testsupport::makeSineFile ("native.flac", 1.0);
    juce::MemoryBlock flacBytes;
    ASSERT_TRUE (flac.loadFileAsData (flacBytes));

    // An ID3v2.4 tag of 20 bytes (syncsafe size) in front of the stream, as some taggers write.
    juce::MemoryOutputStream tagged;
    const juce::uint8 tagHeader[] = { 'I', 'D', '3', 4, 0, 0, 0, 0, 0, 20 };
    tagged.write (tagHeader, sizeof (tagHeader));
    tagged.writeRepeatedByte (0, 20);
    tagged << flacBytes;

    struct Case
    {
        const char* what;
        juce::File file;
        bool opens;
    };

    const Case cases[] = {
        { "native", flac, true },
        { "behind an ID3v2 tag", testsupport::writeBytes ("tagged.flac", tagged.getMemoryBlock()), true },
        // Crashed the framework's FLAC reader (a bad channel pointer while libFLAC seeks).
        { "FLAC stream behind an Ogg page", juce::File (ARDAVEL_SOURCE_DIR).getChildFile ("tests/fuzz/known/flac-stream-behind-ogg-page-segv.flac"), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (c.file.existsAsFile());
        auto reader = open (c.file);
        EXPECT_EQ (reader != nullptr, c.opens);

        if (reader != nullptr)
        {
            EXPECT_EQ (reader->lengthInSamples, 44100);
            juce::AudioBuffer<float> buffer (2, 44100);
            reader->read (&buffer, 0, 44100, 0, true, true);
            EXPECT_GT (buffer.getMagnitude (0, 44100), 0.04f); // the test tone (amplitude 1/16), not silence
        }
    }
}
