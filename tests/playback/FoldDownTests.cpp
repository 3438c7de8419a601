#include "PlaybackTestFiles.h"
#include "formats/CheckedAudioFormat.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace
{
    using Set = juce::AudioChannelSet;

    const double minus3dB = std::sqrt (0.5);

    /** Where ITU-R BS.775's down-mix puts one speaker: its gain to the left and to the right. */
    struct Place
    {
        Set::ChannelType speaker;
        double left, right;
    };

    const Place places[] = {
        { Set::left, 1.0, 0.0 },
        { Set::right, 0.0, 1.0 },
        { Set::centre, minus3dB, minus3dB },
        { Set::LFE, 0.0, 0.0 },
        { Set::leftSurround, minus3dB, 0.0 },
        { Set::rightSurround, 0.0, minus3dB },
        { Set::leftSurroundRear, minus3dB, 0.0 },
        { Set::rightSurroundRear, 0.0, minus3dB },
        { Set::leftSurroundSide, minus3dB, 0.0 },
        { Set::rightSurroundSide, 0.0, minus3dB },
        { Set::centreSurround, 0.5, 0.5 }, // -6 dB each side, as in ffmpeg's down-mix
    };

    const Place& placeOf (Set::ChannelType speaker)
    {
        for (const auto& place : places)
            if (place.speaker == speaker)
                return place;

        throw std::runtime_error ("no place for the speaker");
    }

    /** What the down-mix divides every gain by for these speakers: the larger of the two sides'
        sums of gains (at least 1), so that all of them at full scale stay within full scale. */
    double scaleOf (const std::vector<Set::ChannelType>& speakers)
    {
        double left = 0.0, right = 0.0;

        for (auto speaker : speakers)
        {
            left += placeOf (speaker).left;
            right += placeOf (speaker).right;
        }

        return juce::jmax (1.0, left, right);
    }

    /** A file as the player plays it: opened through the checked formats, folded down by the
        speakers its reader declares, pulled at the file's rate from the given frame. */
    juce::AudioBuffer<float> playFolded (const juce::File& file, int startFrame, int numFrames, int expectedChannels)
    {
        juce::AudioFormatManager formats;
        CheckedAudioFormat::registerBasicFormats (formats);
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        juce::AudioBuffer<float> out (2, numFrames);
        out.clear();

        if (reader == nullptr || (int) reader->numChannels != expectedChannels)
        {
            ADD_FAILURE() << file.getFileName() << " did not open with " << expectedChannels << " channels";
            return out;
        }

        juce::AudioFormatReaderSource readerSource (reader.get(), false);
        ConvertingAudioSource converted (readerSource, (int) reader->numChannels, reader->sampleRate, reader->sampleRate,
                                         ChannelFoldDown::speakersOf (*reader));
        converted.prepareToPlay (512, reader->sampleRate);
        converted.setNextReadPosition (startFrame);

        for (int done = 0; done < numFrames; done += 441)
            converted.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, done, juce::jmin (441, numFrames - done)));

        converted.releaseResources();
        return out;
    }

    /** How a WAV without a channel mask says so. */
    enum class NoMask
    {
        plainFloat,   // format 3, 32-bit float
        plainPcm,     // format 1, 16-bit
        zeroMaskFloat // the extensible format, 32-bit float, with a zero channel mask
    };

    /** A WAV of the samples that names no speakers, as many tools write it. */
    juce::File writeMasklessWav (const juce::String& name, const juce::AudioBuffer<float>& audio, NoMask kind = NoMask::plainFloat)
    {
        const auto channels = audio.getNumChannels(), frames = audio.getNumSamples();
        const auto bits = kind == NoMask::plainPcm ? 16 : 32;
        const auto blockAlign = channels * bits / 8;
        const auto extensible = kind == NoMask::zeroMaskFloat;
        const auto formatBytes = extensible ? 40 : 16;

        juce::MemoryOutputStream out;
        out.write ("RIFF", 4);
        out.writeInt (4 + 8 + formatBytes + 8 + frames * blockAlign);
        out.write ("WAVEfmt ", 8);
        out.writeInt (formatBytes);
        out.writeShort ((short) (extensible ? 0xfffe : bits == 32 ? 3
                                                                  : 1));
        out.writeShort ((short) channels);
        out.writeInt (44100);
        out.writeInt (44100 * blockAlign);
        out.writeShort ((short) blockAlign);
        out.writeShort ((short) bits);

        if (extensible)
        {
            // cbSize, valid bits, the channel mask, and the float sub-format's GUID.
            const juce::uint8 floatGuid[] = { 3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71 };
            out.writeShort (22);
            out.writeShort ((short) bits);
            out.writeInt (0);
            out.write (floatGuid, sizeof (floatGuid));
        }

        out.write ("data", 4);
        out.writeInt (frames * blockAlign);

        for (int i = 0; i < frames; ++i)
            for (int ch = 0; ch < channels; ++ch)
                bits == 32 ? (void) out.writeFloat (audio.getSample (ch, i))
                           : (void) out.writeShort ((short) juce::roundToInt (audio.getSample (ch, i) * 32767.0f));

        return testsupport::writeBytes (name, out.getMemoryBlock());
    }

    /** The level of a 997 Hz tone's steady part: its largest sample from 0.1 s on. */
    double peakOf (const juce::AudioBuffer<float>& out, int channel)
    {
        return out.getMagnitude (channel, 4410, out.getNumSamples() - 4410);
    }

    // 7.1 as a WAV's channel mask names it: front, centre, LFE, back and side pairs.
    Set wav7point1()
    {
        auto set = Set::create5point1();
        set.addChannel (Set::leftSurroundSide);
        set.addChannel (Set::rightSurroundSide);
        return set;
    }

    constexpr double amplitude = 0.5;

    /** The largest difference between what came out and the tone at the given gains. */
    double largestError (const juce::AudioBuffer<float>& out, const juce::AudioBuffer<float>& tone, double left, double right)
    {
        double largest = 0.0;

        for (int i = 0; i < out.getNumSamples(); ++i)
        {
            largest = juce::jmax (largest, std::abs (out.getSample (0, i) - left * tone.getSample (0, i)));
            largest = juce::jmax (largest, std::abs (out.getSample (1, i) - right * tone.getSample (0, i)));
        }

        return largest;
    }
}

