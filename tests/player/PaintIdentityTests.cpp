#include "layout/PanelLayout.h"
#include "support/SpectrumComponentProbe.h"
#include "support/DesktopSupport.h"
#include "support/ImageComparison.h"
#include "support/RecordingPeer.h"
#include "support/TestSupport.h"

#include "analysis/LevelMeterComponent.h"
#include "analysis/SpectrumComponent.h"
#include "app/MainComponent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

// The displays are drawn with as few fills as the renderer allows. These tests paint the same
// scene a second time the plain way, one fill per shape as the drawing is described (panel
// background, black field, one gradient fill per bar, black meter and one gradient fill per
// meter bar), and require every pixel of the 900 x 560 window to be the same. On a 2x screen the
// window's peer paints an image of 1800 x 1120 physical pixels, clipped to the dirty areas times
// two, through a Graphics scaled by 2: the same comparisons run that way too.

namespace
{
    constexpr juce::uint32 panelColour = 0xff232c30;

    const juce::Rectangle<int> fieldBounds = PanelLayout::spectrum;

    // rmsMeterLeft, peakMeterLeft, peakMeterRight, rmsMeterRight, left to right.
    const juce::Rectangle<int> meterBounds[] { PanelLayout::rmsMeterLeft, PanelLayout::peakMeterLeft, PanelLayout::peakMeterRight, PanelLayout::rmsMeterRight };

    /** Band levels in dB: under the floor (no bar), the floor, heights with fractions of a pixel
        (3.9 pixels per dB), full height and beyond it, then a spread over the whole range. */
    std::vector<float> bandLevels()
    {
        std::vector<float> levels { -110.0f, -105.0f, -100.0f, -99.0f, -98.0f, -75.0f, -50.0f, -33.0f, -1.0f, 0.0f, 1.0f, 3.0f, 10.0f };

        for (auto k = (int) levels.size(); k < SpectrumComponent::bandCount; ++k)
            levels.push_back ((float) ((k * 37) % 111 - 105));

        return levels;
    }

    void showLevels (SpectrumComponent& spectrum, const std::vector<float>& levels)
    {
        // Current and target alike: from the next frame on, every draw shows these levels.
        for (int k = 0; k < SpectrumComponent::bandCount; ++k)
            SpectrumComponentProbe::band (spectrum, k).smoother.setCurrentAndTargetValue (levels[(size_t) k]);

        SpectrumComponentProbe::frame (spectrum);
    }

    /** Peak readings of constant signals: -120 dB (under the floor), -20 dB, -6 dB, +3.5 dB (over +3). */
    void showMeterLevels (std::initializer_list<LevelMeterComponent*> meters)
    {
        const float values[] { 1.0e-6f, 0.1f, 0.5f, 1.5f };
        auto* value = values;

        for (auto* meter : meters)
        {
            juce::AudioBuffer<float> block (1, 64);

            for (int i = 0; i < block.getNumSamples(); ++i)
                block.setSample (0, i, *value);

            meter->measureBlock (juce::AudioSourceChannelInfo (block), LevelMeterComponent::Kind::peak, 0);
            meter->timerCallback();
            ++value;
        }
    }

    //==============================================================================
    void plainSpectrum (juce::Graphics& g, const std::vector<float>& levels)
    {
        const auto area = PanelLayout::spectrum.toFloat();
        const auto pitch = area.getWidth() / 99.0f;

        g.setColour (juce::Colours::black);
        g.fillRect (area);

        for (int i = 0; i < 99; ++i)
        {
            // Whole dB, 3.9 pixels each above -100; below it there is no bar. A rectangle of negative
            // height covers nothing at 1x, but scaled it is filled as a path, upside down.
            const auto level = (float) (int) levels[(size_t) i];
            const auto h = area.getHeight() * (level + 100.0f) / 100.0f;

            if (h <= 0.0f)
                continue;

            juce::ColourGradient gradient (juce::Colours::green, area.getX(), area.getBottom(), juce::Colours::red, area.getX(), area.getY(), false);
            gradient.addColour (0.6, juce::Colours::yellow);
            g.setGradientFill (gradient);
            g.fillRect (juce::Rectangle<float> (area.getX() + (float) i * pitch, area.getBottom() - h, pitch * 0.8f, h));
        }
    }

