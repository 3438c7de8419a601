#include "playback/ChannelFoldDown.h"

#include <cmath>
#include <numeric>

namespace
{
    using Speaker = ChannelFoldDown::Speaker;
    using AudioChannelSet = juce::AudioChannelSet;

    const float minus3dB = (float) std::sqrt (0.5);

    // A back centre is heard from both sides: each gets it at -3 dB on top of a surround's -3 dB,
    // as in ffmpeg's down-mix (libswresample), so that its power is that of one surround.
    const float minus6dB = 0.5f;

    // FLAC's channel orders for three to eight channels (its format definition).
    std::vector<Speaker> flacOrder (int numChannels)
    {
        switch (numChannels)
        {
            case 3: return { AudioChannelSet::left, AudioChannelSet::right, AudioChannelSet::centre };
            case 4: return { AudioChannelSet::left, AudioChannelSet::right, AudioChannelSet::leftSurround, AudioChannelSet::rightSurround };
            case 5: return { AudioChannelSet::left, AudioChannelSet::right, AudioChannelSet::centre, AudioChannelSet::leftSurround, AudioChannelSet::rightSurround };
            case 6: return { AudioChannelSet::left, AudioChannelSet::right, AudioChannelSet::centre, AudioChannelSet::LFE,
                             AudioChannelSet::leftSurround, AudioChannelSet::rightSurround };
            case 7: return { AudioChannelSet::left, AudioChannelSet::right, AudioChannelSet::centre, AudioChannelSet::LFE,
                             AudioChannelSet::centreSurround, AudioChannelSet::leftSurroundSide, AudioChannelSet::rightSurroundSide };
            case 8: return { AudioChannelSet::left, AudioChannelSet::right, AudioChannelSet::centre, AudioChannelSet::LFE,
                             AudioChannelSet::leftSurroundRear, AudioChannelSet::rightSurroundRear,
                             AudioChannelSet::leftSurroundSide, AudioChannelSet::rightSurroundSide };
            default: return {};
        }
    }

    // Vorbis's channel orders for three to eight channels, as the Vorbis I format defines them (section 4.3.9).
    std::vector<Speaker> vorbisOrder (int numChannels)
    {
        switch (numChannels)
        {
            case 3: return { AudioChannelSet::left, AudioChannelSet::centre, AudioChannelSet::right };
            case 4: return { AudioChannelSet::left, AudioChannelSet::right, AudioChannelSet::leftSurround, AudioChannelSet::rightSurround };
            case 5: return { AudioChannelSet::left, AudioChannelSet::centre, AudioChannelSet::right, AudioChannelSet::leftSurround, AudioChannelSet::rightSurround };
            case 6: return { AudioChannelSet::left, AudioChannelSet::centre, AudioChannelSet::right,
                             AudioChannelSet::leftSurround, AudioChannelSet::rightSurround, AudioChannelSet::LFE };
            case 7: return { AudioChannelSet::left, AudioChannelSet::centre, AudioChannelSet::right,
                             AudioChannelSet::leftSurroundSide, AudioChannelSet::rightSurroundSide, AudioChannelSet::centreSurround, AudioChannelSet::LFE };
            case 8: return { AudioChannelSet::left, AudioChannelSet::centre, AudioChannelSet::right,
                             AudioChannelSet::leftSurroundSide, AudioChannelSet::rightSurroundSide,
                             AudioChannelSet::leftSurroundRear, AudioChannelSet::rightSurroundRear, AudioChannelSet::LFE };
            default: return {};
        }
    }

    // The layout ffmpeg takes for a WAV that names no speakers (no channel mask, or a zero one), by
    // channel count: 2.1 and 4.0; for five to eight channels 5.0, 5.1, 6.1 and 7.1, which are FLAC's
    // orders (ffmpeg's 7.1 names the back pair back where FLAC names it rear: both fold down alike).
    std::vector<Speaker> unnamedWavOrder (int numChannels)
    {
        switch (numChannels)
        {
            case 3: return { AudioChannelSet::left, AudioChannelSet::right, AudioChannelSet::LFE };
            case 4: return { AudioChannelSet::left, AudioChannelSet::right, AudioChannelSet::centre, AudioChannelSet::centreSurround };
            default: return flacOrder (numChannels);
        }
    }