// Each channel of a 3-, 4-, 5.1- and 7.1-channel WAV, alone, reaches left and right at the
// down-mix's gains for the speaker its channel mask names, all scaled alike for the layout.
TEST (FoldDown, EachSpeakerOfAWavReachesTheSidesAtItsGains)
{
    for (const auto& layout : { Set::createLCR(), Set::quadraphonic(), Set::create5point1(), wav7point1() })
    {
        const auto speakers = layout.getChannelTypes();

        for (int channel = 0; channel < layout.size(); ++channel)
        {
            SCOPED_TRACE (layout.getDescription() + ", tone in " + Set::getChannelTypeName (speakers[channel]));
            const auto tone = makeSine (1, 4410, 44100, 997, amplitude, 1);
            auto audio = makeSine (layout.size(), 4410, 44100, 997, amplitude, juce::BigInteger().setBit (channel));

            ConvertedMemoryFile file (audio, 44100, 44100, layout);
            ASSERT_EQ ((int) file.reader->numChannels, layout.size());

            const auto& place = placeOf (speakers[channel]);
            const auto scale = scaleOf ({ speakers.begin(), speakers.end() });
            EXPECT_LE (largestError (file.pull (4410), tone, place.left / scale, place.right / scale), 1e-6);
        }
    }
}

// Channels without a known place (here a WAV without a channel mask of a count that has no
// conventional layout): every channel at the same weight on both sides, small enough that all
// of them at full scale together stay within full scale.
TEST (FoldDown, ChannelsOfNoKnownPlaceMixAtEqualWeight)
{
    for (int numChannels : { 9, 12, 16 })
    {
        const auto layout = Set::discreteChannels (numChannels);

        for (int channel = 0; channel < numChannels; ++channel)
        {
            SCOPED_TRACE (juce::String (numChannels) + " discrete channels, tone in " + juce::String (channel + 1));
            const auto tone = makeSine (1, 4410, 44100, 997, amplitude, 1);
            ConvertedMemoryFile file (makeSine (numChannels, 4410, 44100, 997, amplitude, juce::BigInteger().setBit (channel)),
                                      44100, 44100, layout);
            EXPECT_LE (largestError (file.pull (4410), tone, 1.0 / numChannels, 1.0 / numChannels), 1e-6);
        }

        // Full scale in every channel at once.
        juce::AudioBuffer<float> full (numChannels, 1000);
        for (int channel = 0; channel < numChannels; ++channel)
            juce::FloatVectorOperations::fill (full.getWritePointer (channel), 1.0f, 1000);

        ConvertedMemoryFile file (full, 44100, 44100, layout);
        EXPECT_LE (file.pull (1000).getMagnitude (0, 1000), 1.0f + 1e-6f);
    }
}

