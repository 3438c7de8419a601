#include "formats/CheckedAudioFormatReader.h"
#include "formats/CheckedAudioFormat.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

void CheckedAudioFormatReader::readMaxLevels (juce::int64 startSampleInFile, juce::int64 numSamples,
                                              juce::Range<float>* results, int numChannelsToRead)
{
    const auto blockEnd = levelBlockStart + levelBlockFrames;
    const auto inBlock = levelBlockStart >= 0 && startSampleInFile >= levelBlockStart
                      && startSampleInFile + numSamples <= blockEnd;

    if (numSamples <= 0 || numSamples > levelBlockFrames
        || numChannelsToRead <= 0 || numChannelsToRead > (int) numChannels)
    {
        juce::AudioFormatReader::readMaxLevels (startSampleInFile, numSamples, results, numChannelsToRead);
        return;
    }

    if (! inBlock)
    {
        if (levelBlock == nullptr)
        {
            levelBlock.malloc ((size_t) levelBlockFrames * numChannels);
            levelChannels.malloc (numChannels);

            for (unsigned int ch = 0; ch < numChannels; ++ch)
                levelChannels[ch] = levelBlock + (size_t) ch * levelBlockFrames;
        }

        levelBlockStart = -1;

        if (! read (levelChannels, (int) numChannels, startSampleInFile, levelBlockFrames, false))
        {
            std::fill (results, results + numChannelsToRead, juce::Range<float>());
            return;
        }

        levelBlockStart = startSampleInFile;
    }

    const auto offset = (int) (startSampleInFile - levelBlockStart);

    for (int ch = 0; ch < numChannelsToRead; ++ch)
    {
        const auto* samples = levelChannels[ch] + offset;

        if (usesFloatingPointData)
        {
            results[ch] = juce::FloatVectorOperations::findMinAndMax (reinterpret_cast<const float*> (samples), (int) numSamples);
        }
        else
        {
            const auto range = juce::Range<int>::findMinAndMax (samples, (int) numSamples);
            results[ch] = { (float) range.getStart() / (float) std::numeric_limits<int>::max(),
                            (float) range.getEnd() / (float) std::numeric_limits<int>::max() };
        }
    }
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
