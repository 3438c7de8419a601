#pragma once

#include "dsp/DSPProcessBase.h"
#include "dsp/FullScaleClip.h"
#include "analysis/SpectrumComponent.h"
#include "analysis/LevelMeterComponent.h"

/** The audio source the device plays: pulls from the transport, filters, applies the
    gain and feeds the spectrum and the four meters, then holds what leaves to full scale
    (FullScaleClip). The displays take the block before the clip, so they show the level the
    file has, over 0 dB when it is. */
struct DSPAudioBlocks : public juce::AudioSource,
                        public juce::dsp::ProcessorWrapper<DSPProcessBase>
{
    /** Plays `input`; the displays show what it made when `clock` says it is heard. */
    DSPAudioBlocks (juce::AudioSource* input, OutputClock& clock);
    ~DSPAudioBlocks() override;

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& bufferToFill) override;

    /** Hands a block that is about to be heard to the spectrum and the four meters. */
    void showBlock (const juce::AudioSourceChannelInfo& heard);

    /** The next block starts from silence over a few milliseconds: after a seek, the output
        drops what it held and the sound resumes mid-waveform. Any thread. */
    void fadeInNextBlock() noexcept { fadeInPending.store (true, std::memory_order_release); }

    static constexpr double fadeInSeconds = 0.005;

    /** The output has just dropped what it held: the displays look again for what is heard
        within milliseconds rather than at their next tick. Message thread. */
    void showHeardSoon();

    // Control updates, called on the message thread; each takes processLock.
    void setVolume (double sliderValue);
    void setFilterType (int itemId);
    void setCutoff (double sliderValue);

    OutputClock& clock;
    SpectrumComponent spectrum { clock };
    LevelMeterComponent peakMeterLeft { clock };
    LevelMeterComponent peakMeterRight { clock };
    LevelMeterComponent rmsMeterLeft { clock };
    LevelMeterComponent rmsMeterRight { clock };
    juce::CriticalSection processLock;
    juce::AudioSource* inputSource = nullptr;
    std::atomic<bool> fadeInPending { false };
    std::int64_t lastCutBlock = -1;           // the output's block the filter last restarted at (audio thread)
    std::atomic<double> preparedRate { 0.0 }; // for the fade's length

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DSPAudioBlocks)
};
