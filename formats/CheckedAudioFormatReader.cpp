#include "formats/CheckedAudioFormatReader.h"
#include "formats/SampleLevels.h"
#include "framework/JuceWorkaround.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{
    /** Text whose characters are each one byte of UTF-8, put back together. */
    juce::String joinUtf8Bytes (const juce::String& text)
    {
        juce::MemoryOutputStream bytes;

        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        {
            if (*p > 0xff)
                return text;

            bytes.writeByte ((char) *p);
        }

        return juce::String::fromUTF8 ((const char*) bytes.getData(), (int) bytes.getDataSize());
    }
}

CheckedAudioFormatReader::CheckedAudioFormatReader (std::unique_ptr<juce::AudioFormatReader> readerToWrap, juce::int64 framesInFile,
                                                    const CheckedAudioFormat::PcmLayout& pcm)
    : AudioFormatReader (nullptr, readerToWrap->getFormatName()),
      inner (std::move (readerToWrap)),
      pcmLayout (pcm),
      levelLimit (pcm.dataStart >= 0 && pcm.isFloat ? implausiblePcmLevel : implausibleLevel)
{
    sampleRate = inner->sampleRate;
    bitsPerSample = inner->bitsPerSample;
    numChannels = inner->numChannels;
    usesFloatingPointData = inner->usesFloatingPointData;
    metadataValues = inner->metadataValues;

    // JUCE 7.0.5 workaround: its Ogg Vorbis reader takes each byte of a comment's UTF-8 for a
    // character of its own ("Ã¼" for "ü"); the tags are put back together here.
    ARDAVEL_JUCE_WORKAROUND ("that the Ogg Vorbis reader still takes each byte of a comment's UTF-8 for a character");
    if (inner->getFormatName() == "Ogg-Vorbis file")
        for (const auto& key : metadataValues.getAllKeys())
            metadataValues.set (key, joinUtf8Bytes (metadataValues[key]));
    lengthInSamples = framesInFile >= 0 ? juce::jmin (inner->lengthInSamples, framesInFile) : inner->lengthInSamples;

    // A decoder that reports a layout no real file has is never asked to decode.
    const auto plausible = numChannels >= 1 && numChannels <= (unsigned int) CheckedAudioFormat::maxChannels
                           && sampleRate >= CheckedAudioFormat::minSampleRate && sampleRate <= CheckedAudioFormat::maxSampleRate
                           && lengthInSamples >= 0;

    if (! plausible)
    {
        unplayable = true;
        silencedSamples = true;
        numChannels = juce::jlimit (1u, (unsigned int) CheckedAudioFormat::maxChannels, numChannels);
        lengthInSamples = 0;
    }

    if (usesFloatingPointData)
        judged.setSize ((int) numChannels, judgedRunFrames);
}

CheckedAudioFormatReader::~CheckedAudioFormatReader() = default;

bool CheckedAudioFormatReader::readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                                            juce::int64 startSampleInFile, int numSamples)
{
    jassert (startSampleInFile >= 0); // read() silences what lies before the start

    if (usesFloatingPointData && ! unplayable)
    {
        // Served from runs of whole groups: a group is judged on all its samples, whatever part
        // of it this read asks for.
        while (numSamples > 0)
        {
            if (judgedStart < 0 || startSampleInFile < judgedStart || startSampleInFile >= judgedStart + judgedRunFrames)
                readJudgedRun (startSampleInFile - startSampleInFile % levelGroupFrames);

            const auto offset = (int) (startSampleInFile - judgedStart);
            const auto count = juce::jmin (numSamples, judgedRunFrames - offset);

            for (int ch = 0; ch < numDestChannels; ++ch)
                if (destChannels[ch] != nullptr)
                    std::memcpy (destChannels[ch] + startOffsetInDestBuffer, judged.getReadPointer (ch, offset), sizeof (float) * (size_t) count);

            startOffsetInDestBuffer += count;
            startSampleInFile += count;
            numSamples -= count;
        }

        return true;
    }

    const auto decoded = ! unplayable && inner->readSamples (destChannels, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples);

    // A decoder that gives up part-way (a broken or cut MP3 ends before the length it
    // estimated) reports failure, and the caller then skips copying a mono file's channel into
    // the second output, which keeps whatever that buffer held before. The block it could not
    // finish is silenced instead and reported as read.
    if (! decoded)
        for (int ch = 0; ch < numDestChannels; ++ch)
            if (destChannels[ch] != nullptr)
                juce::zeromem (destChannels[ch] + startOffsetInDestBuffer, sizeof (int) * (size_t) numSamples);

    return true;
}

