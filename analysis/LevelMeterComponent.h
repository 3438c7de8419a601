#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

/** One vertical bar meter from -100 dB (empty) to +3 dB (full). Rises at once,
    falls along a linear ramp in amplitude over the release time.

    measureBlock() runs on the audio thread; levelDb is the only value that crosses threads.
*/
class LevelMeterComponent : public juce::Component,
                            public juce::Timer
{
public:
    static constexpr int peakKind = 2;
    static constexpr int rmsKind = 3;

    LevelMeterComponent();
    ~LevelMeterComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    void prepare (double sampleRate, float releaseSeconds);
    void measureBlock (const juce::AudioSourceChannelInfo& info, int kind, int channel);

    float getLevelDb() const noexcept { return levelDb.load (std::memory_order_relaxed); }

private:
    juce::ColourGradient gradient;
    std::atomic<float> levelDb { -100.0f };
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> levelSmoother { -100.0f };

    friend struct LevelMeterComponentProbe; // tests inspect the release ramp

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LevelMeterComponent)
};
