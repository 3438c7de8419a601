/*
 * Builds the real player panel at 900 x 560 and checks its controls, texts, colours and teardown,
 * partly through getters and partly through pixels of a rendered snapshot. Each fixture test gets
 * a new, unpainted panel. That matters because painting changes state: the first paint makes the
 * spectrum and meters children of the panel, and the spectrum field is drawn only from the next
 * one. The teardown test builds its own panel, since it must control the environment before
 * construction and before destruction.
 */
#include "player/AudioPlayerComponent.h"
#include "device/CallbackTimer.h"
#include "support/DesktopSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
    constexpr juce::uint32 panelBackground = 0xff232c30;

    struct PanelFixture : public ::testing::Test
    {
        PanelFixture()
        {
            panel.setSize (900, 560);
        }

        juce::Image render()
        {
            // Paints at once, without a window or the message loop, and counts as a paint of the
            // panel. Scale 1 makes image pixels equal panel coordinates.
            return panel.createComponentSnapshot (panel.getLocalBounds(), true, 1.0f);
        }

        AudioPlayerComponent panel;
    };

    // Pixels inside the rectangle that differ clearly from the colour given.
    int countPixelsUnlike (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour)
    {
        int count = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto p = image.getPixelAt (x, y);
                const auto diff = std::abs (p.getRed() - colour.getRed()) + std::abs (p.getGreen() - colour.getGreen())
                                  + std::abs (p.getBlue() - colour.getBlue());
                // The three channel differences are summed and alpha is ignored. Against the panel
                // colour (35, 44, 48), a pixel of (55, 64, 68) differs by exactly 60 and is not
                // counted; white differs by 638 and is.
                count += diff > 60 ? 1 : 0;
            }

        return count;
    }
}

TEST_F (PanelFixture, BackgroundIsTheWindowColourDarkened)
{
    EXPECT_EQ (panel.getPanelBackground().getARGB(), panelBackground);

    const auto image = render();

    // Only the first entry names its type; the bare braces after it take theirs from it.
    for (auto [x, y] : { std::pair { 120, 530 }, { 450, 550 }, { 5, 5 }, { 890, 550 }, { 390, 420 } })
        EXPECT_EQ (image.getPixelAt (x, y).getARGB(), panelBackground) << "at " << x << "," << y;
}

