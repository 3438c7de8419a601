#include "layout/PanelLayout.h"

#include <cstdio>

// Writes PanelLayout's figures as JSON, at build time, for the Python harness that drives the
// program (tests/harness/layout.py): it clicks and reads pixels at the rectangles the panel is
// laid out with, not at a copy of them. Usage: ArdavelPanelLayoutTable OUTPUT.json

namespace
{
    struct NamedRectangle
    {
        const char* name;
        juce::Rectangle<int> bounds;
    };

    struct NamedColour
    {
        const char* name;
        juce::uint32 argb;
    };
}

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s OUTPUT.json\n", argv[0]);
        return 2;
    }

    auto* out = std::fopen (argv[1], "w");

    if (out == nullptr)
    {
        std::perror (argv[1]);
        return 1;
    }

    using namespace PanelLayout;

    std::fprintf (out, "{\n  \"width\": %d,\n  \"height\": %d,\n  \"rectangles\": {\n", width, height);

    const NamedRectangle rectangles[] {
        { "playButton", playButton },
        { "loadButton", loadButton },
        { "filterBox", filterBox },
        { "volumeSlider", volumeSlider },
        { "cutoffSlider", cutoffSlider },
        { "waveform", waveform },
        { "spectrum", spectrum },
        { "rmsMeterLeft", rmsMeterLeft },
        { "peakMeterLeft", peakMeterLeft },
        { "peakMeterRight", peakMeterRight },
        { "rmsMeterRight", rmsMeterRight },
        { "cutoffLabel", cutoffLabel },
        { "volumeLabel", volumeLabel },
        { "peakLabel", peakLabel },
        { "rmsLeftLabel", rmsLeftLabel },
        { "rmsRightLabel", rmsRightLabel },
        { "leftLabel", leftLabel },
        { "rightLabel", rightLabel },
    };

    for (const auto& r : rectangles)
        std::fprintf (out, "%s    \"%s\": [%d, %d, %d, %d]", &r == rectangles ? "" : ",\n", r.name, r.bounds.getX(), r.bounds.getY(), r.bounds.getWidth(), r.bounds.getHeight());

    // Floats with enough digits to come back as the same float.
    std::fprintf (out, "\n  },\n  \"scales\": {\n");
    std::fprintf (out, "    \"rightScaleX\": %d,\n    \"leftScaleX\": %d,\n", rightScaleX, leftScaleX);
    std::fprintf (out, "    \"scaleStep\": %.9g,\n    \"scaleTop\": %.9g,\n", (double) scaleStep, (double) scaleTop);
    std::fprintf (out, "    \"scaleFirstIndent\": %d,\n    \"scaleLastIndent\": %d,\n", scaleFirstIndent, scaleLastIndent);
    std::fprintf (out, "    \"frequencyStep\": %.9g,\n    \"frequencyLeft\": %.9g,\n", (double) frequencyStep, (double) frequencyLeft);
    std::fprintf (out, "    \"frequencyTop\": %d,\n", frequencyTop);
    std::fprintf (out, "    \"scaleLabelWidth\": %d,\n    \"scaleLabelHeight\": %d,\n", scaleLabelWidth, scaleLabelHeight);
    std::fprintf (out, "    \"spectrumMiddleAt\": %.17g,\n    \"meterMiddleAt\": %.17g\n", spectrumMiddleAt, meterMiddleAt);

    std::fprintf (out, "  },\n  \"colours\": {\n");

    // As the screen shows them (r, g, b), then alpha; without JUCE's Colour, which would link the library.
    const NamedColour colours[] {
        { "panelBackground", panelBackground },
        { "playLookButton", playLookButton },
        { "playLookText", playLookText },
        { "stopLookButton", stopLookButton },
        { "stopLookText", stopLookText },
        { "loadText", loadText },
        { "displayField", displayField },
        { "levelLow", levelLow },
        { "levelMiddle", levelMiddle },
        { "levelHigh", levelHigh },
        { "waveformTrace", waveformTrace },
        { "playHead", playHead },
        { "waveformFrame", waveformFrame },
    };

    for (const auto& c : colours)
        std::fprintf (out, "%s    \"%s\": [%u, %u, %u, %u]", &c == colours ? "" : ",\n", c.name, (c.argb >> 16) & 0xffu, (c.argb >> 8) & 0xffu, c.argb & 0xffu, c.argb >> 24);

    std::fprintf (out, "\n  }\n}\n");

    return std::fclose (out) == 0 ? 0 : 1;
}
