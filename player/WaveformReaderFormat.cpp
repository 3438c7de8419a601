/*
 * Opens a stream with the first format that accepts it and, if the file has more frames than an
 * int can index, wraps the reader in one that groups them. The group size comes from foldFor; the
 * wrapper divides length and rate by it when built, and multiplies positions by it on each read.
 * The caller owns the returned reader, which in turn owns the wrapped one.
 */
#include "player/WaveformReaderFormat.h"
#include "formats/CheckedAudioFormatReader.h"

#include <limits>

namespace
{
    /** A long file as the thumbnail sees it: every `fold` frames are one, at 1/fold of the rate. */
    class FoldedFramesReader : public juce::AudioFormatReader
    {
    public:
        // The base class is built before inner, so the parameter still holds the reader when its
        // format name is read. The body must use inner, as the parameter is empty by then.
        FoldedFramesReader (std::unique_ptr<juce::AudioFormatReader> readerToFold, juce::int64 framesPerFrame)
            : AudioFormatReader (nullptr, readerToFold->getFormatName()),
              inner (std::move (readerToFold)),
              fold (framesPerFrame)
        {
            sampleRate = inner->sampleRate / (double) fold;
            bitsPerSample = inner->bitsPerSample;
            numChannels = inner->numChannels;
            usesFloatingPointData = inner->usesFloatingPointData;
            // Rounded up so that a last, partly filled group still counts: 10 frames at a fold of
            // 4 make 3.
            lengthInSamples = (inner->lengthInSamples + fold - 1) / fold;
            pieceLevels.calloc (numChannels);
        }

        // The thumbnail reads only levels; a frame read as samples is the first it stands for.
        bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                          juce::int64 startSampleInFile, int numSamples) override
        {
            juce::HeapBlock<int> frame ((size_t) juce::jmax (1, numDestChannels), true);
            juce::HeapBlock<int*> frameChannels ((size_t) juce::jmax (1, numDestChannels));

            for (int ch = 0; ch < numDestChannels; ++ch)
                frameChannels[ch] = destChannels[ch] != nullptr ? frame + ch : nullptr;

            auto ok = true;

            for (int i = 0; i < numSamples; ++i)
            {
                // The read stands left of && so that one failed frame does not keep the later ones
                // from being read.
                ok = inner->readSamples (frameChannels, numDestChannels, 0, (startSampleInFile + i) * fold, 1) && ok;

                for (int ch = 0; ch < numDestChannels; ++ch)
                    if (destChannels[ch] != nullptr)
                        destChannels[ch][startOffsetInDestBuffer + i] = frame[ch];
            }

            return ok;
        }

        using juce::AudioFormatReader::readMaxLevels;

        void readMaxLevels (juce::int64 startSampleInFile, juce::int64 numSamples,
                            juce::Range<float>* results, int numChannelsToRead) override
        {
            // Channels the file does not have keep this empty range, as do all channels when
            // numSamples is 0.
            for (int ch = 0; ch < numChannelsToRead; ++ch)
                results[ch] = {};

            numChannelsToRead = juce::jmin (numChannelsToRead, (int) numChannels);

            // In pieces that never cross one of the checked reader's level blocks, each of which
            // it serves from its table of levels.
            constexpr auto block = (juce::int64) CheckedAudioFormatReader::levelBlockFrames;
            const auto end = (startSampleInFile + numSamples) * fold;

            for (auto from = startSampleInFile * fold; from < end;)
            {
                // Runs to the next block border or to end, whichever is nearer. If block were
                // 1000, frames 2500 to 4200 would go in pieces of 500, 1000 and 200.
                const auto count = juce::jmin (end, (from / block + 1) * block) - from;
                inner->readMaxLevels (from, count, pieceLevels, numChannelsToRead);

                // The first piece is copied, not joined: a union with the empty range at 0 would
                // pull 0 into levels that never reach it.
                for (int ch = 0; ch < numChannelsToRead; ++ch)
                    results[ch] = from == startSampleInFile * fold ? pieceLevels[ch] : results[ch].getUnionWith (pieceLevels[ch]);

                from += count;
            }
        }

    private:
        std::unique_ptr<juce::AudioFormatReader> inner;
        const juce::int64 fold;
        juce::HeapBlock<juce::Range<float>> pieceLevels;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FoldedFramesReader)
    };
}

WaveformReaderFormat::WaveformReaderFormat (juce::AudioFormatManager& formatsToOpenWith)
    : AudioFormat ("Waveform", juce::StringArray()),
      formats (formatsToOpenWith)
{
}

WaveformReaderFormat::~WaveformReaderFormat() = default;

juce::int64 WaveformReaderFormat::foldFor (juce::int64 lengthInSamples, double sampleRate)
{
    constexpr auto indexable = (juce::int64) std::numeric_limits<int>::max();

    if (lengthInSamples <= indexable)
        return 1;

    // Division rounded up: 5,000,000,000 frames give 3, since a fold of 2 would still leave
    // 2,500,000,000.
    const auto fewest = (lengthInSamples + indexable - 1) / indexable;
    const auto hertz = (juce::int64) sampleRate;

    // A fractional rate skips the search and takes the fewest. At 44100 Hz a fewest of 8 does not
    // divide the rate, so 9 is taken, giving 4900 Hz.
    if ((double) hertz == sampleRate)
        for (auto fold = fewest; fold <= hertz; ++fold)
            if (hertz % fold == 0)
                return fold;

    return fewest;
}

juce::AudioFormatReader* WaveformReaderFormat::createReaderFor (juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails)
{
    if (sourceStream == nullptr)
        return nullptr;

    // As the format manager itself tries its formats.
    const auto start = sourceStream->getPosition();

    for (auto* format : formats)
    {
        if (std::unique_ptr<juce::AudioFormatReader> reader { format->createReaderFor (sourceStream, false) })
        {
            const auto fold = foldFor (reader->lengthInSamples, reader->sampleRate);

            if (fold == 1)
                return reader.release();

            return std::make_unique<FoldedFramesReader> (std::move (reader), fold).release();
        }

        // A format that refused may have read some of the stream, so the next one must start from
        // the same place.
        sourceStream->setPosition (start);
    }

    if (deleteStreamIfOpeningFails)
        std::unique_ptr<juce::InputStream> discarded (sourceStream);

    return nullptr;
}
