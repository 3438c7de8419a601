/*
 * Holds the fixed answers shared by read-only decoder formats, and the clearing of whatever part
 * of a read was left undecoded.
 */
#include "formats/DecoderAudioFormat.h"

DecoderAudioFormat::DecoderAudioFormat (const juce::String& name, const juce::String& extensions)
    : AudioFormat (name, extensions)
{
}

DecoderAudioFormat::~DecoderAudioFormat() = default;

bool DecoderAudioFormat::canDoStereo() { return true; }
bool DecoderAudioFormat::canDoMono() { return true; }
bool DecoderAudioFormat::isCompressed() { return true; }

juce::AudioFormatWriter* DecoderAudioFormat::createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                                              const juce::StringPairArray&, int)
{
    return nullptr;
}

void DecoderAudioFormat::silenceUndecoded (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                                           int numSamples, int decoded, int fileChannels)
{
    for (int ch = 0; ch < numDestChannels; ++ch)
    {
        if (destChannels[ch] == nullptr)
            continue;

        // With 512 samples asked, 200 decoded and a stereo file, channels 0 and 1 are cleared from
        // 200 on and channel 2 from 0. decoded must not exceed numSamples, or the unsigned byte
        // count wraps round.
        const auto from = ch < fileChannels ? decoded : 0;
        juce::zeromem (destChannels[ch] + startOffsetInDestBuffer + from, sizeof (float) * (size_t) (numSamples - from));
    }
}
