// Feeds arbitrary bytes through what happens when a file is loaded and played: format
// detection, the checked readers, the plausibility check the player makes, and the signal
// chain with its spectrum and meters. The chain's output is what would reach the device.

#include "dsp/DSPAudioBlocks.h"
#include "formats/CheckedAudioFormat.h"
#include "formats/CheckedAudioFormatReader.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

namespace
{
    constexpr double deviceRate = 44100.0;
    constexpr int blockSize = 512;
    constexpr int maxBlocks = (int) (2.0 * deviceRate) / blockSize; // at most 2 s of audio per input
    constexpr float staleValue = 1.0e6f;                            // far beyond the output limit

    // Made and destroyed by hand, before JUCE's leak detectors check their counts at exit.
    std::unique_ptr<juce::AudioFormatManager> formats;

    [[noreturn]] void fail (const juce::AudioFormatReader& reader, const char* what, int block, int channel, int sample, float value)
    {
        std::fprintf (stderr, "LoadPathFuzzer: %s at block %d, channel %d, sample %d: %g (%s reader, %s, %u channels, %g Hz, %lld frames)\n",
                      what, block, channel, sample, (double) value, reader.getFormatName().toRawUTF8(),
                      dynamic_cast<const CheckedAudioFormatReader*> (&reader) != nullptr ? "checked" : "unchecked",
                      reader.numChannels, reader.sampleRate, (long long) reader.lengthInSamples);
        std::abort();
    }

    // The most the chain's output can reach is the reader's limit (+60 dB for a PCM float file,
    // whose overs play as they are; +12 dB for a decoder's output) times this: the chain's filter
    // may ring above its input by up to the sum of its impulse response's magnitudes.
    float chainGain = 0.0f;

    // Every input is read through a checked reader (each registered format wraps its readers).
    float limitOf (const juce::AudioFormatReader& reader)
    {
        const auto* checked = dynamic_cast<const CheckedAudioFormatReader*> (&reader);
        return checked != nullptr ? checked->getImplausibleLevel() : CheckedAudioFormatReader::implausibleLevel;
    }

    /** Passes the decoded samples on to the chain, checking on the way that they are finite and
        within the reader's limit: what the player guarantees before its filter and gain. */
    struct DecodedSamplesCheck : public juce::AudioSource
    {
        DecodedSamplesCheck (juce::AudioSource& sourceToCheck, const juce::AudioFormatReader& readerToName)
            : source (sourceToCheck), reader (readerToName), limit (limitOf (readerToName)) {}

        void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override { source.prepareToPlay (samplesPerBlockExpected, sampleRate); }
        void releaseResources() override { source.releaseResources(); }

        void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
        {
            source.getNextAudioBlock (info);

            for (int ch = 0; ch < info.buffer->getNumChannels(); ++ch)
            {
                const auto* samples = info.buffer->getReadPointer (ch, info.startSample);

                for (int i = 0; i < info.numSamples; ++i)
                    if (! (std::abs (samples[i]) <= limit))
                        fail (reader, "decoded sample not finite or beyond the reader's limit", block, ch, i, samples[i]);
            }

            ++block;
        }

        juce::AudioSource& source;
        const juce::AudioFormatReader& reader;
        const float limit;
        int block = 0;

        JUCE_DECLARE_NON_COPYABLE (DecodedSamplesCheck)
    };

    float chainPeakGain()
    {
        juce::AudioBuffer<float> impulse (2, (int) deviceRate);
        impulse.clear();
        impulse.setSample (0, 0, 1.0f);
        impulse.setSample (1, 0, 1.0f);

        juce::MemoryAudioSource source (impulse, false);
        DSPAudioBlocks chain (&source, OutputClock::instance());
        chain.prepareToPlay (blockSize, deviceRate);

        juce::AudioBuffer<float> buffer (2, blockSize);
        double sum = 0.0;

        for (int done = 0; done < impulse.getNumSamples(); done += blockSize)
        {
            juce::AudioSourceChannelInfo info (&buffer, 0, blockSize);
            chain.getNextAudioBlock (info);

            for (int i = 0; i < blockSize; ++i)
                sum += std::abs (buffer.getSample (0, i));
        }

        chain.releaseResources();
        return (float) sum;
    }
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The spectrum and meters are components with timers: they need the message manager.
    // A first chain (the one measuring the filter) starts the timer thread, which registers JUCE's list of objects deleted at
    // shutdown; shutting JUCE down from an exit handler registered after that list runs before
    // the list itself is destroyed (a static initialiser made earlier would run after it).
    juce::initialiseJuce_GUI();
    chainGain = juce::jmax (1.0f, chainPeakGain()) * 1.0001f;
    std::fprintf (stderr, "LoadPathFuzzer: output limit %g (PCM float), %g (decoded)\n",
                  (double) (CheckedAudioFormatReader::implausiblePcmLevel * chainGain), (double) (CheckedAudioFormatReader::implausibleLevel * chainGain));
    formats = std::make_unique<juce::AudioFormatManager>();
    CheckedAudioFormat::registerBasicFormats (*formats);

    std::atexit ([] {
        formats = nullptr;
        juce::shutdownJuce_GUI();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto stream = std::make_unique<juce::MemoryInputStream> (data, size, false);
    std::unique_ptr<juce::AudioFormatReader> reader (formats->createReaderFor (std::move (stream)));

    if (reader == nullptr)
        return 0;

    // Refused the way the player refuses it.
    if (auto* checked = dynamic_cast<CheckedAudioFormatReader*> (reader.get()))
        if (! checked->startsWithPlausibleAudio (3.0))
            return 0;

    juce::AudioFormatReaderSource readerSource (reader.get(), false);
    DecodedSamplesCheck source (readerSource, *reader);
    DSPAudioBlocks chain (&source, OutputClock::instance());
    chain.prepareToPlay (blockSize, deviceRate);

    const auto outputLimit = limitOf (*reader) * chainGain;
    juce::AudioBuffer<float> buffer (2, blockSize);
    const auto blocks = (int) juce::jmin ((juce::int64) maxBlocks, reader->lengthInSamples / blockSize + 1);

    for (int b = 0; b < blocks; ++b)
    {
        // A device's buffer holds anything before a block: here a value beyond the limit, so a
        // sample the chain leaves unwritten is a finding rather than whatever the heap held.
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), staleValue, blockSize);

        juce::AudioSourceChannelInfo info (&buffer, 0, blockSize);
        chain.getNextAudioBlock (info);

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        {
            const auto* samples = buffer.getReadPointer (ch);

            for (int i = 0; i < blockSize; ++i)
            {
                if (! std::isfinite (samples[i]))
                    fail (*reader, "non-finite output", b, ch, i, samples[i]);

                if (std::abs (samples[i]) > outputLimit)
                    fail (*reader, "output beyond what the filter can make of decoded samples within the reader's limit", b, ch, i, samples[i]);
            }
        }
    }

    chain.releaseResources();
    return 0;
}
