#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "analysis/DisplayTimer.h"
#include "analysis/HeardQueue.h"

#include <atomic>
#include <cstdint>

/** One vertical bar meter from -100 dB (empty) to +3 dB (full). Rises at once,
    falls along a linear ramp in amplitude over the release time.

    measureBlock() runs on the audio thread. A block made in the device's callback is measured
    there and queued on a HeardQueue with its first frame on the output's clock; each timer tick then takes the
    measurements of the blocks heard by now, in order, through the release ramp, so the bar shows
    what is heard rather than what was just made (and after a drop, falls from what was last
    heard). A block fed by hand, outside a device callback, is taken at once. Each tick takes the
    level as the bar to show and repaints only the rows between the bar's old top and its new one.

    The tick stops itself once the bar is empty and nothing queued could raise it (DisplayTimer);
    whoever feeds blocks by hand wakes it (the panel's silence after a failed load does).
*/
class LevelMeterComponent : public juce::Component,
                            public DisplayTimer
{
public:
    /** What a meter measures of a block. The numbers are those the kinds have always had: any
        other is none of them, and measures nothing. */
    enum class Kind
    {
        peak = 2,
        rms = 3
    };

    static constexpr int tickInterval = 40; // ms

    /** The gain the empty bar stands for (-100 dB): a level at or below it shows no bar. */
    static constexpr float floorGain = 1.0e-5f;

    /** Shows what is heard as the output's clock says. */
    explicit LevelMeterComponent (const OutputClock& clock);
    ~LevelMeterComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    void prepare (double sampleRate, float releaseSeconds);
    void measureBlock (const juce::AudioSourceChannelInfo& info, Kind kind, int channel);

    /** Looks again for heard blocks shortly, rather than at the next tick: the output has just
        dropped what it held, and what comes next is heard within milliseconds. */
    void showHeardSoon();

    float getLevelDb() const noexcept { return levelDb.load (std::memory_order_relaxed); }

    /** The bar's height in pixels for a level, in a meter of the given height. */
    static int barHeightFor (float levelDb, int height) noexcept;

private:
    /** One block's measurement, waiting to be heard. */
    struct Measurement
    {
        std::atomic<float> level;
        std::atomic<int> numSamples;
    };

    /** The release ramp's step for one block: falls ramp, rises are taken at once. */
    void applyMeasurement (float x, int numSamples) noexcept;

    /** Takes the queued measurements of every block heard by now (message thread); false when
        there was none. */
    bool takeHeardMeasurements();

    void applyRampLength (int rampLength);

    /** True when the bar is empty, no ramp runs and nothing queued or waiting could move it. */
    bool isSettledAtTheFloor() const noexcept;

    juce::ColourGradient gradient;

    // The bar the last tick took, which every paint shows until the next tick: the level moves
    // on the audio thread, and a paint must not draw a height whose rows were not repainted.
    int shownBar = 0;
    std::atomic<float> levelDb { -100.0f };
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> levelSmoother { -100.0f };

    // Longer than any output's delay, even in blocks of 32 frames at 192 kHz, and than the
    // release: a meter that has not ticked for longer (its window minimised) takes what the
    // queue holds, the newest, and its bar then stands where it would have stood had it ticked.
    // A ramp length set from a thread other than the message thread waits in it for the message
    // thread, which alone runs the ramp while blocks are queued.
    static constexpr int queueSize = 8192;
    HeardQueue<Measurement, queueSize, int> queue;

    friend struct LevelMeterComponentProbe; // tests inspect the release ramp

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LevelMeterComponent)
};