    void plainMeter (juce::Graphics& g, int w, int h, float levelDb)
    {
        g.setColour (juce::Colours::black);
        g.fillRect (0, 0, w, h);

        juce::ColourGradient gradient (juce::Colours::green, 0.0f, (float) h, juce::Colours::red, 0.0f, 0.0f, false);
        gradient.addColour (0.5, juce::Colours::yellow);
        g.setGradientFill (gradient);

        const auto b = std::min ((int) ((float) h * (levelDb + 100.0f) / 103.0f), h);
        g.fillRect (0, h - b, w, b);
    }

    /** Paints a child the way its parent would, at its position and clipped to it. */
    void paintAsChild (juce::Graphics& g, juce::Component& child, std::function<void (juce::Graphics&)> paint)
    {
        if (! child.isVisible() || ! g.getClipBounds().intersects (child.getBounds()))
            return;

        juce::Graphics::ScopedSaveState state (g);
        g.setOrigin (child.getPosition());

        if (g.reduceClipRegion (child.getLocalBounds()))
            paint (g);
    }

    void plainMeterAsChild (juce::Graphics& g, LevelMeterComponent& meter)
    {
        paintAsChild (g, meter, [&meter] (juce::Graphics& mg) { plainMeter (mg, meter.getWidth(), meter.getHeight(), meter.getLevelDb()); });
    }

    //==============================================================================
    struct Region
    {
        const char* name;
        juce::RectangleList<int> area;
    };

    std::vector<Region> regions()
    {
        juce::RectangleList<int> frame (fieldBounds);

        for (auto& meter : meterBounds)
            frame.add (meter);

        juce::RectangleList<int> pieces ({ 33, 200, 40, 100 });
        pieces.add ({ 0, 0, 900, 20 });
        pieces.add ({ 740, 0, 60, 560 });
        pieces.add ({ 20, 395, 120, 40 });
        pieces.add ({ 400, 14, 3, 392 });

        return {
            { "whole window", juce::RectangleList<int> ({ 0, 0, PanelLayout::width, PanelLayout::height }) },
            { "field and meters", frame },
            { "one meter", juce::RectangleList<int> (meterBounds[1]) },
            { "pieces across bar edges and the field's border", pieces },
            // Bands 9 to 12 stand at 0, 1, 3 and 10 dB: bar 9 ends at x 102.27, bar 12 reaches above the field.
            { "a small area cutting through tall bars", juce::RectangleList<int> ({ 100, 5, 20, 100 }) },
            { "a sliver over one bar's last partial pixel", juce::RectangleList<int> ({ 102, 100, 1, 10 }) },
        };
    }

    /** The region in a peer's physical pixels: a 2x peer asks for each logical area times two. */
    juce::RectangleList<int> physical (const juce::RectangleList<int>& region, int scale)
    {
        juce::RectangleList<int> pixels;

        for (const auto& area : region)
            pixels.add (area * scale);

        return pixels;
    }

    /** Paints as a peer at this scale does: clipped to the region's physical pixels, then scaled. */
    void paintScaled (juce::Image& image, const juce::RectangleList<int>& region, int scale, const std::function<void (juce::Graphics&)>& paint)
    {
        juce::Graphics g (image);
        g.reduceClipRegion (physical (region, scale));
        g.addTransform (juce::AffineTransform::scale ((float) scale));
        paint (g);
    }

    juce::Image paintInto (juce::Image::PixelFormat format, const juce::RectangleList<int>& region, const std::function<void (juce::Graphics&)>& paint, int scale = 1)
    {
        juce::Image image (format, PanelLayout::width * scale, PanelLayout::height * scale, true);

        // Outside the region the image keeps this, in both renderings.
        if (format == juce::Image::RGB)
            image.clear (image.getBounds(), juce::Colour (0xff0a0b0c));

        paintScaled (image, region, scale, paint);
        return image;
    }

    void expectSamePixelsEverywhere (const std::function<void (juce::Graphics&)>& paint, const std::function<void (juce::Graphics&)>& plain, int scale = 1)
    {
        for (const auto& region : regions())
            for (auto format : { juce::Image::RGB, juce::Image::ARGB })
            {
                SCOPED_TRACE (juce::String (region.name) + (format == juce::Image::RGB ? ", RGB" : ", ARGB") + ", scale " + juce::String (scale));
                EXPECT_TRUE (testsupport::samePixels (paintInto (format, region.area, paint, scale), paintInto (format, region.area, plain, scale)));
            }
    }

