#include "dsp/DSPAudioBlocks.h"
#include "timing/OutputClock.h"

DSPAudioBlocks::DSPAudioBlocks (juce::AudioSource* input, OutputClock& outputClock)
    : clock (outputClock),
      inputSource (input)
{
}

DSPAudioBlocks::~DSPAudioBlocks() = default;

void DSPAudioBlocks::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    if (inputSource != nullptr)
        inputSource->prepareToPlay (samplesPerBlockExpected, sampleRate);

    // Always two filters, whatever the device has: the device is opened with two outputs.
    processor.prepare ({ sampleRate, (juce::uint32) juce::jmax (0, samplesPerBlockExpected), 2 });

    spectrum.setSampleRate (sampleRate);
    preparedRate.store (sampleRate, std::memory_order_relaxed);

    peakMeterLeft.prepare (sampleRate, 0.1f);
    peakMeterRight.prepare (sampleRate, 0.1f);
    rmsMeterLeft.prepare (sampleRate, 0.5f);
    rmsMeterRight.prepare (sampleRate, 0.5f);
}

void DSPAudioBlocks::releaseResources()
{
    if (inputSource != nullptr)
        inputSource->releaseResources();
}

void DSPAudioBlocks::getNextAudioBlock (const juce::AudioSourceChannelInfo& bufferToFill)
{
    auto* buffer = bufferToFill.buffer;

    if (buffer == nullptr)
        return;

    // Where the file stands before the block, for the play-head shown when the block is heard.
    auto* transport = dynamic_cast<juce::AudioTransportSource*> (inputSource);
    const auto startSeconds = transport != nullptr ? transport->getCurrentPosition() : -1.0;

    // The transport reads outside the lock, so a control update never waits on it.
    if (inputSource != nullptr)
        inputSource->getNextAudioBlock (bufferToFill);
    else
        bufferToFill.clearActiveBufferRegion();

    if (transport != nullptr)
        clock.notePlayPosition (transport, startSeconds, transport->getCurrentPosition());

    if (fadeInPending.exchange (false, std::memory_order_acq_rel))
    {
        const auto fadeLength = (int) (fadeInSeconds * preparedRate.load (std::memory_order_relaxed));
        const auto length = juce::jmin (fadeLength, buffer->getNumSamples() - juce::jmax (0, bufferToFill.startSample));

        if (length > 0)
            buffer->applyGainRamp (juce::jmax (0, bufferToFill.startSample), length, 0.0f, 1.0f);
    }

    // Wrapped in place, from the start sample to the end of the buffer.
    const auto start = juce::jlimit (0, buffer->getNumSamples(), bufferToFill.startSample);
    juce::dsp::AudioBlock<float> block (buffer->getArrayOfWritePointers(),
                                        (size_t) buffer->getNumChannels(),
                                        (size_t) start,
                                        (size_t) (buffer->getNumSamples() - start));

    {
        const juce::ScopedLock sl (processLock);

        // The first block after a cut starts a sound of its own: a filter change made while the
        // output rested is heard from its first sample, not faded in from the old design.
        if (OutputClock::currentBlockFollowsCut() && OutputClock::currentBlock() != lastCutBlock)
        {
            lastCutBlock = OutputClock::currentBlock();
            processor.restartFilter();
        }

        processor.process (juce::dsp::ProcessContextReplacing<float> (block));

        showBlock (bufferToFill);
    }

    // Last, after the displays took the block at its own level: nothing over full scale and
    // nothing that is not finite leaves. The processor already silences a block that is not
    // finite; this holds whatever comes before it.
    FullScaleClip::process (block);
}

void DSPAudioBlocks::showBlock (const juce::AudioSourceChannelInfo& heard)
{
    spectrum.getNextAudioBlock (heard);

    peakMeterLeft.measureBlock (heard, LevelMeterComponent::Kind::peak, 0);
    peakMeterRight.measureBlock (heard, LevelMeterComponent::Kind::peak, 1);
    rmsMeterLeft.measureBlock (heard, LevelMeterComponent::Kind::rms, 0);
    rmsMeterRight.measureBlock (heard, LevelMeterComponent::Kind::rms, 1);
}

void DSPAudioBlocks::showHeardSoon()
{
    spectrum.showHeardSoon();

    for (auto* meter : { &peakMeterLeft, &peakMeterRight, &rmsMeterLeft, &rmsMeterRight })
        meter->showHeardSoon();
}

void DSPAudioBlocks::setVolume (double sliderValue)
{
    // A slider at 50 gives a gain of 0.5; 150 is held at 1.
    const auto g = juce::jlimit (0.0f, 1.0f, (float) sliderValue / 100.0f);

    const juce::ScopedLock sl (processLock);
    // Kept beside the live gain because prepare sets the gain from this field again.
    processor.volumeGain = g;
    processor.gain.setGainLinear (g);
}

void DSPAudioBlocks::setFilterType (int itemId)
{
    const juce::ScopedLock sl (processLock);

    if (itemId < DSPProcessBase::lowPass || itemId > DSPProcessBase::bandPass)
        return;

    // Before the first prepare this designs nothing, but the type is still stored below and
    // prepare designs from it.
    processor.designFilter (itemId, (float) processor.cutoffFrequency);
    processor.filterType = itemId;
}

void DSPAudioBlocks::setCutoff (double sliderValue)
{
    const auto x = (float) sliderValue;

    const juce::ScopedLock sl (processLock);

    // Written as a negation so that a NaN is turned away along with values below 1.
    if (! (x >= 1.0f))
        return;

    // Capped so the conversion to int stays defined for any value handed in.
    processor.cutoffFrequency = (int) juce::jmin (x, 1.0e9f);
    // The stored cutoff is a whole number, so 440.7 is designed at 440. It may also exceed what
    // the rate allows: 30000 at 48000 Hz is designed at about 23952, yet stays stored for a later,
    // higher rate.
    processor.designFilter (processor.filterType, (float) processor.cutoffFrequency);
}
