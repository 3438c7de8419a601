#pragma once

#include <juce_graphics/juce_graphics.h>

/** Where everything sits in the 900 x 560 panel, and the colours it is painted in.

    The panel's resized(), the spectrum, the tests and the benchmarks all read this one
    table; the build writes it as JSON (PanelLayoutTable.cpp) for the Python harness that
    drives the program (tests/harness/layout.py).
*/
namespace PanelLayout
{
    inline constexpr int width = 900;
    inline constexpr int height = 560;

    //==============================================================================
    // Controls
    inline const juce::Rectangle<int> playButton { 20, 430, 80, 30 };
    inline const juce::Rectangle<int> loadButton { 20, 470, 80, 30 };
    inline const juce::Rectangle<int> filterBox { 220, 440, 150, 25 };
    inline const juce::Rectangle<int> volumeSlider { 795, 440, 65, 65 };
    inline const juce::Rectangle<int> cutoffSlider { 130, 470, 250, 30 };
    inline const juce::Rectangle<int> waveform { 410, 440, 360, 60 };

    //==============================================================================
    // Displays
    inline const juce::Rectangle<int> spectrum { 31, 15, 720, 390 };

    inline const juce::Rectangle<int> rmsMeterLeft { 780, 15, 19, 390 };
    inline const juce::Rectangle<int> peakMeterLeft { 805, 15, 19, 390 };
    inline const juce::Rectangle<int> peakMeterRight { 830, 15, 19, 390 };
    inline const juce::Rectangle<int> rmsMeterRight { 855, 15, 19, 390 };

    //==============================================================================
    // Captions
    inline const juce::Rectangle<int> cutoffLabel { 140, 430, 80, 40 };
    inline const juce::Rectangle<int> volumeLabel { 790, 480, 30, 30 };
    inline const juce::Rectangle<int> peakLabel { 810, 403, 50, 30 };
    inline const juce::Rectangle<int> rmsLeftLabel { 778, 400, 50, 30 };
    inline const juce::Rectangle<int> rmsRightLabel { 846, 400, 50, 30 };
    inline const juce::Rectangle<int> leftLabel { 798, 418, 50, 30 };
    inline const juce::Rectangle<int> rightLabel { 843, 418, 50, 30 };

    // The dB scales: label i at y = i * 42 + 7, the first moved right by 9 and the last left by 5.
    inline constexpr int rightScaleX = 755;
    inline constexpr int leftScaleX = 7;
    inline constexpr float scaleStep = 42.0f;
    inline constexpr float scaleTop = 7.0f;
    inline constexpr int scaleFirstIndent = 9;
    inline constexpr int scaleLastIndent = -5;

    // The frequency axis: the label of band l at x = l * 7.2727275 + 20, y = 400.
    inline constexpr float frequencyStep = 7.2727275f;
    inline constexpr float frequencyLeft = 20.0f;
    inline constexpr int frequencyTop = 400;

    // Every scale and axis label is 50 x 30.
    inline constexpr int scaleLabelWidth = 50;
    inline constexpr int scaleLabelHeight = 30;

    //==============================================================================
    // Colours, as ARGB
    inline constexpr juce::uint32 panelBackground = 0xff232c30; // the default window background made darker by 0.4
    inline constexpr juce::uint32 playLookButton = 0xff90ee90;
    inline constexpr juce::uint32 playLookText = 0xff000000;
    inline constexpr juce::uint32 stopLookButton = 0xffff8c00;
    inline constexpr juce::uint32 stopLookText = 0xffffffff;
    inline constexpr juce::uint32 loadText = 0xffffffff;

    inline constexpr juce::uint32 displayField = 0xff000000; // behind the spectrum, the meters and the waveform
    inline constexpr juce::uint32 levelLow = 0xff008000;     // the bars' gradient: green at the bottom,
    inline constexpr juce::uint32 levelMiddle = 0xffffff00;  // yellow in the middle,
    inline constexpr juce::uint32 levelHigh = 0xffff0000;    // red at the top
    inline constexpr double spectrumMiddleAt = 0.6;          // yellow's place in the spectrum's bars
    inline constexpr double meterMiddleAt = 0.5;             // and in the meters'

    inline constexpr juce::uint32 waveformTrace = 0xffd3d3d3;
    inline constexpr juce::uint32 playHead = 0xffff8c00;
    inline constexpr juce::uint32 waveformFrame = 0xff555555;
}
