// The checked reader's waveform levels (readMaxLevels) against the framework's own
// juce::AudioFormatReader::readMaxLevels on another reader of the same file, which reads
// through read() and so through every check the program makes on a file.

#include "formats/CheckedAudioFormat.h"
#include "formats/CheckedAudioFormatReader.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
    struct Request
    {
        juce::int64 start, count;
    };

    constexpr int group = CheckedAudioFormatReader::levelGroupFrames;
    constexpr int block = CheckedAudioFormatReader::levelBlockFrames;

    /** The waveform view's own pattern: one group after another from the start, on past the end. */
    std::vector<Request> groupsInOrder (juce::int64 length)
    {
        std::vector<Request> requests;

        for (juce::int64 start = 0; start < length + 3 * group; start += group)
            requests.push_back ({ start, group });

        return requests;
    }

    /** Then out of order: several groups at once, odd starts and counts, across blocks, at the end. */
    std::vector<Request> scattered (juce::int64 length)
    {
        const auto lastGroup = length - length % group;
        return { { block + 5 * group, 3 * group }, { 0, block }, { 2 * block - group, 2 * group }, { 7, 128 }, { block - 1, 129 }, { 1000, 5000 }, { 33, 1 }, { lastGroup, group }, { lastGroup - group, 2 * group }, { length - 1, 1 }, { length - 77, 300 }, { lastGroup, 4 * group }, { 3 * group, group } };
    }

    /** A 32-bit float WAV of the given samples, as they are (nothing clipped). */
    juce::File writeFloatWav (const juce::String& name, const juce::AudioBuffer<float>& samples)
    {
        return testsupport::writeWav (testsupport::scratchDir().getChildFile (name), samples, 44100.0, 32);
    }

    /** Noise at 0.5, with one sample (channel 1) set to the given value. */
    juce::File floatWavWithOneSample (const juce::String& name, int at, float value)
    {
        juce::AudioBuffer<float> samples (2, 3 * block + 1000);
        juce::Random random (11);

        for (int ch = 0; ch < samples.getNumChannels(); ++ch)
            for (int i = 0; i < samples.getNumSamples(); ++i)
                samples.setSample (ch, i, random.nextFloat() - 0.5f);

        samples.setSample (1, at, value);
        return writeFloatWav (name, samples);
    }

    /** Noise at 0.5, with random bytes (read as floats) in place of the frames from `from` to `to`. */
    juce::File floatWavWithJunk (const juce::String& name, int from, int to, int channels = 2)
    {
        juce::AudioBuffer<float> samples (channels, 3 * block + 1000);
        juce::Random random (13);
        const auto junk = testsupport::randomBytes (sizeof (float) * (size_t) (channels * (to - from)), 17);
        const auto* junkSamples = static_cast<const float*> (junk.getData());

        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < samples.getNumSamples(); ++i)
                samples.setSample (ch, i, i >= from && i < to ? junkSamples[ch * (to - from) + i - from] : random.nextFloat() - 0.5f);

        return writeFloatWav (name, samples);
    }

    /** A 16-bit stereo WAV with a short silent data chunk before the real one: the framework's
        reader plays the last, so the levels come from the decoder, not from the bytes. */
    juce::File twoDataChunks()
    {
        constexpr int frames = 3 * block + 500;
        juce::MemoryOutputStream out;
        out.write ("RIFF", 4);
        out.writeInt (4 + 24 + 8 + 400 + 8 + frames * 4);
        out.write ("WAVEfmt ", 8);
        out.writeInt (16);
        out.writeShort (1);
        out.writeShort (2);
        out.writeInt (44100);
        out.writeInt (44100 * 4);
        out.writeShort (4);
        out.writeShort (16);
        out.write ("data", 4);
        out.writeInt (400);
        out.writeRepeatedByte (0, 400);
        out.write ("data", 4);
        out.writeInt (frames * 4);

        juce::Random random (5);

        for (int i = 0; i < frames * 2; ++i)
            out.writeShort ((short) (random.nextInt (40000) - 20000));

        return testsupport::writeBytes ("levels-two-data.wav", out.getMemoryBlock());
    }

    /** A 16-bit stereo WAV whose last frame is cut after its left sample. */
    juce::File cutMidFrame()
    {
        const auto whole = testsupport::makeWithFfmpeg ("levels-whole.wav", { "-f", "lavfi", "-i", "anoisesrc=d=1.5:a=0.7:seed=3", "-ac", "2" });
        juce::MemoryBlock bytes;
        whole.loadFileAsData (bytes);
        bytes.setSize (bytes.getSize() - 2 - 4 * 1000);
        return testsupport::writeBytes ("levels-cut.wav", bytes);
    }
}