    //==============================================================================
    /** The spectrum and the meters in a parent of their own (no window needed): the parent fills
        its background and calls drawSpectrum, as the player panel does. */
    struct Stage : public juce::Component
    {
        Stage()
        {
            setSize (PanelLayout::width, PanelLayout::height);
            addAndMakeVisible (spectrum);
            spectrum.setBounds (fieldBounds);

            for (int i = 0; i < 4; ++i)
            {
                addAndMakeVisible (*meters[i]);
                meters[i]->setBounds (meterBounds[i]);
            }
        }

        void paint (juce::Graphics& g) override
        {
            g.fillAll (juce::Colour (panelColour));
            spectrum.drawSpectrum (g);
        }

        SpectrumComponent spectrum { OutputClock::instance() };
        LevelMeterComponent rmsLeft { OutputClock::instance() }, peakLeft { OutputClock::instance() }, peakRight { OutputClock::instance() }, rmsRight { OutputClock::instance() };
        LevelMeterComponent* meters[4] { &rmsLeft, &peakLeft, &peakRight, &rmsRight };
    };
}

static void spectrumAndMetersMatchThePlainDrawing (int scale)
{
    Stage stage;
    const auto levels = bandLevels();
    showLevels (stage.spectrum, levels);
    showMeterLevels ({ &stage.rmsLeft, &stage.peakLeft, &stage.peakRight, &stage.rmsRight });

    EXPECT_LT (stage.rmsLeft.getLevelDb(), -99.9f);
    EXPECT_GT (stage.rmsRight.getLevelDb(), 3.0f);

    expectSamePixelsEverywhere ([&] (juce::Graphics& g) { stage.paintEntireComponent (g, true); },
                                [&] (juce::Graphics& g) {
                                    g.setColour (juce::Colour (panelColour));
                                    g.fillRect (stage.getLocalBounds());
                                    plainSpectrum (g, levels);

                                    for (auto* meter : stage.meters)
                                        plainMeterAsChild (g, *meter);
                                },
                                scale);
}

static void emptyAndFullSpectrumMatchThePlainDrawing (int scale)
{
    for (auto level : { -100.0f, 0.0f })
    {
        SCOPED_TRACE (level);
        Stage stage;
        const std::vector<float> levels ((size_t) SpectrumComponent::bandCount, level);
        showLevels (stage.spectrum, levels);

        expectSamePixelsEverywhere ([&] (juce::Graphics& g) { stage.paintEntireComponent (g, true); },
                                    [&] (juce::Graphics& g) {
                                        g.fillAll (juce::Colour (panelColour));
                                        plainSpectrum (g, levels);

                                        for (auto* meter : stage.meters)
                                            plainMeterAsChild (g, *meter);
                                    },
                                    scale);
    }
}

static void windowContentMatchesThePlainDrawing (int scale)
{
    MainComponent content;
    auto& panel = content.audioPlayer;
    auto& chain = *panel.chain;

    // No audio thread: the meters show exactly the levels set here.
    panel.deviceManager.closeAudioDevice();

    juce::DocumentWindow window ("paint identity", juce::Colours::black, juce::DocumentWindow::allButtons, false);
    window.setUsingNativeTitleBar (true);
    window.setContentNonOwned (&content, true);
    window.addToDesktop();
    window.setVisible (true);

    // The first paint adopts the displays.
    paintInto (juce::Image::RGB, juce::RectangleList<int> (content.getLocalBounds()), [&] (juce::Graphics& g) { content.paintEntireComponent (g, true); });
    ASSERT_TRUE (chain.spectrum.isShowing());

    const auto levels = bandLevels();
    showLevels (chain.spectrum, levels);
    showMeterLevels ({ &chain.rmsMeterLeft, &chain.peakMeterLeft, &chain.peakMeterRight, &chain.rmsMeterRight });

    LevelMeterComponent* meters[] { &chain.rmsMeterLeft, &chain.peakMeterLeft, &chain.peakMeterRight, &chain.rmsMeterRight };
    const auto meterOf = [&] (juce::Component* c) -> LevelMeterComponent* {
        const auto found = std::find (std::begin (meters), std::end (meters), c);
        return found != std::end (meters) ? *found : nullptr;
    };

    expectSamePixelsEverywhere ([&] (juce::Graphics& g) { content.paintEntireComponent (g, true); },
                                [&] (juce::Graphics& g) {
                                    g.fillAll (content.getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));

                                    paintAsChild (g, panel, [&] (juce::Graphics& pg) {
                                        pg.setColour (juce::Colour (panelColour));
                                        pg.fillRect (panel.getLocalBounds());
                                        plainSpectrum (pg, levels);

                                        for (auto* child : panel.getChildren())
                                        {
                                            if (auto* meter = meterOf (child))
                                                plainMeterAsChild (pg, *meter);
                                            else
                                                paintAsChild (pg, *child, [child] (juce::Graphics& cg) { child->paintEntireComponent (cg, false); });
                                        }
                                    });
                                },
                                scale);

    window.clearContentComponent();
}

