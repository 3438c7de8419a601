#pragma once

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_dsp/juce_dsp.h>

#include "analysis/DisplayTimer.h"
#include "analysis/HeardQueue.h"
#include "layout/PanelLayout.h"

#include <atomic>
#include <cstdint>
#include <memory>

/** Analyses the processed signal's left channel into 99 smoothed band levels and
    draws them as gradient bars (drawn by the parent through drawSpectrum()).

    Every 40 ms tick while the spectrum is showing is one frame: the smoothing advances one
    step and only the rows between each moved bar's old top and its new one are repainted
    (for each nine neighbouring bars, one rectangle around their strips).
    Drawing shows the frame and changes nothing, so a paint for any other reason, or of any
    part of the window, leaves the smoothing where it is.

    In the device's callback a window of 2048 samples is queued every 512 (the windows overlap)
    on a HeardQueue, with the running number, on the output's clock, of its middle frame; a tick
    analyses the newest window heard to its middle and passes over those the output dropped, so the
    bars show what is heard.
    Samples fed by hand, outside a device callback, are handed over at once, window by window.

    The tick stops itself once no bar moves and nothing queued or waiting could move one
    (DisplayTimer); whoever feeds samples by hand wakes it (the panel's silence after a failed
    load does).

    Audio thread: getNextAudioBlock() only (lock-free, allocation-free).
    Message thread: everything else.
*/
class SpectrumComponent : public juce::AudioAppComponent,
                          public DisplayTimer
{
public:
    static constexpr int fftOrder = 11;
    static constexpr int fftSize = 1 << fftOrder;
    static constexpr int bandCount = 99;

    struct Band
    {
        int binIndex = 0;
        int level = -100;
        juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> smoother { -100.0f };
    };

    /** Shows what is heard as the output's clock says. */
    explicit SpectrumComponent (const OutputClock& clock);
    ~SpectrumComponent() override;

    void paint (juce::Graphics&) override;

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    void setSampleRate (double sampleRate);

    /** Looks again for a heard block shortly, rather than at the next tick: the output has just
        dropped what it held, and what comes next is heard within milliseconds. */
    void showHeardSoon();

    static constexpr int tickInterval = 40; // ms

    /** Draws the field and the bars of the current frame in the parent's coordinates. */
    void drawSpectrum (juce::Graphics& g);

    /** The whole pixels, in the parent's coordinates, that drawSpectrum() always covers with its
        opaque field: whatever the parent paints there first is painted over. */
    juce::Rectangle<int> getOpaqueFieldPixels() const noexcept;

    /** Band frequencies in hertz, band 0 first. */
    static constexpr int bandFrequencies[bandCount] = {
        20, 30, 50, 80, 100, 120, 140, 160, 180, 200, 225, 250, 275, 300, 330, 360, 390, 420, 450, 480,
        500, 550, 585, 620, 660, 700, 740, 780, 820, 860, 900, 950, 1000, 1060, 1120, 1180, 1250, 1320,
        1400, 1500, 1600, 1700, 1800, 1900, 2000, 2120, 2240, 2360, 2500, 2650, 2800, 3000, 3150, 3300,
        3500, 3700, 3900, 4100, 4300, 4500, 4750, 5000, 5300, 5600, 5900, 6200, 6500, 6800, 7100, 7400,
        7700, 8000, 8350, 8700, 9050, 9400, 9750, 10100, 10500, 10900, 11300, 11700, 12000, 12500, 13000,
        13500, 14000, 14500, 15000, 15500, 16000, 16500, 17000, 17500, 18000, 18500, 19000, 19500, 20000
    };

private:
    void timerCallback() override;
    void windowShown (int ticksMissed) override;
    void takeReadyBlock();

    /** Copies the newest queued block heard by now into fftData; false when none is. */
    bool takeHeardBlock();

    /** Queues the full FIFO, to be shown once the frame of the given running number (the
        window's middle) is heard. */
    void queueFullFifo (std::int64_t middleFrame) noexcept;
    void analyseBlock();
    void advanceBands();

    /** One frame: advances the smoothing and repaints what moved. */
    void showNextFrame();

    /** True if the next frame would move a bar: a ramp still runs, or a target differs from
        what is shown. */
    bool nextFrameMovesABar() const noexcept;

    /** True when no frame could move a bar: none moves now, and nothingWaits(). */
    bool nothingCanMove() const noexcept;

    /** True when nothing waits to be analysed and every window still queued is silence that the
        bars already aim for. */
    bool nothingWaits() const noexcept;

    /** Where band i's bar stands at a level, in the parent's coordinates; empty under the floor. */
    juce::Rectangle<float> getBarBounds (int band, int level) const noexcept;

    /** The pixels, in the parent's coordinates, that differ between band i's bar at one level
        and at another; empty when none do. */
    juce::Rectangle<int> getBarChange (int band, int fromLevel, int toLevel) const;

    static constexpr int barsPerRepaint = 9;

    /** True for the last band of a group of barsPerRepaint (or the last band of all). */
    static constexpr bool endsGroup (int band) noexcept { return (band + 1) % barsPerRepaint == 0 || band == bandCount - 1; }

    void applySampleRate (double sampleRate);

    juce::dsp::FFT fft { fftOrder };
    juce::dsp::WindowingFunction<float> window { (size_t) fftSize, juce::dsp::WindowingFunction<float>::blackman };
    static constexpr int windowHop = fftSize / 4; // between the windows queued in a device callback
    float fifo[fftSize] {};
    float fftData[2 * fftSize] {};
    int fifoIndex = 0;
    std::int64_t lastCutBlock = OutputClock::noBlock; // the device block a window last began afresh at (audio thread)
    std::int64_t cutFrame = 0;                        // that block's first frame: no window is shown before it
    std::atomic<bool> blockReady { false };
    std::atomic<bool> lastWindowSilent { true }; // the window the device's callback queued last (audio thread writes)

    struct GatheredWindow
    {
        std::atomic<float> samples[fftSize];
    };

    // Longer than the output's delay at every rate: 48 hops of 512 last 128 ms at 192 kHz.
    // Once full, a new window takes the oldest one's place: a spectrum that has not ticked for
    // longer than that (its window minimised) finds the newest windows, those heard now.
    // The rate handed over from another thread waits in it for the message thread; an unusable
    // one travels as 0.
    static constexpr int gatheredCount = 48;
    using GatheredQueue = HeardQueue<GatheredWindow, gatheredCount, double>;
    std::unique_ptr<GatheredQueue> gathered;

    /** Whether every sample of a queued window is at or below -100 dB. */
    static bool isSilent (const GatheredWindow& window) noexcept;

    // Frames the window did not show while it was hidden: the first frame it shows again takes
    // as many steps of the smoothing (up to the end of its ramps), as the frames it missed would
    // have taken.
    int framesMissed = 0;
    Band bands[bandCount];
    int frameLevels[bandCount]; // the levels the current frame shows
    juce::Rectangle<float> spectrumArea = PanelLayout::spectrum.toFloat();
    float barWidth = spectrumArea.getWidth() / (float) bandCount;
    juce::ColourGradient barGradient;

    // binIndex of a band whose bin lies outside fftData (or when the rate is unusable).
    static constexpr int noBin = -1;

    friend struct SpectrumComponentProbe; // tests inspect the hand-off and band state

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SpectrumComponent)
};