int CheckedAudioFormatReader::readJudgedRun (juce::int64 runStart)
{
    auto* const* channels = judged.getArrayOfWritePointers();
    judgedStart = runStart;

    // As in readSamples(): a run the decoder could not finish is silence, though not unsound.
    if (! inner->readSamples (reinterpret_cast<int* const*> (channels), (int) numChannels, 0, runStart, judgedRunFrames))
    {
        judged.clear();
        return 0;
    }

    auto groupsSilencedWhole = 0;

    for (int offset = 0; offset < judgedRunFrames; offset += levelGroupFrames)
    {
        float* group[CheckedAudioFormat::maxChannels];

        for (unsigned int ch = 0; ch < numChannels; ++ch)
            group[ch] = channels[ch] + offset;

        const auto notSound = SampleLevels::silenceWhatIsNotSound (group, (int) numChannels, levelGroupFrames, levelLimit);

        if (notSound > 0)
            silencedSamples = true;

        if (SampleLevels::isMostlyNotSound (notSound, levelGroupFrames * (int) numChannels) && runStart + offset < lengthInSamples)
            ++groupsSilencedWhole;
    }

    return groupsSilencedWhole;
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

    if (unplayable)
        std::fill (levelTable.get(), levelTable + tableSize, juce::Range<float>());
    else if ((canReadPcmBytes() ? levelsFromPcmBytes (blockStart) : levelsFromDecoder (blockStart)) > 0)
        silencedSamples = true;

    levelBlockStart = blockStart;

    // JUCE 7.0.5 workaround: a TimeSliceThread with a single client waits 1 ms after every
    // call, even one that asks to be called again at once. The thumbnail scans one block per
    // call, so a 60-minute file spent 5 s in those waits; waking the thread here makes the wait
    // after this block return at once. Any other thread is left alone.
    ARDAVEL_JUCE_WORKAROUND ("that a TimeSliceThread with a single client still waits 1 ms after every call");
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

    // As readSamples(): a block the decoder could not finish is silence, though not unsound.
    if (! inner->readSamples (levelChannels, (int) numChannels, 0, blockStart, levelBlockFrames))
    {
        std::fill (levelTable.get(), levelTable + (size_t) levelGroupsPerBlock * numChannels, juce::Range<float>());
        return 0;
    }

    if (usesFloatingPointData)
        return SampleLevels::fromChannels (reinterpret_cast<const float* const*> (levelChannels.get()), (int) numChannels,
                                           levelGroupsPerBlock, levelGroupFrames, levelLimit, levelTable);

    SampleLevels::fromChannels (levelChannels.get(), (int) numChannels, levelGroupsPerBlock, levelGroupFrames, levelTable);
    return 0;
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

    return SampleLevels::fromPcm (levelBytes, pcmLayout, levelGroupsPerBlock, levelGroupFrames, levelLimit, levelTable);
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
    if (unplayable)
        return false;

    // Integer samples cannot exceed full scale; only decoders producing floats can go wild.
    if (! usesFloatingPointData)
        return true;

    // Judged on every group that starts within the time (to the end of its run): one bad
    // sample, or a short burst, never refuses a file; samples that are mostly not sound do.
    const auto end = juce::jmin (lengthInSamples, (juce::int64) (seconds * sampleRate));
    juce::int64 groups = 0, silencedWhole = 0;

    for (juce::int64 position = 0; position < end; position += judgedRunFrames)
    {
        silencedWhole += readJudgedRun (position);
        groups += juce::jmin ((juce::int64) judgedRunFrames, lengthInSamples - position + levelGroupFrames - 1) / levelGroupFrames;
    }

    return silencedWhole * 2 <= groups;
}
