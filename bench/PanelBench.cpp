#include "player/AudioPlayerComponent.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{
    const juce::Rectangle<int> spectrumArea { 31, 15, 720, 390 };
    const juce::Rectangle<int> meterAreas[] { { 780, 15, 19, 390 }, { 805, 15, 19, 390 }, { 830, 15, 19, 390 }, { 855, 15, 19, 390 } };
    const juce::Rectangle<int> waveformArea { 410, 440, 360, 60 };

    // The panel as the window holds it while music plays: 900 x 560, its displays adopted
    // (the first paint only adopts them) and the spectrum showing bars of a real analysis.
    struct Panel
    {
        Panel()
        {
            panel.setSize (900, 560);
            juce::Image warmUp (juce::Image::RGB, 900, 560, true);

            {
                juce::Graphics g (warmUp);
                panel.paintEntireComponent (g, true);
            }

            juce::AudioBuffer<float> music (2, 4096);

            for (int i = 0; i < music.getNumSamples(); ++i)
                for (int c = 0; c < 2; ++c)
                    music.setSample (c, i, 0.4f * std::sin (0.031f * (float) i) + 0.2f * std::sin (0.47f * (float) i) + 0.05f * std::sin (2.1f * (float) i));

            panel.chain->spectrum.getNextAudioBlock (juce::AudioSourceChannelInfo (music));
            juce::MessageManager::getInstance()->runDispatchLoopUntil (120); // the spectrum's timer analyses the block

            // Let the bars rise to their levels, one smoothing step per paint.
            for (int i = 0; i < 60; ++i)
            {
                juce::Graphics g (warmUp);
                panel.paintEntireComponent (g, true);
            }
        }

        AudioPlayerComponent panel;
    };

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

    void fullPanelPaint (benchmark::State& state)
    {
        Panel p;
        juce::Image image (juce::Image::RGB, 900, 560, true);

        for (auto _ : state)
        {
            paintRegion (p.panel, image, p.panel.getLocalBounds());
            benchmark::DoNotOptimize (image.getPixelAt (450, 280));
        }
    }

    void spectrumAreaRepaint (benchmark::State& state)
    {
        Panel p;
        juce::Image image (juce::Image::RGB, spectrumArea.getWidth(), spectrumArea.getHeight(), true);

        for (auto _ : state)
        {
            paintRegion (p.panel, image, spectrumArea);
            benchmark::DoNotOptimize (image.getPixelAt (360, 195));
        }
    }

    /** One display frame as the window paints it when each display's timer asks on its own
        (spectrum, four meters, waveform: six passes, each painting the panel beneath). */
    void frameInSixPasses (benchmark::State& state)
    {
        Panel p;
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
}

BENCHMARK (fullPanelPaint)->Unit (benchmark::kMicrosecond);
BENCHMARK (spectrumAreaRepaint)->Unit (benchmark::kMicrosecond);
BENCHMARK (frameInSixPasses)->Unit (benchmark::kMicrosecond);
BENCHMARK (frameInOnePass)->Unit (benchmark::kMicrosecond);
