#include "player/CheckedAudioFormatReader.h"
#include "player/CheckedAudioFormat.h"

#include <cmath>

CheckedAudioFormatReader::CheckedAudioFormatReader (std::unique_ptr<juce::AudioFormatReader> readerToWrap, juce::int64 framesInFile)
    : AudioFormatReader (nullptr, readerToWrap->getFormatName()),
      inner (std::move (readerToWrap))
{
    sampleRate = inner->sampleRate;
    bitsPerSample = inner->bitsPerSample;
    numChannels = inner->numChannels;
    usesFloatingPointData = inner->usesFloatingPointData;
    metadataValues = inner->metadataValues;
    lengthInSamples = framesInFile >= 0 ? juce::jmin (inner->lengthInSamples, framesInFile) : inner->lengthInSamples;

    // A decoder that reports a layout no real file has is never asked to decode.
    const auto plausible = numChannels >= 1 && numChannels <= (unsigned int) CheckedAudioFormat::maxChannels
                        && sampleRate >= CheckedAudioFormat::minSampleRate && sampleRate <= CheckedAudioFormat::maxSampleRate
                        && lengthInSamples >= 0;

    if (! plausible)
    {
        foundNonsense = true;
        numChannels = juce::jlimit (1u, (unsigned int) CheckedAudioFormat::maxChannels, numChannels);
        lengthInSamples = 0;
    }
}

CheckedAudioFormatReader::~CheckedAudioFormatReader() = default;

bool CheckedAudioFormatReader::readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                                            juce::int64 startSampleInFile, int numSamples)
{
    auto decoded = true;

    if (! foundNonsense)
    {
        decoded = inner->readSamples (destChannels, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples);

        if (usesFloatingPointData)
        {
            for (int ch = 0; ch < numDestChannels && ! foundNonsense; ++ch)
            {
                if (destChannels[ch] == nullptr)
                    continue;

                const auto* samples = reinterpret_cast<const float*> (destChannels[ch]) + startOffsetInDestBuffer;

                for (int i = 0; i < numSamples; ++i)
                {
                    if (! (std::abs (samples[i]) <= implausibleLevel)) // also catches NaN
                    {
                        foundNonsense = true;
                        break;
                    }
                }
            }
        }
    }

    // A decoder that gives up part-way (a broken or cut MP3 ends before the length it
    // estimated) reports failure, and the caller then skips copying a mono file's channel into
    // the second output, which keeps whatever that buffer held before. The block it could not
    // finish is silenced instead and reported as read.
    if (foundNonsense || ! decoded)
        for (int ch = 0; ch < numDestChannels; ++ch)
            if (destChannels[ch] != nullptr)
                juce::zeromem (destChannels[ch] + startOffsetInDestBuffer, sizeof (int) * (size_t) numSamples);

    return true;
}

juce::AudioChannelSet CheckedAudioFormatReader::getChannelLayout()
{
    return inner->getChannelLayout();
}

bool CheckedAudioFormatReader::startsWithPlausibleAudio (double seconds)
{
    if (foundNonsense)
        return false;

    // Integer samples cannot exceed full scale; only decoders producing floats can go wild.
    if (! usesFloatingPointData)
        return true;

    constexpr int blockSize = 4096;
    juce::AudioBuffer<float> block ((int) numChannels, blockSize);
    const auto end = juce::jmin (lengthInSamples, (juce::int64) (seconds * sampleRate));

    for (juce::int64 position = 0; position < end && ! foundNonsense; position += blockSize)
    {
        const auto count = (int) juce::jmin ((juce::int64) blockSize, end - position);
        read (block.getArrayOfWritePointers(), (int) numChannels, position, count);
    }

    return ! foundNonsense;
}
