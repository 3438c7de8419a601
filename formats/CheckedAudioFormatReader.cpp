#include "formats/CheckedAudioFormatReader.h"
#include "formats/SampleLevels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

CheckedAudioFormatReader::CheckedAudioFormatReader (std::unique_ptr<juce::AudioFormatReader> readerToWrap, juce::int64 framesInFile,
                                                    const CheckedAudioFormat::PcmLayout& pcm)
    : AudioFormatReader (nullptr, readerToWrap->getFormatName()),
      inner (std::move (readerToWrap)),
      pcmLayout (pcm)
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
    const auto blockStart = startSampleInFile - startSampleInFile % levelBlockFrames;
    const auto wholeGroups = startSampleInFile >= 0 && numSamples > 0
                          && startSampleInFile % levelGroupFrames == 0 && numSamples % levelGroupFrames == 0
                          && startSampleInFile + numSamples <= blockStart + levelBlockFrames;

    if (! wholeGroups || numChannelsToRead <= 0 || numChannelsToRead > (int) numChannels)
    {
        juce::AudioFormatReader::readMaxLevels (startSampleInFile, numSamples, results, numChannelsToRead);
        return;
    }

    if (blockStart != levelBlockStart)
        fillLevelTable (blockStart);

    const auto firstGroup = (int) (startSampleInFile - blockStart) / levelGroupFrames;
    const auto numGroups = (int) numSamples / levelGroupFrames;
    const auto* table = levelTable + (size_t) firstGroup * numChannels;

    for (int ch = 0; ch < numChannelsToRead; ++ch)
    {
        results[ch] = table[ch];

        for (int g = 1; g < numGroups; ++g)
            results[ch] = results[ch].getUnionWith (table[(size_t) g * numChannels + (size_t) ch]);
    }
}

void CheckedAudioFormatReader::fillLevelTable (juce::int64 blockStart)
{
    const auto tableSize = (size_t) levelGroupsPerBlock * numChannels;

    if (levelTable == nullptr)
        levelTable.malloc (tableSize);

    // The group where the block stops sounding like audio, as read() would find it group by
    // group: silence from there on, and for every read after it.
    auto firstNonsense = 0;

    if (! foundNonsense)
        firstNonsense = canReadPcmBytes() ? levelsFromPcmBytes (blockStart) : levelsFromDecoder (blockStart);

    if (firstNonsense < levelGroupsPerBlock)
    {
        foundNonsense = true;
        std::fill (levelTable + (size_t) firstNonsense * numChannels, levelTable + tableSize, juce::Range<float>());
    }

    levelBlockStart = blockStart;

    // JUCE 7.0.5 workaround: a TimeSliceThread with a single client waits 1 ms after every
    // call, even one that asks to be called again at once. The thumbnail scans one block per
    // call, so a 60-minute file spent 5 s in those waits; waking the thread here makes the wait
    // after this block return at once. Any other thread is left alone.
    if (auto* thread = dynamic_cast<juce::TimeSliceThread*> (juce::Thread::getCurrentThread()))
        thread->notify();
}

int CheckedAudioFormatReader::levelsFromDecoder (juce::int64 blockStart)
{
    if (levelSamples == nullptr)
    {
        levelSamples.malloc ((size_t) levelBlockFrames * numChannels);
        levelChannels.malloc (numChannels);

        for (unsigned int ch = 0; ch < numChannels; ++ch)
            levelChannels[ch] = levelSamples + (size_t) ch * levelBlockFrames;
    }

    // As readSamples(): a block the decoder could not finish is silence, though not nonsense.
    if (! inner->readSamples (levelChannels, (int) numChannels, 0, blockStart, levelBlockFrames))
    {
        std::fill (levelTable.get(), levelTable + (size_t) levelGroupsPerBlock * numChannels, juce::Range<float>());
        return levelGroupsPerBlock;
    }

    if (usesFloatingPointData)
        return SampleLevels::fromChannels (reinterpret_cast<const float* const*> (levelChannels.get()), (int) numChannels,
                                           levelGroupsPerBlock, levelGroupFrames, implausibleLevel, levelTable);

    SampleLevels::fromChannels (levelChannels.get(), (int) numChannels, levelGroupsPerBlock, levelGroupFrames, levelTable);
    return levelGroupsPerBlock;
}

int CheckedAudioFormatReader::levelsFromPcmBytes (juce::int64 blockStart)
{
    const auto frameBytes = (size_t) pcmLayout.numChannels * (size_t) (pcmLayout.bitsPerSample / 8);
    const auto blockBytes = frameBytes * levelBlockFrames;

    if (levelBytes == nullptr)
        levelBytes.malloc (blockBytes);

    // What the decoder gives: up to the length it declared, the bytes the stream holds and zero
    // bytes where it ends early; past that length, silence (which 8-bit WAV stores as 128).
    const auto frames = (size_t) juce::jlimit ((juce::int64) 0, (juce::int64) levelBlockFrames, inner->lengthInSamples - blockStart);
    const auto declaredBytes = frames * frameBytes;
    size_t bytesRead = 0;

    if (frames > 0)
    {
        // A stream that cannot go there is left to the decoder's own reading.
        if (! inner->input->setPosition (pcmLayout.dataStart + blockStart * (juce::int64) frameBytes))
            return levelsFromDecoder (blockStart);

        bytesRead = (size_t) juce::jmax (0, inner->input->read (levelBytes, (int) declaredBytes));
    }

    juce::zeromem (levelBytes + bytesRead, declaredBytes - bytesRead);
    std::memset (levelBytes + declaredBytes, pcmLayout.bitsPerSample == 8 && pcmLayout.unsignedBytes ? 128 : 0, blockBytes - declaredBytes);

    return SampleLevels::fromPcm (levelBytes, pcmLayout, levelGroupsPerBlock, levelGroupFrames, implausibleLevel, levelTable);
}

bool CheckedAudioFormatReader::canReadPcmBytes()
{
    if (pcmBytesUsable < 0)
    {
        // The header check and the decoder must agree on the layout and on where the first frame
        // is: the decoder reads frame 0 from there, which leaves the stream just past it.
        auto agrees = pcmLayout.dataStart >= 0 && inner->input != nullptr && inner->lengthInSamples > 0
                   && pcmLayout.numChannels == (int) numChannels && pcmLayout.bitsPerSample == (int) inner->bitsPerSample
                   && pcmLayout.isFloat == inner->usesFloatingPointData;

        if (agrees)
        {
            const auto frameBytes = (juce::int64) pcmLayout.numChannels * (pcmLayout.bitsPerSample / 8);
            const auto inStream = juce::jlimit ((juce::int64) 0, frameBytes, inner->input->getTotalLength() - pcmLayout.dataStart);
            int frame[CheckedAudioFormat::maxChannels] = {};
            int* frameChannels[CheckedAudioFormat::maxChannels] = {};

            for (unsigned int ch = 0; ch < numChannels; ++ch)
                frameChannels[ch] = frame + ch;

            agrees = inner->readSamples (frameChannels, (int) numChannels, 0, 0, 1)
                  && inner->input->getPosition() == pcmLayout.dataStart + inStream;
        }

        pcmBytesUsable = agrees ? 1 : 0;
    }

    return pcmBytesUsable == 1;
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
