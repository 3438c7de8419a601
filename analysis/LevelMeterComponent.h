#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

/** One vertical bar meter from -100 dB (empty) to +3 dB (full). Rises at once,
    falls along a linear ramp in amplitude over the release time.

    measureBlock() runs on the audio thread; levelDb is the only value that crosses threads.
    Each timer tick takes the level as the bar to show and repaints only the rows between
    the bar's old top and its new one.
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

    /** The bar's height in pixels for a level, in a meter of the given height. */
    static int barHeightFor (float levelDb, int height) noexcept;

private:
    juce::ColourGradient gradient;

    // The bar the last tick took, which every paint shows until the next tick: the level moves
    // on the audio thread, and a paint must not draw a height whose rows were not repainted.
    int shownBar = 0;
    std::atomic<float> levelDb { -100.0f };
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> levelSmoother { -100.0f };

    friend struct LevelMeterComponentProbe; // tests inspect the release ramp

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LevelMeterComponent)
};