    // The down-mix gains of one speaker to the left and to the right; false for a speaker the
    // down-mix has no place for.
    bool gainsOf (Speaker speaker, float& left, float& right)
    {
        struct Place
        {
            Speaker speaker;
            float left, right;
        };

        static const Place places[] = {
            { AudioChannelSet::left, 1.0f, 0.0f },
            { AudioChannelSet::right, 0.0f, 1.0f },
            { AudioChannelSet::centre, minus3dB, minus3dB },
            { AudioChannelSet::centreSurround, minus6dB, minus6dB },
            { AudioChannelSet::leftSurround, minus3dB, 0.0f },
            { AudioChannelSet::leftSurroundSide, minus3dB, 0.0f },
            { AudioChannelSet::leftSurroundRear, minus3dB, 0.0f },
            { AudioChannelSet::rightSurround, 0.0f, minus3dB },
            { AudioChannelSet::rightSurroundSide, 0.0f, minus3dB },
            { AudioChannelSet::rightSurroundRear, 0.0f, minus3dB },
            { AudioChannelSet::LFE, 0.0f, 0.0f },
            { AudioChannelSet::LFE2, 0.0f, 0.0f },
        };

        for (const auto& place : places)
        {
            if (place.speaker == speaker)
            {
                left = place.left;
                right = place.right;
                return true;
            }
        }

        return false;
    }
} // namespace

ChannelFoldDown::ChannelFoldDown (const Speakers& speakersInFileOrder)
    : leftGains (speakersInFileOrder.size()),
      rightGains (speakersInFileOrder.size())
{
    auto known = ! speakersInFileOrder.empty();

    for (size_t i = 0; i < speakersInFileOrder.size() && known; ++i)
        known = gainsOf (speakersInFileOrder[i], leftGains[i], rightGains[i]);

    if (! known)
    {
        std::fill (leftGains.begin(), leftGains.end(), 1.0f);
        std::fill (rightGains.begin(), rightGains.end(), 1.0f);
    }

    // Every channel at full scale, in phase, must stay within full scale on both sides: both
    // sides are scaled by the larger sum of gains, which keeps the ratios and the balance.
    float largestSum = 1.0f;

    for (const auto* gains : { &leftGains, &rightGains })
        largestSum = juce::jmax (largestSum, std::accumulate (gains->begin(), gains->end(), 0.0f,
                                                              [] (float sum, float gain) { return sum + std::abs (gain); }));

    for (auto* gains : { &leftGains, &rightGains })
        for (auto& gain : *gains)
            gain /= largestSum;
}

ChannelFoldDown::Speakers ChannelFoldDown::speakersOf (juce::AudioFormatReader& reader)
{
    const auto numChannels = (int) reader.numChannels;
    std::vector<Speaker> speakers;

    if (reader.getFormatName() == "FLAC file")
        speakers = flacOrder (numChannels);
    else if (reader.getFormatName() == "Ogg-Vorbis file")
        speakers = vorbisOrder (numChannels);
    else if (reader.getFormatName() == "WAV file")
    {
        // A channel mask places a WAV's channels; without one (the plain PCM and float formats,
        // as many tools write them) they take the layout ffmpeg gives that many channels.
        if (reader.metadataValues.getValue ("ChannelMask", "0").getIntValue() != 0)
        {
            const auto types = reader.getChannelLayout().getChannelTypes();
            speakers.assign (types.begin(), types.end());
        }
        else
        {
            speakers = unnamedWavOrder (numChannels);
        }
    }

    if ((int) speakers.size() != numChannels)
        speakers.assign ((size_t) numChannels, AudioChannelSet::discreteChannel0);

    return speakers;
}

float ChannelFoldDown::getGain (int outputChannel, int inputChannel) const noexcept
{
    return (outputChannel == 0 ? leftGains : rightGains)[(size_t) inputChannel];
}

void ChannelFoldDown::process (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, int numSamples) const noexcept
{
    jassert (input.getNumChannels() >= getNumInputChannels() && output.getNumChannels() >= 2);

    for (int out = 0; out < 2; ++out)
    {
        const auto& gains = out == 0 ? leftGains : rightGains;
        auto* dest = output.getWritePointer (out);
        juce::FloatVectorOperations::clear (dest, numSamples);

        for (size_t in = 0; in < gains.size(); ++in)
            if (gains[in] != 0.0f)
                juce::FloatVectorOperations::addWithMultiply (dest, input.getReadPointer ((int) in), gains[in], numSamples);
    }
}
