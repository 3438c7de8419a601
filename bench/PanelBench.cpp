#include "layout/PanelLayout.h"
#include "app/MainComponent.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

namespace
{
    const juce::Rectangle<int> spectrumArea = PanelLayout::spectrum;
    const juce::Rectangle<int> meterAreas[] { { 780, 15, 19, 390 }, { 805, 15, 19, 390 }, { 830, 15, 19, 390 }, { 855, 15, 19, 390 } };
    const juce::Rectangle<int> waveformArea { 410, 440, 360, 60 };

    bool hasDisplay()
    {
        return std::getenv ("DISPLAY") != nullptr && juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
    }

    // The panel as the window holds it while music plays: 900 x 560 in a window on the desktop
    // (only a panel that is showing draws the spectrum), its displays adopted (the first paint
    // only adopts them) and the spectrum showing bars of a real analysis.
    struct Panel
    {
        /** tones: three sines, a few tall bars; noise: every band busy, as with the pink noise
            and sweep that scripts/bench-compare plays. */
        enum class Signal
        {
            tones,
            noise
        };

        explicit Panel (Signal signal = Signal::tones)
        {
            window.setUsingNativeTitleBar (true);
            window.setContentNonOwned (&content, true);

            if (hasDisplay())
            {
                window.addToDesktop();
                window.setVisible (true);
            }

            juce::Image warmUp (juce::Image::RGB, 900, 560, true);

            {
                juce::Graphics g (warmUp);
                panel.paintEntireComponent (g, true);
            }

            juce::AudioBuffer<float> music (2, 4096);

            juce::Random random (1);

            for (int i = 0; i < music.getNumSamples(); ++i)
            {
                const auto tones = 0.4f * std::sin (0.031f * (float) i) + 0.2f * std::sin (0.47f * (float) i) + 0.05f * std::sin (2.1f * (float) i);
                const auto noise = 0.5f * (random.nextFloat() - 0.5f);

                for (int c = 0; c < 2; ++c)
                    music.setSample (c, i, signal == Signal::tones ? tones : noise);
            }

            // The spectrum and the meters at the music's levels.
            panel.chain->showBlock (juce::AudioSourceChannelInfo (music));

            // The timers analyse the block and show it: the spectrum steps its smoothing on each
            // tick while it is showing, and the meters take their levels.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (400);

            showing = panel.chain->spectrum.isShowing();
        }

        ~Panel()
        {
            window.clearContentComponent();
        }

        MainComponent content;
        juce::DocumentWindow window { "ArdavelPanelBench", juce::Colours::black, juce::DocumentWindow::allButtons, false };
        AudioPlayerComponent& panel = content.audioPlayer;
        bool showing = false;
    };

    // Without a display the panel cannot show, and its paint would never draw the spectrum.
    bool canMeasure (benchmark::State& state, const Panel& p)
    {
        if (p.showing)
            return true;

        state.SkipWithError ("needs an X display: run under scripts/with-desktop");
        return false;
    }

    void paintRegion (AudioPlayerComponent& panel, juce::Image& image, const juce::RectangleList<int>& region)
    {
        // What the window does for one repaint pass: the panel and every child that overlaps
        // the region, drawn into an image of the region's bounds, clipped to the region.
        const auto bounds = region.getBounds();
        juce::Graphics g (image);
        g.setOrigin (-bounds.getPosition());
        g.reduceClipRegion (region);
        panel.paintEntireComponent (g, true);
    }

    // Repaints one area of the panel, as the window does when only that area is dirty.
    void areaRepaint (benchmark::State& state, juce::Rectangle<int> area)
    {
        Panel p;

        if (! canMeasure (state, p))
            return;

        juce::Image image (juce::Image::RGB, area.getWidth(), area.getHeight(), true);

        for (auto _ : state)
        {
            paintRegion (p.panel, image, area);
            benchmark::DoNotOptimize (image.getPixelAt (area.getWidth() / 2, area.getHeight() / 2));
        }
    }

    void fullPanelPaint (benchmark::State& state)
    {
        areaRepaint (state, { 0, 0, 900, 560 });
    }

    void spectrumAreaRepaint (benchmark::State& state)
    {
        areaRepaint (state, spectrumArea);
    }

    /** One display frame as the window paints it when each display's timer asks on its own
        (spectrum, four meters, waveform: six passes, each painting the panel beneath). */
    void frameInSixPasses (benchmark::State& state)
    {
        Panel p;

        if (! canMeasure (state, p))
            return;

        juce::Image image (juce::Image::RGB, 900, 560, true);

        for (auto _ : state)
        {
            paintRegion (p.panel, image, spectrumArea);

            for (auto& meter : meterAreas)
                paintRegion (p.panel, image, meter);

            paintRegion (p.panel, image, waveformArea);
            benchmark::DoNotOptimize (image.getPixelAt (10, 10));
        }
    }

