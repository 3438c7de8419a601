#include "player/AudioPlayerComponent.h"

#include <benchmark/benchmark.h>

namespace
{
    // The panel as the window holds it: 900 x 560, its displays already adopted
    // (the first paint only adopts them, so it is done once before timing).
    struct Panel
    {
        Panel()
        {
            panel.setSize (900, 560);
            juce::Image warmUp (juce::Image::RGB, 900, 560, true);
            juce::Graphics g (warmUp);
            panel.paintEntireComponent (g, true);
        }

        AudioPlayerComponent panel;
    };

    void paintArea (AudioPlayerComponent& panel, juce::Image& image, juce::Rectangle<int> area)
    {
        // What the window does for a repaint of this area: the panel and every child
        // that overlaps it, drawn into an image of the area's size.
        juce::Graphics g (image);
        g.setOrigin (-area.getPosition());
        g.reduceClipRegion (area);
        panel.paintEntireComponent (g, true);
    }

    void fullPanelPaint (benchmark::State& state)
    {
        Panel p;
        juce::Image image (juce::Image::RGB, 900, 560, true);

        for (auto _ : state)
        {
            paintArea (p.panel, image, p.panel.getLocalBounds());
            benchmark::DoNotOptimize (image.getPixelAt (450, 280));
        }
    }

    void spectrumAreaRepaint (benchmark::State& state)
    {
        Panel p;
        const juce::Rectangle<int> area { 31, 15, 720, 390 };
        juce::Image image (juce::Image::RGB, area.getWidth(), area.getHeight(), true);

        for (auto _ : state)
        {
            paintArea (p.panel, image, area);
            benchmark::DoNotOptimize (image.getPixelAt (360, 195));
        }
    }
}

BENCHMARK (fullPanelPaint)->Unit (benchmark::kMicrosecond);
BENCHMARK (spectrumAreaRepaint)->Unit (benchmark::kMicrosecond);