TEST (PaintIdentity, SpectrumAndMetersMatchThePlainDrawing) { spectrumAndMetersMatchThePlainDrawing (1); }
TEST (PaintIdentity, SpectrumAndMetersMatchThePlainDrawingAtScale2) { spectrumAndMetersMatchThePlainDrawing (2); }
TEST (PaintIdentity, EmptyAndFullSpectrumMatchThePlainDrawing) { emptyAndFullSpectrumMatchThePlainDrawing (1); }
TEST (PaintIdentity, EmptyAndFullSpectrumMatchThePlainDrawingAtScale2) { emptyAndFullSpectrumMatchThePlainDrawing (2); }

TEST (PaintIdentity, WindowContentMatchesThePlainDrawing)
{
    if (! testsupport::hasDisplay())
        GTEST_SKIP() << "needs an X display: the panel draws the spectrum only while it is showing";

    windowContentMatchesThePlainDrawing (1);
}

TEST (PaintIdentity, WindowContentMatchesThePlainDrawingAtScale2)
{
    if (! testsupport::hasDisplay())
        GTEST_SKIP() << "needs an X display: the panel draws the spectrum only while it is showing";

    windowContentMatchesThePlainDrawing (2);
}

TEST (PaintIdentity, PartialRepaintsMatchAFullPaintAtScale2)
{
    // The spectrum's and the meters' own repaint requests between two scenes, painted as a 2x
    // peer paints them into the pixels it kept: they must leave what a full 2x paint gives.
    constexpr int scale = 2;
    Stage stage;
    testsupport::RecordingWindow window;
    window.setBounds (stage.getBounds());
    window.addAndMakeVisible (stage);
    auto& peer = window.show();
    const auto whole = juce::RectangleList<int> (window.getLocalBounds());
    const auto paint = [&window] (juce::Graphics& g) { window.paintEntireComponent (g, true); };
    LevelMeterComponent* meters[] { &stage.rmsLeft, &stage.peakLeft, &stage.peakRight, &stage.rmsRight };

    auto screen = paintInto (juce::Image::ARGB, whole, paint, scale);
    const auto levels = bandLevels();
    const std::vector<std::vector<float>> scenes { levels, std::vector<float> (levels.rbegin(), levels.rend()),
                                                   std::vector<float> ((size_t) SpectrumComponent::bandCount, -100.0f), levels };
    juce::Image atScale1 (juce::Image::ARGB, PanelLayout::width, PanelLayout::height, true);
    int requests = 0;

    for (size_t n = 0; n < scenes.size(); ++n)
    {
        SCOPED_TRACE ("scene " + juce::String ((int) n));
        showLevels (stage.spectrum, scenes[n]);

        // The meters' readings go round them from scene to scene.
        showMeterLevels ({ meters[n % 4], meters[(n + 1) % 4], meters[(n + 2) % 4], meters[(n + 3) % 4] });

        juce::RectangleList<int> dirty;

        for (const auto& area : peer.getRequests())
            dirty.add (area);

        requests += (int) peer.getRequests().size();
        peer.paintDirtyAreas (atScale1);
        ASSERT_FALSE (dirty.isEmpty());

        for (const auto& area : physical (dirty, scale))
            screen.clear (area);

        paintScaled (screen, dirty, scale, paint);
        EXPECT_TRUE (testsupport::samePixels (screen, paintInto (juce::Image::ARGB, whole, paint, scale)));
    }

    EXPECT_GT (requests, 8);
    window.removeFromDesktop();
}