// The fold-down and the rate conversion together: a 5.1 file at 48000 Hz with the tone in
// its centre comes out on both sides at the centre's gain, at the device's rate.
TEST (FoldDown, WorksTogetherWithTheRateConversion)
{
    const auto layout = Set::create5point1();
    ConvertedMemoryFile file (makeSine (6, 96000, 48000, 1000, amplitude, juce::BigInteger().setBit (2)), 48000, 44100, layout);
    const auto out = file.pull (88200);
    const auto types = layout.getChannelTypes();
    const auto gain = minus3dB / scaleOf ({ types.begin(), types.end() });

    // 1000 Hz at 44100 Hz repeats every 441 samples: compare with the exact tone in the middle.
    double largest = 0.0;

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 22050; i < 66150; ++i)
            largest = juce::jmax (largest, std::abs (out.getSample (channel, i)
                                                     - gain * amplitude * std::sin (juce::MathConstants<double>::twoPi * 1000.0 * i / 44100.0)));

    EXPECT_LE (20.0 * std::log10 (largest / (gain * amplitude)), -100.0);
}

// FLAC and Vorbis declare no layout in the file: each has a fixed channel order per channel
// count. Files made by ffmpeg (which writes each format's own order), with a tone in one
// speaker at a time, come out at that speaker's gains.
TEST (FoldDown, FlacAndVorbisFilesFollowTheirFormatsChannelOrder)
{
    // ffmpeg's layouts and the speaker each of its channels is, in ffmpeg's own order.
    const struct
    {
        const char* name;
        std::vector<Set::ChannelType> speakers;
    } layouts[] = {
        { "3.0", { Set::left, Set::right, Set::centre } },
        { "quad", { Set::left, Set::right, Set::leftSurround, Set::rightSurround } },
        { "5.1", { Set::left, Set::right, Set::centre, Set::LFE, Set::leftSurround, Set::rightSurround } },
        { "7.1", { Set::left, Set::right, Set::centre, Set::LFE, Set::leftSurround, Set::rightSurround, Set::leftSurroundSide, Set::rightSurroundSide } },
    };

    const struct
    {
        const char* extension;
        juce::StringArray codec;
        double tolerance;
    } codecs[] = {
        { "flac", { "-c:a", "flac", "-sample_fmt", "s32" }, 1e-5 },
        { "ogg", { "-c:a", "libvorbis", "-q:a", "8" }, 0.02 },
    };

    for (const auto& codec : codecs)
    {
        for (const auto& layout : layouts)
        {
            for (size_t channel = 0; channel < layout.speakers.size(); ++channel)
            {
                juce::StringArray exprs;

                for (size_t i = 0; i < layout.speakers.size(); ++i)
                    exprs.add (i == channel ? "0.5*sin(2*PI*997*t)" : "0");

                const auto name = juce::String (layout.name) + "-" + juce::String ((int) channel) + "." + codec.extension;
                SCOPED_TRACE (name);
                juce::StringArray args { "-f", "lavfi", "-i", "aevalsrc=" + exprs.joinIntoString ("|") + ":c=" + layout.name + ":s=44100:d=1" };
                args.addArray (codec.codec);
                const auto file = testsupport::makeWithFfmpeg (name, args);

                const auto out = playFolded (file, 11025, 22050, (int) layout.speakers.size());
                const auto& place = placeOf (layout.speakers[channel]);
                const auto scale = scaleOf (layout.speakers);
                const auto toneRms = 0.5 / std::sqrt (2.0) / scale;
                EXPECT_NEAR (out.getRMSLevel (0, 0, 22050), place.left * toneRms, codec.tolerance / scale) << "left";
                EXPECT_NEAR (out.getRMSLevel (1, 0, 22050), place.right * toneRms, codec.tolerance / scale) << "right";
            }
        }
    }
}

