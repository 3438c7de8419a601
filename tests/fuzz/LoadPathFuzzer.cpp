// Feeds arbitrary bytes through what happens when a file is loaded and played: format
// detection, the checked readers, the plausibility check the player makes, and the signal
// chain with its spectrum and meters. The chain's output is what would reach the device.

#include "dsp/DSPAudioBlocks.h"
#include "player/CheckedAudioFormat.h"
#include "player/CheckedAudioFormatReader.h"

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
constexpr float staleValue = 1000.0f;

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
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The spectrum and meters are components with timers: they need the message manager.
    // A first chain starts the timer thread, which registers JUCE's list of objects deleted at
    // shutdown; shutting JUCE down from an exit handler registered after that list runs before
    // the list itself is destroyed (a static initialiser made earlier would run after it).
    juce::initialiseJuce_GUI();
    {
        DSPAudioBlocks warmUp (nullptr);
    }
    formats = std::make_unique<juce::AudioFormatManager>();
    CheckedAudioFormat::registerBasicFormats (*formats);

    std::atexit ([]
                 {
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

    juce::AudioFormatReaderSource source (reader.get(), false);
    DSPAudioBlocks chain (&source);
    chain.prepareToPlay (blockSize, deviceRate);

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

                if (std::abs (samples[i]) > CheckedAudioFormatReader::implausibleLevel)
                    fail (*reader, "output beyond +12 dB", b, ch, i, samples[i]);
            }
        }
    }

    chain.releaseResources();
    return 0;
}