TEST (WaveformLevels, AreTheFrameworksOwnForEveryLayout)
{
    struct Case
    {
        const char* name;
        juce::File file;
        bool scatteredToo;     // only the view's order where the decoded samples depend on the order of reads
        bool silenced = false; // samples that are not sound, silenced
    };

    const auto noise = [] (int channels, const char* codec, juce::StringArray more = {}) {
        juce::StringArray args { "-f", "lavfi", "-i", "anoisesrc=d=2.3:a=0.6:seed=7", "-ac", juce::String (channels), "-c:a", codec };
        args.addArray (more);
        return args;
    };

    using testsupport::makeWithFfmpeg;
    const Case cases[] = {
        { "WAV 8-bit mono", makeWithFfmpeg ("levels-u8.wav", noise (1, "pcm_u8")), true },
        { "WAV 16-bit stereo", makeWithFfmpeg ("levels-s16.wav", noise (2, "pcm_s16le")), true },
        { "WAV 16-bit 6 channels", makeWithFfmpeg ("levels-s16-six.wav", noise (6, "pcm_s16le")), true },
        { "WAV 24-bit 6 channels", makeWithFfmpeg ("levels-s24-six.wav", noise (6, "pcm_s24le")), true },
        { "WAV 32-bit stereo", makeWithFfmpeg ("levels-s32.wav", noise (2, "pcm_s32le")), true },
        { "WAV float stereo", makeWithFfmpeg ("levels-f32.wav", noise (2, "pcm_f32le")), true },
        { "WAV float 6 channels", makeWithFfmpeg ("levels-f32-six.wav", noise (6, "pcm_f32le")), true },
        { "WAV float mono", makeWithFfmpeg ("levels-f32-mono.wav", noise (1, "pcm_f32le")), true },
        { "AIFF 8-bit stereo", makeWithFfmpeg ("levels-s8.aiff", noise (2, "pcm_s8")), true },
        { "AIFF 16-bit stereo", makeWithFfmpeg ("levels-s16.aiff", noise (2, "pcm_s16be")), true },
        { "AIFF-C 16-bit little-endian stereo", makeWithFfmpeg ("levels-sowt.aiff", noise (2, "pcm_s16le")), true },
        { "AIFF 16-bit 6 channels", makeWithFfmpeg ("levels-s16-six.aiff", noise (6, "pcm_s16be")), true },
        { "AIFF 24-bit mono", makeWithFfmpeg ("levels-s24.aiff", noise (1, "pcm_s24be")), true },
        { "AIFF 32-bit stereo", makeWithFfmpeg ("levels-s32.aiff", noise (2, "pcm_s32be")), true },
        { "AIFF-C float stereo", makeWithFfmpeg ("levels-f32.aiff", noise (2, "pcm_f32be")), true },
        { "FLAC 16-bit stereo", makeWithFfmpeg ("levels-16.flac", noise (2, "flac")), true },
        { "FLAC 24-bit 6 channels", makeWithFfmpeg ("levels-24-six.flac", noise (6, "flac", { "-sample_fmt", "s32" })), true },
        // After a seek the MP3 decoder's first samples differ in the last bit from those it
        // decodes on the way: the table and the framework read in different steps.
        { "MP3 mono", makeWithFfmpeg ("levels-mono.mp3", noise (1, "libmp3lame")), false },
        { "MP3 stereo", makeWithFfmpeg ("levels-stereo.mp3", noise (2, "libmp3lame")), false },
        { "WAV cut in the middle of a frame", cutMidFrame(), true },
        { "WAV with two data chunks", twoDataChunks(), true },
        { "float WAV, 10.0 inside the second block", floatWavWithOneSample ("levels-loud.wav", block + 40 * group + 77, 10.0f), true },
        { "float WAV, NaN at the start of a group", floatWavWithOneSample ("levels-nan.wav", 2 * block + 3 * group, std::numeric_limits<float>::quiet_NaN()), true, true },
        { "float WAV, -inf in the last group", floatWavWithOneSample ("levels-inf.wav", 3 * block + 999, -std::numeric_limits<float>::infinity()), true, true },
        { "float WAV, 2e6 at the end of a block", floatWavWithOneSample ("levels-wild.wav", 2 * block - 1, 2.0e6f), true, true },
        { "float WAV, junk across a block's end", floatWavWithJunk ("levels-junk.wav", 2 * block - 300, 2 * block + 1000), true, true },
        { "float WAV 6 channels, junk", floatWavWithJunk ("levels-junk-six.wav", block + 50, block + 5000, 6), true, true },
    };

    juce::AudioFormatManager manager;
    CheckedAudioFormat::registerBasicFormats (manager);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::unique_ptr<juce::AudioFormatReader> fast (manager.createReaderFor (c.file));
        std::unique_ptr<juce::AudioFormatReader> framework (manager.createReaderFor (c.file));
        ASSERT_NE (fast, nullptr);
        ASSERT_NE (framework, nullptr);
        ASSERT_GT (fast->lengthInSamples, block);

        const auto channels = (int) fast->numChannels;
        auto requests = groupsInOrder (fast->lengthInSamples);

        if (c.scatteredToo)
        {
            for (const auto& r : scattered (fast->lengthInSamples))
                requests.push_back (r);
        }

        int mismatches = 0, sounding = 0;

        for (const auto& r : requests)
        {
            std::vector<juce::Range<float>> expected ((size_t) channels), actual ((size_t) channels);
            framework->juce::AudioFormatReader::readMaxLevels (r.start, r.count, expected.data(), channels);
            fast->readMaxLevels (r.start, r.count, actual.data(), channels);

            for (int ch = 0; ch < channels; ++ch)
            {
                const auto& e = expected[(size_t) ch];
                const auto& a = actual[(size_t) ch];
                sounding += e.getLength() > 0.1f ? 1 : 0;

                if ((e.getStart() != a.getStart() || e.getEnd() != a.getEnd()) && ++mismatches <= 3)
                    ADD_FAILURE() << "start " << r.start << " count " << r.count << " channel " << ch
                                  << ": " << a.getStart() << ".." << a.getEnd() << ", the framework gives "
                                  << e.getStart() << ".." << e.getEnd();
            }
        }

        EXPECT_EQ (mismatches, 0);
        EXPECT_GT (sounding, 0); // not a comparison of silence with silence

        auto* checked = dynamic_cast<CheckedAudioFormatReader*> (framework.get());
        ASSERT_NE (checked, nullptr);
        EXPECT_EQ (checked->hasSilencedSamples(), c.silenced);
    }
}
