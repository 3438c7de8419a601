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
        { Set::centreSurround, minus3dB, minus3dB },
    };

    const Place& placeOf (Set::ChannelType speaker)
    {
        for (const auto& place : places)
            if (place.speaker == speaker)
                return place;

        throw std::runtime_error ("no place for the speaker");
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
// down-mix's gains for the speaker its channel mask names.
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
            EXPECT_LE (largestError (file.pull (4410), tone, place.left, place.right), 1e-6);
        }
    }
}

// Channels without a known place: every channel at the same weight on both sides, small
// enough that all of them at full scale together stay within full scale.
TEST (FoldDown, ChannelsOfNoKnownPlaceMixAtEqualWeight)
{
    for (int numChannels : { 3, 5, 8 })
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
// its centre comes out on both sides at -3 dB, at the device's rate.
TEST (FoldDown, WorksTogetherWithTheRateConversion)
{
    const auto layout = Set::create5point1();
    ConvertedMemoryFile file (makeSine (6, 96000, 48000, 1000, amplitude, juce::BigInteger().setBit (2)), 48000, 44100, layout);
    const auto out = file.pull (88200);

    // 1000 Hz at 44100 Hz repeats every 441 samples: compare with the exact tone in the middle.
    double largest = 0.0;

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 22050; i < 66150; ++i)
            largest = juce::jmax (largest, std::abs (out.getSample (channel, i)
                                                     - minus3dB * amplitude * std::sin (juce::MathConstants<double>::twoPi * 1000.0 * i / 44100.0)));

    EXPECT_LE (20.0 * std::log10 (largest / (minus3dB * amplitude)), -100.0);
}

// FLAC and Vorbis declare no layout in the file: each has a fixed channel order per channel
// count. Files made by ffmpeg (which writes each format's own order), with a tone in one
// speaker at a time, come out at that speaker's gains.
TEST (FoldDown, FlacAndVorbisFilesFollowTheirFormatsChannelOrder)
{
    juce::AudioFormatManager formats;
    CheckedAudioFormat::registerBasicFormats (formats);

    // ffmpeg's layouts and the speaker each of its channels is, in ffmpeg's own order.
    const struct { const char* name; std::vector<Set::ChannelType> speakers; } layouts[] = {
        { "3.0", { Set::left, Set::right, Set::centre } },
        { "quad", { Set::left, Set::right, Set::leftSurround, Set::rightSurround } },
        { "5.1", { Set::left, Set::right, Set::centre, Set::LFE, Set::leftSurround, Set::rightSurround } },
        { "7.1", { Set::left, Set::right, Set::centre, Set::LFE, Set::leftSurround, Set::rightSurround,
                   Set::leftSurroundSide, Set::rightSurroundSide } },
    };

    const struct { const char* extension; juce::StringArray codec; double tolerance; } codecs[] = {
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

                std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
                ASSERT_NE (reader, nullptr);
                ASSERT_EQ ((int) reader->numChannels, (int) layout.speakers.size());

                juce::AudioFormatReaderSource readerSource (reader.get(), false);
                ConvertingAudioSource converted (readerSource, (int) reader->numChannels, reader->sampleRate, 44100,
                                                 ChannelFoldDown::speakersOf (*reader));
                converted.prepareToPlay (512, 44100);
                juce::AudioBuffer<float> out (2, 22050);
                converted.setNextReadPosition (11025);
                converted.getNextAudioBlock (juce::AudioSourceChannelInfo (out));
                converted.releaseResources();

                const auto& place = placeOf (layout.speakers[channel]);
                const auto toneRms = 0.5 / std::sqrt (2.0);
                EXPECT_NEAR (out.getRMSLevel (0, 0, 22050), place.left * toneRms, codec.tolerance) << "left";
                EXPECT_NEAR (out.getRMSLevel (1, 0, 22050), place.right * toneRms, codec.tolerance) << "right";
            }
        }
    }
}