// Every channel at -1 dBFS with the same tone in phase, the loudest a file within full scale
// can make each side: the fold-down stays within full scale, and reaches as high as it can
// (every layout here is symmetric). With and without a channel mask.
TEST (FoldDown, EveryChannelAtFullScaleStaysWithinFullScale)
{
    const auto level = juce::Decibels::decibelsToGain (-1.0);
    const struct
    {
        const char* name;
        Set layout;
        bool masked;
    } cases[] = {
        { "LCR", Set::createLCR(), true },
        { "quad", Set::quadraphonic(), true },
        { "5.1 (mask 0x3F)", Set::create5point1(), true },
        { "7.1", wav7point1(), true },
        { "3 channels, no mask", Set::discreteChannels (3), false },
        { "4 channels, no mask", Set::discreteChannels (4), false },
        { "5 channels, no mask", Set::discreteChannels (5), false },
        { "6 channels, no mask", Set::discreteChannels (6), false },
        { "7 channels, no mask", Set::discreteChannels (7), false },
        { "8 channels, no mask", Set::discreteChannels (8), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto channels = c.layout.size();
        const auto audio = makeSine (channels, 44100, 44100, 997, level, (juce::BigInteger (1) << channels) - 1);
        const auto name = "full-" + juce::String (channels) + (c.masked ? "-masked.wav" : "-plain.wav");
        const auto file = c.masked ? testsupport::writeBytes (name, ConvertedMemoryFile (audio, 44100, 44100, c.layout).data)
                                   : writeMasklessWav (name, audio);
        const auto out = playFolded (file, 0, 44100, channels);

        for (int side = 0; side < 2; ++side)
        {
            EXPECT_LE (out.getMagnitude (side, 0, 44100), 1.0f) << "side " << side;
            EXPECT_GE (peakOf (out, side), 0.99 * level) << "side " << side;
        }
    }
}

// The levels a full-scale speaker alone plays at: 5.1 left (front) at 1 / (1 + 2 * 0.7071),
// -7.66 dBFS, and its centre at 0.7071 / (1 + 2 * 0.7071), -10.67 dBFS, both sides; 7.1 front
// at -9.89 and centre at -12.90 dBFS. ffmpeg's down-mix to 16-bit output scales its matrix
// alike: the same levels come from ffmpeg -ac 2.
TEST (FoldDown, AFullScaleSpeakerAlonePlaysAtTheLevelFfmpegGivesIt)
{
    const struct
    {
        const char* name;
        Set layout;
        int channel;
    } cases[] = {
        { "5.1 front left", Set::create5point1(), 0 },
        { "5.1 centre", Set::create5point1(), 2 },
        { "5.1 left surround", Set::create5point1(), 4 },
        { "7.1 front right", wav7point1(), 1 },
        { "7.1 centre", wav7point1(), 2 },
        { "7.1 right side", wav7point1(), 7 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto channels = c.layout.size();
        const auto audio = makeSine (channels, 44100, 44100, 997, 1.0, juce::BigInteger().setBit (c.channel));
        const auto name = "alone-" + juce::String (channels) + "-" + juce::String (c.channel);
        const auto file = testsupport::writeBytes (name + ".wav", ConvertedMemoryFile (audio, 44100, 44100, c.layout).data);
        const auto out = playFolded (file, 0, 44100, channels);

        const auto types = c.layout.getChannelTypes();
        const auto& place = placeOf (types[c.channel]);
        const auto scale = scaleOf ({ types.begin(), types.end() });
        const auto byFfmpeg = testsupport::decodeWithFfmpeg (testsupport::makeWithFfmpeg (name + "-ffmpeg.wav",
                                                                                          { "-i", file.getFullPathName(), "-ac", "2", "-c:a", "pcm_s16le" }),
                                                             2);

        for (int side = 0; side < 2; ++side)
        {
            const auto expected = (side == 0 ? place.left : place.right) / scale;
            EXPECT_NEAR (peakOf (out, side), expected, 1e-5) << "side " << side;
            EXPECT_NEAR (peakOf (out, side), peakOf (byFfmpeg, side), 1.0 / 32768.0) << "side " << side << ", against ffmpeg";
        }
    }
}

// A WAV without a channel mask (plain float or PCM format, or a zero mask) takes the layout
// ffmpeg takes for its channel count: it plays exactly as ffmpeg's copy of it with the mask of
// the layout ffmpeg guessed (2.1, 4.0, 5.0, 5.1, 6.1, 7.1). A 6-channel file plays its centre at
// the level of a 5.1 file's.
TEST (FoldDown, AWavWithoutAChannelMaskTakesTheLayoutFfmpegGivesItsChannelCount)
{
    const struct
    {
        int channels;
        NoMask kind;
        const char* what;
    } cases[] = {
        { 3, NoMask::plainFloat, "float" },
        { 4, NoMask::plainFloat, "float" },
        { 5, NoMask::plainFloat, "float" },
        { 6, NoMask::plainFloat, "float" },
        { 6, NoMask::plainPcm, "16-bit" },
        { 6, NoMask::zeroMaskFloat, "zero mask" },
        { 7, NoMask::plainFloat, "float" },
        { 8, NoMask::plainFloat, "float" },
    };

    for (const auto& c : cases)
    {
        for (int channel = 0; channel < c.channels; ++channel)
        {
            const auto name = "plain-" + juce::String (c.channels) + "-" + juce::String (c.what).replaceCharacter (' ', '-') + "-" + juce::String (channel);
            SCOPED_TRACE (name);
            const auto audio = makeSine (c.channels, 44100, 44100, 997, amplitude, juce::BigInteger().setBit (channel));
            const auto plain = writeMasklessWav (name + ".wav", audio, c.kind);
            const auto masked = testsupport::makeWithFfmpeg (name + "-masked.wav", { "-i", plain.getFullPathName(), "-c:a", "pcm_f32le" });

            const auto out = playFolded (plain, 0, 44100, c.channels);
            EXPECT_LE (testsupport::largestDifference (out, 0, playFolded (masked, 0, 44100, c.channels), 0, 44100), 1e-6f);
        }
    }

    // The 5.1 centre, without and with the mask 0x3F.
    const auto centre = makeSine (6, 44100, 44100, 997, amplitude, juce::BigInteger().setBit (2));
    const auto plain = playFolded (writeMasklessWav ("centre-plain.wav", centre), 0, 44100, 6);
    const auto masked = playFolded (testsupport::writeBytes ("centre-masked.wav", ConvertedMemoryFile (centre, 44100, 44100, Set::create5point1()).data),
                                    0, 44100, 6);

    for (int side = 0; side < 2; ++side)
        EXPECT_NEAR (peakOf (plain, side), peakOf (masked, side), 1e-6) << "side " << side;

    EXPECT_GT (peakOf (plain, 0), 0.25 * amplitude);
}

namespace
{
    /** What ffmpeg makes of the file with -ac 2 (libswresample's down-mix at its defaults), to
        32-bit integers, for which it scales the matrix as for any integer output. */
    juce::AudioBuffer<float> foldedByFfmpeg (const juce::File& file)
    {
        const auto raw = testsupport::makeWithFfmpeg (file.getFileName() + ".ffmpeg-ac2.s32",
                                                      { "-i", file.getFullPathName(), "-ac", "2", "-c:a", "pcm_s32le", "-f", "s32le" });
        juce::MemoryBlock bytes;
        raw.loadFileAsData (bytes);
        const auto frames = (int) (bytes.getSize() / (2 * sizeof (juce::int32)));
        juce::AudioBuffer<float> out (2, frames);
        const auto* samples = static_cast<const juce::int32*> (bytes.getData());

        for (int i = 0; i < frames; ++i)
            for (int side = 0; side < 2; ++side)
                out.setSample (side, i, (float) ((double) samples[2 * i + side] / 2147483648.0));

        return out;
    }

    // Each channel of the file holds a sine of its own frequency, a multiple of 50 Hz, so every
    // gain is seen apart over whole cycles of 50 Hz (ffmpeg's Vorbis decoder leaves out the last
    // 128 samples of the second).
    constexpr double toneAmplitude = 0.3;
    constexpr int analysedFrames = 49 * 882;

    /** The gain at which one of the tones reaches one side of the output: its correlation with
        the tone, which the other channels' tones do not disturb. */
    double gainOfTone (const juce::AudioBuffer<float>& out, int side, double frequency)
    {
        double sum = 0.0;

        for (int i = 0; i < analysedFrames; ++i)
            sum += out.getSample (side, i) * std::sin (juce::MathConstants<double>::twoPi * frequency * i / 44100.0);

        return 2.0 * sum / (analysedFrames * toneAmplitude);
    }

    double toneFrequency (int channel) { return 300.0 + 250.0 * channel; }

    juce::AudioBuffer<float> tonePerChannel (int numChannels)
    {
        juce::AudioBuffer<float> audio (numChannels, 44100);

        for (int channel = 0; channel < numChannels; ++channel)
            for (int i = 0; i < 44100; ++i)
                audio.setSample (channel, i, (float) (toneAmplitude * std::sin (juce::MathConstants<double>::twoPi * toneFrequency (channel) * i / 44100.0)));

        return audio;
    }

    juce::String toneExpression (int numChannels)
    {
        juce::StringArray exprs;

        for (int channel = 0; channel < numChannels; ++channel)
            exprs.add (juce::String (toneAmplitude) + "*sin(2*PI*" + juce::String (toneFrequency (channel)) + "*t)");

        return exprs.joinIntoString ("|");
    }

    Set layoutOf (std::initializer_list<Set::ChannelType> speakers)
    {
        Set set;

        for (auto speaker : speakers)
            set.addChannel (speaker);

        return set;
    }
}

// The whole fold-down of every layout the player places, against ffmpeg's down-mix of the same
// file (ffmpeg -ac 2): FLAC's and Vorbis's fixed orders, a WAV's channel mask, a WAV without one.
// Each channel holds its own tone, so a gain that differs is named with both figures.
TEST (FoldDown, EveryPlacedLayoutFoldsDownAsFfmpegDoes)
{
    enum class Kind
    {
        flac,
        vorbis,
        maskedWav,
        plainWav
    };

    const struct
    {
        const char* name;
        Kind kind;
        const char* ffmpegLayout; // FLAC and Vorbis: the layout ffmpeg encodes
        Set wavLayout;            // a WAV with a mask: its speakers, in the mask's order
        int channels;
    } cases[] = {
        { "FLAC 3.0", Kind::flac, "3.0", {}, 3 },
        { "FLAC quad", Kind::flac, "quad", {}, 4 },
        { "FLAC 5.0", Kind::flac, "5.0", {}, 5 },
        { "FLAC 5.1", Kind::flac, "5.1", {}, 6 },
        { "FLAC 6.1", Kind::flac, "6.1", {}, 7 },
        { "FLAC 7.1", Kind::flac, "7.1", {}, 8 },
        { "Vorbis 3.0", Kind::vorbis, "3.0", {}, 3 },
        { "Vorbis quad", Kind::vorbis, "quad", {}, 4 },
        { "Vorbis 5.0", Kind::vorbis, "5.0(side)", {}, 5 },
        { "Vorbis 5.1", Kind::vorbis, "5.1(side)", {}, 6 },
        { "Vorbis 6.1", Kind::vorbis, "6.1", {}, 7 },
        { "Vorbis 7.1", Kind::vorbis, "7.1", {}, 8 },
        { "WAV 2.1", Kind::maskedWav, "", layoutOf ({ Set::left, Set::right, Set::LFE }), 3 },
        { "WAV 3.0", Kind::maskedWav, "", layoutOf ({ Set::left, Set::right, Set::centre }), 3 },
        { "WAV 4.0", Kind::maskedWav, "", layoutOf ({ Set::left, Set::right, Set::centre, Set::centreSurround }), 4 },
        { "WAV quad", Kind::maskedWav, "", layoutOf ({ Set::left, Set::right, Set::leftSurround, Set::rightSurround }), 4 },
        { "WAV quad(side)", Kind::maskedWav, "", layoutOf ({ Set::left, Set::right, Set::leftSurroundSide, Set::rightSurroundSide }), 4 },
        { "WAV 5.0", Kind::maskedWav, "", layoutOf ({ Set::left, Set::right, Set::centre, Set::leftSurroundSide, Set::rightSurroundSide }), 5 },
        { "WAV 5.1", Kind::maskedWav, "", Set::create5point1(), 6 },
        { "WAV 5.1(side)", Kind::maskedWav, "", layoutOf ({ Set::left, Set::right, Set::centre, Set::LFE, Set::leftSurroundSide, Set::rightSurroundSide }), 6 },
        { "WAV 6.0", Kind::maskedWav, "", layoutOf ({ Set::left, Set::right, Set::centre, Set::centreSurround, Set::leftSurroundSide, Set::rightSurroundSide }), 6 },
        { "WAV 6.1", Kind::maskedWav, "", layoutOf ({ Set::left, Set::right, Set::centre, Set::LFE, Set::centreSurround, Set::leftSurroundSide, Set::rightSurroundSide }), 7 },
        { "WAV 6.1(back)", Kind::maskedWav, "", layoutOf ({ Set::left, Set::right, Set::centre, Set::LFE, Set::leftSurround, Set::rightSurround, Set::centreSurround }), 7 },
        { "WAV 7.0", Kind::maskedWav, "", layoutOf ({ Set::left, Set::right, Set::centre, Set::leftSurround, Set::rightSurround, Set::leftSurroundSide, Set::rightSurroundSide }), 7 },
        { "WAV 7.1", Kind::maskedWav, "", wav7point1(), 8 },
        { "WAV 3 channels, no mask", Kind::plainWav, "", {}, 3 },
        { "WAV 4 channels, no mask", Kind::plainWav, "", {}, 4 },
        { "WAV 5 channels, no mask", Kind::plainWav, "", {}, 5 },
        { "WAV 6 channels, no mask", Kind::plainWav, "", {}, 6 },
        { "WAV 7 channels, no mask", Kind::plainWav, "", {}, 7 },
        { "WAV 8 channels, no mask", Kind::plainWav, "", {}, 8 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto name = "layout-" + juce::String (c.name).replaceCharacters (" ,()", "___-");
        juce::File file;

        if (c.kind == Kind::flac || c.kind == Kind::vorbis)
        {
            juce::StringArray args { "-f", "lavfi", "-i", "aevalsrc=" + toneExpression (c.channels) + ":c=" + c.ffmpegLayout + ":s=44100:d=1" };
            args.addArray (c.kind == Kind::flac ? juce::StringArray { "-c:a", "flac", "-sample_fmt", "s32" }
                                                : juce::StringArray { "-c:a", "libvorbis", "-q:a", "8" });
            file = testsupport::makeWithFfmpeg (name + (c.kind == Kind::flac ? ".flac" : ".ogg"), args);
        }
        else if (c.kind == Kind::maskedWav)
        {
            ASSERT_EQ (c.wavLayout.size(), c.channels);
            file = testsupport::writeBytes (name + ".wav", ConvertedMemoryFile (tonePerChannel (c.channels), 44100, 44100, c.wavLayout).data);
        }
        else
        {
            file = writeMasklessWav (name + ".wav", tonePerChannel (c.channels));
        }

        const auto ours = playFolded (file, 0, 44100, c.channels);
        const auto theirs = foldedByFfmpeg (file);
        ASSERT_GE (theirs.getNumSamples(), analysedFrames);

        // Float rounding apart (about 1e-7 here, Vorbis's two decoders included), the same.
        const auto tolerance = 1e-6;

        for (int channel = 0; channel < c.channels; ++channel)
        {
            for (int side = 0; side < 2; ++side)
            {
                const auto frequency = toneFrequency (channel);
                EXPECT_NEAR (gainOfTone (ours, side, frequency), gainOfTone (theirs, side, frequency), tolerance)
                    << "channel " << channel + 1 << " to the " << (side == 0 ? "left" : "right");
            }
        }

        EXPECT_LE (testsupport::largestDifference (ours, 0, theirs, 0, analysedFrames), tolerance) << "sample by sample";
    }
}