TEST_F (PanelFixture, ControlsSitAtTheirBoundsWithTheirStartState)
{
    struct Case
    {
        juce::Component* component;
        juce::Rectangle<int> bounds;
    };

    // The last five entries are not yet children of the panel, as nothing has been painted, but
    // their bounds must already be set.
    const Case cases[] = {
        { &panel.playButton, { 20, 430, 80, 30 } },
        { &panel.loadButton, { 20, 470, 80, 30 } },
        { &panel.filterBox, { 220, 440, 150, 25 } },
        { &panel.volumeSlider, { 795, 440, 65, 65 } },
        { &panel.cutoffSlider, { 130, 470, 250, 30 } },
        { &panel.thumbnailComponent, { 410, 440, 360, 60 } },
        { &panel.chain->spectrum, { 31, 15, 720, 390 } },
        { &panel.chain->rmsMeterLeft, { 780, 15, 19, 390 } },
        { &panel.chain->peakMeterLeft, { 805, 15, 19, 390 } },
        { &panel.chain->peakMeterRight, { 830, 15, 19, 390 } },
        { &panel.chain->rmsMeterRight, { 855, 15, 19, 390 } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (c.component->getBounds(), c.bounds) << c.component->getName();

    EXPECT_EQ (panel.loadButton.getButtonText(), "Load");
    EXPECT_EQ (panel.playButton.getButtonText(), "Play");
    EXPECT_EQ (panel.playButton.findColour (juce::TextButton::buttonColourId).getARGB(), 0xff90ee90u);
    EXPECT_EQ (panel.playButton.findColour (juce::TextButton::textColourOffId).getARGB(), 0xff000000u);
    EXPECT_EQ (panel.loadButton.findColour (juce::TextButton::buttonColourId).getARGB(), panelBackground);
    EXPECT_EQ (panel.loadButton.findColour (juce::TextButton::textColourOffId).getARGB(), 0xffffffffu);

    EXPECT_EQ (panel.volumeSlider.getSliderStyle(), juce::Slider::Rotary);
    EXPECT_EQ (panel.volumeSlider.getTextBoxPosition(), juce::Slider::NoTextBox);
    EXPECT_EQ (panel.cutoffSlider.getSliderStyle(), juce::Slider::LinearHorizontal);
    EXPECT_EQ (panel.cutoffSlider.getTextBoxPosition(), juce::Slider::TextBoxLeft);
    EXPECT_EQ (panel.cutoffSlider.getTextBoxWidth(), 80);
    EXPECT_EQ (panel.cutoffSlider.getTextBoxHeight(), 20);
    EXPECT_TRUE (panel.cutoffSlider.isTextBoxEditable());
    // The ranges are in place once the panel is built; only the values need the pump below.
    EXPECT_EQ (panel.volumeSlider.getMaximum(), 100.0);
    EXPECT_EQ (panel.volumeSlider.getInterval(), 1.0);
    EXPECT_EQ (panel.cutoffSlider.getMaximum(), 20000.0);

    // Start values arrive asynchronously, once the message loop runs.
    testsupport::pump (50);
    EXPECT_EQ (panel.volumeSlider.getValue(), 100.0);
    EXPECT_EQ (panel.cutoffSlider.getValue(), 20000.0);
    EXPECT_EQ (panel.filterBox.getSelectedId(), 1);
    EXPECT_EQ (panel.filterBox.getText(), "Low Pass");

    const juce::StringArray items { "Low Pass", "High Pass", "Band Pass" };

    ASSERT_EQ (panel.filterBox.getNumItems(), 3);

    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ (panel.filterBox.getItemText (i), items[i]);
        // Ids start at 1 because a ComboBox uses 0 for no selection.
        EXPECT_EQ (panel.filterBox.getItemId (i), i + 1);
    }
}

TEST_F (PanelFixture, CaptionsAndScalesShowTheirTextsWhereTheyBelong)
{
    struct Case
    {
        juce::Label* label;
        juce::String text;
        float fontHeight;
        juce::Rectangle<int> bounds;
    };

    std::vector<Case> cases {
        { &panel.cutoffLabel, "Cut-off", 18.0f, { 140, 430, 80, 40 } },
        { &panel.volumeLabel, "Vol", 10.0f, { 790, 480, 30, 30 } },
        { &panel.peakLabel, "Peak", 13.0f, { 810, 403, 50, 30 } },
        { &panel.rmsLeftLabel, "RMS", 11.0f, { 778, 400, 50, 30 } },
        { &panel.rmsRightLabel, "RMS", 11.0f, { 846, 400, 50, 30 } },
        { &panel.leftLabel, "L", 13.0f, { 798, 418, 50, 30 } },
        { &panel.rightLabel, "R", 13.0f, { 843, 418, 50, 30 } },
    };

    const char* dbTexts[] = { "0", "-10", "-20", "-30", "-40", "-50", "-60", "-70", "-80", "-100" };
    // The labels stand 42 pixels apart, 7 + 9 * 42 = 385, although the last step covers 20 dB: the
    // scale has no -90.
    const int dbY[] = { 7, 49, 91, 133, 175, 217, 259, 301, 343, 385 };

    for (int i = 0; i < 10; ++i)
    {
        // The texts are left-justified, so the short "0" moves right and the long "-100" left,
        // bringing their right ends closer to the others. On the right scale they start at 764 and
        // 750, the rest at 755.
        const auto indent = i == 0 ? 9 : (i == 9 ? -5 : 0);
        cases.push_back ({ &panel.rightScaleLabels[i], dbTexts[i], 11.0f, { 755 + indent, dbY[i], 50, 30 } });
        cases.push_back ({ &panel.leftScaleLabels[i], dbTexts[i], 11.0f, { 7 + indent, dbY[i], 50, 30 } });
    }

    const char* frequencyTexts[] = { "30", "250", "500", "1k", "2k", "3k", "5k", "8k", "12k", "16k", "20k" };
    const int frequencyX[] = { 27, 100, 165, 252, 340, 390, 463, 536, 616, 674, 732 };

    for (int k = 0; k < 11; ++k)
        cases.push_back ({ &panel.frequencyLabels[k], frequencyTexts[k], 11.0f, { frequencyX[k], 400, 50, 30 } });

    // The panel's first paint, so the spectrum field is not drawn. It starts at x 31, inside the
    // left scale's labels, and its black is 35 + 44 + 48 = 127 from the panel colour, which would
    // count as text.
    const auto image = render();

    for (const auto& c : cases)
    {
        // Texts repeat: "RMS" and each dB figure stand on two labels, so tell a failing one by its
        // bounds.
        SCOPED_TRACE (c.text.toStdString());
        EXPECT_EQ (c.label->getText(), c.text);
        EXPECT_EQ (c.label->getBounds(), c.bounds);
        EXPECT_FLOAT_EQ (c.label->getFont().getHeight(), c.fontHeight);
        EXPECT_FALSE (c.label->getFont().isBold());
        EXPECT_TRUE (c.label->isVisible());
        EXPECT_EQ (c.label->getParentComponent(), &panel);
        EXPECT_EQ (c.label->getJustificationType(), juce::Justification::centredLeft);

        // The text is really drawn: light pixels in the label's left part, over the panel colour.
        const auto textArea = c.bounds.withWidth (juce::jmin (c.bounds.getWidth(), 40)).getIntersection ({ 0, 0, 900, 560 });
        EXPECT_GT (countPixelsUnlike (image, textArea, juce::Colour (panelBackground)), 5) << "no text drawn in " << c.bounds.toString();
    }

    for (const auto& text : panel.scaleTexts)
        EXPECT_NE (text, "-90");

    EXPECT_TRUE (panel.contactLabel.getBounds().isEmpty());
    EXPECT_FALSE (panel.contactLabel.isShowing() && ! panel.contactLabel.getBounds().isEmpty());
}

TEST_F (PanelFixture, PlayButtonIsLightGreenWithBlackText)
{
    const auto image = render();
    // Leaves out the button's edge. Of the remaining 72 x 22 = 1584 pixels, more than 792 must be
    // green.
    const auto button = panel.playButton.getBounds().reduced (4);
    int green = 0, dark = 0;

    for (int y = button.getY(); y < button.getBottom(); ++y)
        for (int x = button.getX(); x < button.getRight(); ++x)
        {
            const auto p = image.getPixelAt (x, y);
            // A range rather than one colour, so shading of the button's (144, 238, 144) still
            // passes.
            green += (p.getGreen() > 200 && p.getRed() > 120 && p.getRed() < p.getGreen() && p.getBlue() < p.getGreen()) ? 1 : 0;
            // Green may be higher than red and blue because the smoothed edges of the letters mix
            // with the button: 35 % of its colour over black is about (50, 83, 50), still dark.
            dark += (p.getRed() < 60 && p.getGreen() < 90 && p.getBlue() < 60) ? 1 : 0;
        }

    EXPECT_GT (green, button.getWidth() * button.getHeight() / 2);
    EXPECT_GT (dark, 10); // the black "Play"
}

TEST_F (PanelFixture, FirstPaintAdoptsTheDisplaysAndTheNextOneDrawsTheSpectrum)
{
    if (! testsupport::hasDisplay())
        GTEST_SKIP() << "needs an X display";

    auto& spectrum = panel.chain->spectrum;
    EXPECT_EQ (spectrum.getParentComponent(), nullptr);

    juce::DocumentWindow window ("panel test", juce::Colours::black, juce::DocumentWindow::allButtons, false);
    window.setUsingNativeTitleBar (true);
    // Non-owned, because the panel is a member of the fixture and the window must not delete it.
    window.setContentNonOwned (&panel, true);
    window.addToDesktop();
    // Do not run the message loop between here and the renders: a paint by the window itself would
    // be the first one and use up the state checked next.
    window.setVisible (true);

    const auto first = render();
    EXPECT_EQ (spectrum.getParentComponent(), &panel);

    for (auto* meter : { &panel.chain->peakMeterLeft, &panel.chain->peakMeterRight, &panel.chain->rmsMeterLeft, &panel.chain->rmsMeterRight })
    {
        EXPECT_EQ (meter->getParentComponent(), &panel);
        EXPECT_TRUE (meter->isVisible());
    }

    // On the first paint the spectrum field is not drawn: the panel colour shows.
    EXPECT_EQ (first.getPixelAt (400, 200).getARGB(), panelBackground);

    const auto second = render();
    EXPECT_EQ (second.getPixelAt (400, 200).getARGB(), 0xff000000u);
    // The field is 720 x 390 at (31, 15), so this is its first pixel and (750, 404) its last. x 30
    // lies just outside, and y 406 is below the last row.
    EXPECT_EQ (second.getPixelAt (31, 15).getARGB(), 0xff000000u);
    EXPECT_EQ (second.getPixelAt (750, 404).getARGB(), 0xff000000u);
    EXPECT_EQ (second.getPixelAt (30, 200).getARGB(), panelBackground);
    EXPECT_EQ (second.getPixelAt (400, 406).getARGB(), panelBackground);

    // Children stack above the controls: the displays were added last.
    const auto count = panel.getNumChildComponents();
    // Later children are painted over earlier ones, so the spectrum is the lowest of the five
    // displays and the right RMS meter the topmost.
    EXPECT_EQ (panel.getChildComponent (count - 5), &spectrum);
    EXPECT_EQ (panel.getChildComponent (count - 1), &panel.chain->rmsMeterRight);

    window.clearContentComponent();
}

TEST (PanelTeardown, RemovesTheDeviceCallbackItRegisteredWhateverTheEnvironmentSaysByThen)
{
    unsetenv ("ARDAVEL_CALLBACK_STATS");
    // An instance left by an earlier test in this process would make the null checks below fail.
    CallbackTimer::deleteInstance();

    auto panel = std::make_unique<AudioPlayerComponent>();
    // Looks without creating; getInstance would itself make the timer that must not exist.
    EXPECT_EQ (CallbackTimer::getInstanceWithoutCreating(), nullptr); // registered as it is, unwrapped

    // Set only now: going, the panel must remove what it registered, not wrap its own dying
    // callback in the process-wide timer and leave the device calling the unwrapped one.
    const auto stats = testsupport::scratchDir().getChildFile ("teardown-stats.txt");
    setenv ("ARDAVEL_CALLBACK_STATS", stats.getFullPathName().toRawUTF8(), 1);
    // Destroys the panel while the variable is set, which is the moment under test.
    panel.reset();

    EXPECT_EQ (CallbackTimer::getInstanceWithoutCreating(), nullptr);

    // The environment and the timer belong to the whole process, so both are reset for the tests
    // that follow.
    unsetenv ("ARDAVEL_CALLBACK_STATS");
    CallbackTimer::deleteInstance();
}