    /** The same frame when all six areas are asked for together: one pass over their union. */
    void frameInOnePass (benchmark::State& state)
    {
        Panel p;

        if (! canMeasure (state, p))
            return;

        juce::RectangleList<int> region (spectrumArea);

        for (auto& meter : meterAreas)
            region.add (meter);

        region.add (waveformArea);
        juce::Image image (juce::Image::RGB, 900, 560, true);

        for (auto _ : state)
        {
            paintRegion (p.panel, image, region);
            benchmark::DoNotOptimize (image.getPixelAt (10, 10));
        }
    }

    /** What the window's peer does for each frame: one pass over the dirty areas, from the
        top-level window down, into its ARGB back buffer cleared under them. */
    void paintFrames (benchmark::State& state, Panel& p, const juce::RectangleList<int>& dirty)
    {
        const auto total = dirty.getBounds();
        auto relative = dirty;
        relative.offsetAll (-total.getPosition());
        juce::Image backBuffer (juce::Image::ARGB, total.getWidth(), total.getHeight(), true);

        for (auto _ : state)
        {
            for (auto& r : relative)
                backBuffer.clear (r);

            juce::LowLevelGraphicsSoftwareRenderer context (backBuffer, -total.getPosition(), relative);
            juce::Graphics g (context);
            p.window.paintEntireComponent (g, true);
            benchmark::DoNotOptimize (backBuffer.getPixelAt (10, 10));
        }
    }

    /** One 40 ms frame as the window painted it while the displays repainted whole: the spectrum
        and the four meters dirty in the same display refresh, painted in one pass. */
    void liveFrame (benchmark::State& state, Panel::Signal signal)
    {
        Panel p (signal);

        if (! canMeasure (state, p))
            return;

        juce::RectangleList<int> dirty (p.window.getLocalArea (&p.panel, spectrumArea));

        for (auto& meter : meterAreas)
            dirty.add (p.window.getLocalArea (&p.panel, meter));

        paintFrames (state, p, dirty);
    }

    void liveFrame (benchmark::State& state) { liveFrame (state, Panel::Signal::tones); }
    void liveFrameNoise (benchmark::State& state) { liveFrame (state, Panel::Signal::noise); }

    /** A frame as the window paints it now, with every band busy: only what moved is dirty. The
        areas are those of a typical frame (tests/player/FrameRepaintTests.cpp averages about
        17000 pixels): one rectangle around the strips of each nine bars, 20 rows high, a strip of
        10 rows in each meter and the play-head's old and new columns. */
    void stripFrameNoise (benchmark::State& state)
    {
        Panel p (Panel::Signal::noise);

        if (! canMeasure (state, p))
            return;

        juce::RectangleList<int> dirty;
        const auto pitch = (float) spectrumArea.getWidth() / 99.0f;

        for (int group = 0; group < 11; ++group)
        {
            const auto left = (int) ((float) spectrumArea.getX() + (float) (group * 9) * pitch);
            const auto right = (int) std::ceil ((float) spectrumArea.getX() + ((float) (group * 9 + 8) + 0.8f) * pitch);
            dirty.add (p.window.getLocalArea (&p.panel, juce::Rectangle<int> (left, 220 + 7 * group, right - left, 20)));
        }

        for (auto& meter : meterAreas)
            dirty.add (p.window.getLocalArea (&p.panel, meter.withTrimmedTop (200).withHeight (10)));

        dirty.add (p.window.getLocalArea (&p.panel, juce::Rectangle<int> (waveformArea.getX() + 100, waveformArea.getY() + 1, 2, 58)));
        dirty.add (p.window.getLocalArea (&p.panel, juce::Rectangle<int> (waveformArea.getX() + 101, waveformArea.getY() + 1, 2, 58)));

        paintFrames (state, p, dirty);
    }
}

BENCHMARK (fullPanelPaint)->Unit (benchmark::kMicrosecond);
BENCHMARK (spectrumAreaRepaint)->Unit (benchmark::kMicrosecond);
BENCHMARK (frameInSixPasses)->Unit (benchmark::kMicrosecond);
BENCHMARK (frameInOnePass)->Unit (benchmark::kMicrosecond);
BENCHMARK (liveFrame)->Unit (benchmark::kMicrosecond);
BENCHMARK (liveFrameNoise)->Unit (benchmark::kMicrosecond);
BENCHMARK (stripFrameNoise)->Unit (benchmark::kMicrosecond);
